// Live changes of the settings that a kind keeps from one firing to the next: the definitions are
// told (`detail::SettingsObserver`) before the next firing and read them again, Sleep re-anchors
// its schedule, and a setting read only when a run starts is refused while the run goes on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/node/CollectData.h>
#include <zelk/node/Delay.h>
#include <zelk/node/Iterate.h>
#include <zelk/node/PublishData.h>
#include <zelk/node/Sleep.h>
#include <zelk/parameters.h>

#include "node_fixtures.h"

namespace {

using zelk::data;
using zelk::Input;
using zelk::Network;
using zelk_test::Built;
using zelk_test::text_of_error;
using namespace std::chrono_literals;

// pub -> NAME (made by `make`, its INPUT wired when it has one) -> out: the chain every test
// runs, with the middle node reachable by its name.
struct Chain {
  zelk::node::PublishData* pub = nullptr;
  zelk::node::CollectData* out = nullptr;
  std::unique_ptr<Network> network;

  Chain(std::string const& name, std::function<zelk::NodeDef*()> const& make, bool wired_input,
        zelk::dispatch::BaseDispatcher* (*dispatcher)(std::string const&) = triggered) {
    network = std::make_unique<Network>(
        new Built([=](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
          pub = new zelk::node::PublishData;
          zelk::Node* source = top.create_node(pub, new zelk::dispatch::Repeat("pub"), "pub");
          zelk::Node* middle = top.create_node(make(), dispatcher(name), name);
          if (wired_input)
            *middle << Input("INPUT", (*source)["OUTPUT"]);
          out = new zelk::node::CollectData;
          *top.create_node(out, new zelk::dispatch::TriggeredOneShot("out"), "out")
              << Input("INPUT", (*middle)["OUTPUT"]);
        }),
        "top");
  }

  static zelk::dispatch::BaseDispatcher* triggered(std::string const& name) {
    return new zelk::dispatch::TriggeredOneShot(name);
  }
  static zelk::dispatch::BaseDispatcher* repeat(std::string const& name) {
    return new zelk::dispatch::Repeat(name);
  }

  // The next value, or a failure after 10 s.
  data take() {
    std::optional<data> const value = out->take_for(10s);
    if (!value) {
      ADD_FAILURE() << "no value within 10 s";
      return data();
    }
    return *value;
  }
};

// Iterate on a free-running dispatcher, its output behind a bounded queue: with MAX_ITER 2 it
// pushes true, true, then false for ever; a maximum raised during the run turns the output back
// to true from the first firing after the set, and it stays true.
TEST(LiveSettings, IterateTakesANewMaximumDuringTheRun) {
  Chain chain(
      "iter", [] { return new zelk::node::Iterate; }, false, Chain::repeat);
  chain.network->set_setting("iter.MAX_ITER", 2);
  chain.network->start();
  EXPECT_TRUE(chain.take().as<bool>());
  EXPECT_TRUE(chain.take().as<bool>());
  EXPECT_FALSE(chain.take().as<bool>());
  chain.network->set_setting("iter.MAX_ITER", 1000000000);
  // The firings begun before the set (queued, or blocked on the full queue) still push false.
  bool turned = false;
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  for (int taken = 0; taken < 100000 && !turned && std::chrono::steady_clock::now() < deadline;
       ++taken)
    turned = chain.take().as<bool>();
  EXPECT_TRUE(turned) << "the new maximum was never read";
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(chain.take().as<bool>());
  chain.network->stop();
  chain.network->wait();
}

// A Sleep with a period of 10 s passes its first value at once; set to 1 ms, the next values come
// well within the 10 s the old period would still make them wait. The new schedule starts from
// the last tick, not from the epoch: right after the change the timer has counted no more than
// the periods of the new length since the change (plus the tick under way), although the epoch
// lies hundreds of new periods back.
TEST(LiveSettings, SleepTakesANewPeriodWithoutAJump) {
  zelk::node::Sleep* sleep = nullptr;
  Chain chain(
      "sleep",
      [&sleep] {
        sleep = new zelk::node::Sleep;
        return sleep;
      },
      true);
  chain.network->set_setting("sleep.SECONDS", 10.0);
  chain.network->set_setting("sleep.USE_INPUT_OUTPUT", true);
  chain.network->start();
  chain.pub->push(data(0));
  EXPECT_EQ(chain.take().as<int>(), 0);
  // Lets the epoch fall well behind the moment of the change.
  std::this_thread::sleep_for(300ms);
  chain.network->set_setting("sleep.SECONDS", 0.001);
  auto const changed = std::chrono::steady_clock::now();
  chain.pub->push(data(1));
  std::optional<data> const first = chain.out->take_for(5s);
  std::uint64_t const ticks = sleep->ticks();
  auto const since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - changed)
                            .count();
  ASSERT_TRUE(first) << "the new period was not taken: the firing still waits for the old one";
  EXPECT_EQ(first->as<int>(), 1);
  EXPECT_LE(ticks, static_cast<std::uint64_t>(since_ms) + 3)
      << "the new period counts from the epoch";
  for (int i = 2; i <= 4; ++i)
    chain.pub->push(data(i));
  for (int i = 2; i <= 4; ++i) {
    std::optional<data> const value = chain.out->take_for(5s);
    ASSERT_TRUE(value) << "value " << i;
    EXPECT_EQ(value->as<int>(), i);
  }
  chain.pub->close();
  chain.network->wait();
}

// A definition that records what it is told: the LEVEL its hook saw and how often it was called;
// a negative LEVEL makes the hook throw.
class Watch : public zelk::NodeDef, public zelk::detail::SettingsObserver {
 public:
  Watch() : NodeDef("Watch") {
    *this << zelk::Terminal::in("INPUT", "") << zelk::Terminal::in("LEVEL", "").def(data(0L));
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  void settings_changed(zelk::DataSourceMap& in) override {
    long const level = in["LEVEL"].last().as<long>();
    if (level < 0)
      throw zelk::RuntimeError("negative level " + std::to_string(level));
    seen_ = level;
    ++calls_;
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    in["INPUT"].last();
    out["OUTPUT"].push(data(std::to_string(calls_) + ":" + std::to_string(seen_)));
    return true;
  }
  void reset() override {}

 private:
  // The node's dispatcher thread only: the hook and the steps run there.
  long seen_ = -1;
  int calls_ = 0;
};

// Told of a change during the run before the next step, never of values set between runs; what
// it throws fails the run as a failed step does.
TEST(LiveSettings, TheHookComesBeforeTheNextStepAndFailsItAsAStep) {
  Chain chain(
      "w", [] { return new Watch; }, true);
  chain.network->set_setting("w.LEVEL", 5L);
  chain.network->start();
  chain.pub->push(data(0));
  EXPECT_EQ(chain.take().as<std::string>(), "0:-1");
  chain.network->set_setting("w.LEVEL", 7L);
  chain.pub->push(data(1));
  EXPECT_EQ(chain.take().as<std::string>(), "1:7");
  chain.pub->push(data(2));
  EXPECT_EQ(chain.take().as<std::string>(), "1:7");
  chain.network->set_setting("w.LEVEL", -3L);
  chain.pub->push(data(3));
  EXPECT_EQ(text_of_error([&] {
              if (!chain.network->wait_for(10s)) {
                chain.network->stop();
                chain.network->wait();
              }
            }),
            "Exception in Watch(w): negative level -3");
}

// Delay opens its look window for DELAY when the run starts, so DELAY is fixed during a run:
// refused then, from the outer network, from the nested one that holds the node and through a
// parameter, leaving the value as it was; taken between runs.
TEST(LiveSettings, ASettingReadAtTheStartIsRefusedDuringTheRun) {
  Network* inner = nullptr;
  zelk::node::PublishData* pub = nullptr;
  zelk::node::CollectData* out = nullptr;
  // pub -> inner(delay -> lagged) -> out; "lag" of the outer network sets lagged.DELAY.
  Network top(
      new Built([&](Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) {
        net.add_parameter(zelk::Parameter("lag", 0));
        pub = new zelk::node::PublishData;
        zelk::Node* source = net.create_node(pub, new zelk::dispatch::Repeat("pub"), "pub");
        inner = net.create_network(
            new Built([](Network& nested, zelk::DataSourceMap& in, zelk::DataSinkMap& o) {
              zelk::Node* delay = nested.create_node(
                  new zelk::node::Delay, new zelk::dispatch::TriggeredOneShot("delay"), "delay");
              zelk::Node* lagged = nested.create_node(
                  new zelk::node::Delay, new zelk::dispatch::TriggeredOneShot("lagged"), "lagged");
              *delay << Input("INPUT", in["INPUT"]) << Input("DELAY", 0);
              *lagged << Input("INPUT", (*delay)["OUTPUT"]);
              (*lagged)["OUTPUT"].connect_to(&o["OUTPUT"]);
              o["OUTPUT"].connect_from(&(*lagged)["OUTPUT"]);
            }),
            nullptr, "inner");
        *inner << Input("INPUT", (*source)["OUTPUT"]);
        net.bind_parameter("lag", *net.find_node("inner/lagged"), "DELAY");
        out = new zelk::node::CollectData;
        *net.create_node(out, new zelk::dispatch::TriggeredOneShot("out"), "out")
            << Input("INPUT", (*inner)["OUTPUT"]);
      }),
      "top");
  auto* const delay = dynamic_cast<zelk::Node*>(top.find_node("inner/delay"));
  ASSERT_NE(delay, nullptr);
  EXPECT_TRUE(delay->input_rule("DELAY").fixed_during_run);

  // Between runs: taken.
  top.set_setting("inner/delay.DELAY", 2);
  top.set_parameter("lag", 1);
  top.start();
  std::string const tail = " is read when a run starts; set it between runs";
  EXPECT_EQ(text_of_error([&] { top.set_setting("inner/delay.DELAY", 3); }),
            "setting 'inner/delay.DELAY'" + tail);
  EXPECT_EQ(text_of_error([&] { inner->set_setting("delay.DELAY", 3); }),
            "setting 'delay.DELAY'" + tail);
  EXPECT_EQ(text_of_error([&] { top.set_parameter("lag", 3); }),
            "setting 'inner/lagged.DELAY'" + tail);
  EXPECT_EQ(zelk::value_text(top.value_of("inner/delay.DELAY")), "2");
  EXPECT_EQ(zelk::value_text(top.value_of("lag")), "1");
  // The run goes on with the delays it began with: three empty values, then the first input.
  for (int i = 1; i <= 4; ++i)
    pub->push(data(i));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::optional<data> const value = out->take_for(10s);
    ASSERT_TRUE(value) << "value " << i;
    seen.push_back(value->is_empty() ? "empty" : std::to_string(value->as<int>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"empty", "empty", "empty", "1"}));
  pub->close();
  top.wait();

  // After the run: taken again.
  EXPECT_EQ(text_of_error([&] { top.set_setting("inner/delay.DELAY", 0); }), "(no error)");
  EXPECT_EQ(text_of_error([&] { top.set_parameter("lag", 0); }), "(no error)");
}

}  // namespace

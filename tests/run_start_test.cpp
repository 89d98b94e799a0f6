// The start of a run told to the definitions that observe it: once per run, on the host thread,
// before any step, with the settings readable; a throw fails the start with the node's text,
// every node still hears of the end, and the network runs again.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zelk/zelk-lib.h>

#include "node_fixtures.h"

namespace {

using zelk::data;

// What the definitions saw, in order. Written by the host thread and the dispatcher threads.
struct Journal {
  void note(std::string const& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(lines);
    return taken;
  }
  // Guards `lines`.
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Notes "start NAME SETTING" (with the thread it ran on checked against the host's), "step NAME"
// and "end NAME"; throws from `run_starting` while `fail` is set.
class Device : public zelk::NodeDef,
               public zelk::detail::RunStartObserver,
               public zelk::detail::RunEndObserver {
 public:
  Device(Journal& journal, std::string const& tag, bool const& fail)
      : NodeDef("Device"), journal_(journal), tag_(tag), fail_(fail) {
    *this << zelk::Terminal::in("SETTING", "").def(data(0));
  }
  void run_starting(zelk::DataSourceMap& in) override {
    std::string const thread = std::this_thread::get_id() == host_ ? "host" : "other";
    journal_.note("start " + tag_ + " " + std::to_string(in["SETTING"].last().as<int>()) + " " +
                  thread);
    if (fail_)
      throw zelk::RuntimeError("no such device");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    journal_.note("step " + tag_);
    return true;
  }
  void run_ended() override { journal_.note("end " + tag_); }

 private:
  Journal& journal_;
  std::string const tag_;
  bool const& fail_;
  std::thread::id const host_ = std::this_thread::get_id();
};

// "a" (SETTING 7), a nested network holding "b" (SETTING 8, the one that may fail) and "c" (the
// default 0), each under a OneShot dispatcher.
struct Devices {
  explicit Devices(bool const& fail_b)
      : net(new zelk_test::Built([this, &fail_b](zelk::Network& outer, zelk::DataSourceMap&,
                                                 zelk::DataSinkMap&) {
              *outer.create_node(new Device(journal, "a", no_), new zelk::dispatch::OneShot, "a")
                  << zelk::Input("SETTING", data(7));
              outer.create_network(
                  new zelk_test::Built([this, &fail_b](zelk::Network& inner, zelk::DataSourceMap&,
                                                       zelk::DataSinkMap&) {
                    *inner.create_node(new Device(journal, "b", fail_b),
                                       new zelk::dispatch::OneShot, "b")
                        << zelk::Input("SETTING", data(8));
                    inner.create_node(new Device(journal, "c", no_), new zelk::dispatch::OneShot,
                                      "c");
                  }),
                  nullptr, "inner");
            }),
            "devices") {}

  Journal journal;
  bool const no_ = false;
  zelk::Network net;
};

// Where `line` stands in `lines`; -1 when it is not there, -2 when it is there twice.
int index_of(std::vector<std::string> const& lines, std::string const& line) {
  int found = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) {
      if (found != -1)
        return -2;
      found = static_cast<int>(i);
    }
  }
  return found;
}

TEST(RunStart, EveryObserverHearsOnceBeforeAnyStepWithItsSettings) {
  bool const fail = false;
  Devices devices(fail);
  for (int run = 0; run < 2; ++run) {
    devices.net.execute();
    std::vector<std::string> const lines = devices.journal.take();
    ASSERT_EQ(lines.size(), 9u) << "run " << run;
    // Creation order, nested network included, all on the host thread, before any step.
    EXPECT_EQ(lines[0], "start a 7 host") << "run " << run;
    EXPECT_EQ(lines[1], "start b 8 host") << "run " << run;
    EXPECT_EQ(lines[2], "start c 0 host") << "run " << run;
    for (char const* tag : {"a", "b", "c"}) {
      std::string const name = tag;
      int const step = index_of(lines, "step " + name);
      int const end = index_of(lines, "end " + name);
      EXPECT_GE(step, 3) << "run " << run << ": one step of " << name << " after every start";
      EXPECT_GT(end, step) << "run " << run << ": the end of " << name << " after its step";
    }
  }
}

TEST(RunStart, AThrowFailsTheStartNamingTheNodeAndEveryNodeHearsTheEnd) {
  bool fail = true;
  Devices devices(fail);
  EXPECT_EQ(zelk_test::text_of_error([&] { devices.net.execute(); }),
            "Exception in Device(b): no such device");
  std::vector<std::string> const failed = devices.journal.take();
  // "a" and "b" were told of the start, "c" was not (the first throw ends the walk); no thread
  // ran a step; every node heard of the end, so whatever one opened is closed again.
  EXPECT_EQ(failed, (std::vector<std::string>{"start a 7 host", "start b 8 host", "end a", "end b",
                                              "end c"}));

  fail = false;
  devices.net.execute();
  std::vector<std::string> const again = devices.journal.take();
  EXPECT_EQ(again.size(), 9u);
  for (char const* line : {"start a 7 host", "start b 8 host", "start c 0 host", "step a", "step b",
                           "step c", "end a", "end b", "end c"})
    EXPECT_GE(index_of(again, line), 0) << line;
}

}  // namespace

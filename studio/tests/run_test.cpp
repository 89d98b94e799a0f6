// The studio while runs go on: scopes on outputs (their order, their bound, their taps), a page
// that never reads, stop from the page, many pages coming and going, and `stop` of the studio
// during a run.
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/node/Sleep.h>
#include <zelk/studio/studio.h>

#ifdef ZELK_STUDIO_HAVE_AUDIO
#include <zelk/audio/frame.h>
#endif

#include "studio_client.h"
#include "studio_networks.h"
#include "test_support.h"

namespace {

using namespace studio_test;

// Drives a live studio over real local sockets and checks both what a page receives and what the
// network keeps. Each test builds a network, starts a studio on it, opens a page with the studio's
// port and token, and takes the `hello` before it asks for anything. A subscribe puts a tap on a
// node's output proxy, and the values of the run then reach the page in scope messages. The studio
// works on a thread of its own, so the tests wait for a reply or poll for a state. The network is
// declared before the studio in each test and so outlives it.
zelk::studio::StudioOptions quiet(std::size_t scope_capacity = 512) {
  zelk::studio::StudioOptions options;
  options.log = nullptr;
  options.scope_capacity = scope_capacity;
  return options;
}

// Gives access to the proxy itself, so that a test can ask `has_tap()` on the network's side and
// need not trust the page's replies. `path` must name an existing node whose OUTPUT is a
// forwarding proxy, because both pointers are followed.
zelk::ForwardingDataProxy& output_of(zelk::Network& network, std::string const& path) {
  auto* proxy =
      dynamic_cast<zelk::ForwardingDataProxy*>(network.find_node(path)->get_output_proxy("OUTPUT"));
  EXPECT_NE(proxy, nullptr);
  return *proxy;
}

// How many of the process's threads have that name.
std::size_t threads_named(std::string const& wanted) {
  // Linux lists each thread of the process as a directory under /proc/self/task, with the thread's
  // name in `comm`. The kernel keeps at most 15 characters of a name; "zelk-studio" has 11, so it
  // compares whole.
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    // A thread may end between the listing and this open. The read then leaves `name` empty, and
    // the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == wanted ? 1 : 0;
  }
  closedir(dir);
  return n;
}

// Returns 0 when the listing can't be opened. A running process has at least one thread, so a
// caller can tell that failure from a real count.
std::size_t thread_count() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr)
    return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.')
      ++n;
  }
  closedir(dir);
  return n;
}

// Returns the scope's number, or -1 after recording a failure that does not end the test. Waiting
// for the reply discards messages of other types, so scope values that arrive in the meantime are
// lost to the test; subscribe before the run starts when each value matters.
long subscribe(Page& page, std::string const& path, int id) {
  std::optional<Json> reply =
      page.request({{"type", "subscribe"}, {"id", id}, {"path", path}, {"output", "OUTPUT"}});
  if (!reply || (*reply)["ok"] != true) {
    ADD_FAILURE() << "no scope on " << path << ": " << (reply ? reply->dump() : "no reply");
    return -1;
  }
  return (*reply)["scope"].get<long>();
}

TEST(StudioRun, AScopeOnANumberOutputGetsItsValuesInOrder) {
  Detector net;
  zelk::studio::Studio studio(*net.network, quiet());
  studio.start();
  Page page(studio.port(), "?token=" + studio.token());
  ASSERT_TRUE(page.read_type("hello"));
  zelk::ForwardingDataProxy& tapped = output_of(*net.network, "pub");
  // Checked before the subscribe too, so that the tap seen afterwards is known to come from the
  // scope.
  EXPECT_FALSE(tapped.has_tap());
  long const scope = subscribe(page, "pub", 1);
  EXPECT_TRUE(tapped.has_tap());

  net.network->start();
  // 300 values stay below the scope capacity of 512 that `quiet` sets, so `dropped` has to stay 0
  // although the page reads nothing until all the values are pushed.
  int const n = 300;
  for (int i = 0; i < n; ++i) {
    net.pub->push(zelk::data(i / 1000.0));
    // Taking each result before the next push keeps the network in step with the loop: value i has
    // gone all the way through before i + 1 enters.
    ASSERT_TRUE(net.out->take_for(10s));
  }
  std::vector<double> seen;
  // A message may carry several values, so the loop counts values and not messages. The size check
  // after it catches a last message that brings more than were pushed.
  while (seen.size() < static_cast<std::size_t>(n)) {
    std::optional<Json> message = page.read_type("scope");
    ASSERT_TRUE(message) << "after " << seen.size() << " values";
    EXPECT_EQ((*message)["scope"], scope);
    EXPECT_EQ((*message)["dropped"], 0);
    for (Json const& value : (*message)["values"])
      seen.push_back(value.get<double>());
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], i / 1000.0);
  // A second scope on the output shares the tap; the tap goes with the last of them.
  long const second = subscribe(page, "pub", 2);
  std::optional<Json> off = page.request({{"type", "unsubscribe"}, {"id", 3}, {"scope", scope}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["ok"], true);
  EXPECT_TRUE(tapped.has_tap());
  off = page.request({{"type", "unsubscribe"}, {"id", 4}, {"scope", second}});
  ASSERT_TRUE(off);
  EXPECT_FALSE(tapped.has_tap());
  // Removing the same scope twice is answered with an error that names the scope, and the
  // connection stays usable.
  off = page.request({{"type", "unsubscribe"}, {"id", 5}, {"scope", second}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["error"], "no scope " + std::to_string(second));
  net.network->stop();
  net.network->wait();
}

TEST(StudioRun, ASubscribeIsRefusedForAnUnknownEndOrBeyondTheBound) {
  Detector net;
  zelk::studio::Studio studio(*net.network, quiet());
  studio.start();
  Page page(studio.port(), "?token=" + studio.token());
  ASSERT_TRUE(page.read_type("hello"));
  // The cases cover an unknown node at the top, an unknown node inside a nested network, a known
  // node with a wrong output name, and a node that lacks the usual OUTPUT.
  struct Case {
    std::string path, output, error;
  };
  for (Case const& c : std::vector<Case>{{"nope", "OUTPUT", "no node 'nope'"},
                                         {"det/nope", "OUTPUT", "no node 'det/nope'"},
                                         {"pub", "LEVEL", "node 'pub' has no output 'LEVEL'"},
                                         {"out", "OUTPUT", "node 'out' has no output 'OUTPUT'"}}) {
    std::optional<Json> reply = page.request(
        {{"type", "subscribe"}, {"id", c.path}, {"path", c.path}, {"output", c.output}});
    // The id of these requests is a string. `request` compares ids as JSON values, so a reply is
    // found only if the studio echoes the id with its type unchanged.
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], c.error);
  }
  for (int i = 0; i < 8; ++i)
    subscribe(page, "det/gt", i);
  // The eight scopes before this one all watch the same output and still count as eight. They were
  // granted after four refusals, so a refused subscribe uses up no place.
  std::optional<Json> ninth =
      page.request({{"type", "subscribe"}, {"id", 9}, {"path", "pub"}, {"output", "OUTPUT"}});
  ASSERT_TRUE(ninth);
  EXPECT_EQ((*ninth)["error"], "a page has at most 8 scopes");
  EXPECT_FALSE(output_of(*net.network, "pub").has_tap());
  // A nested network's boundary output can be watched too.
  std::optional<Json> boundary =
      Page(studio.port(), "?token=" + studio.token())
          .request({{"type", "subscribe"}, {"id", 10}, {"path", "det"}, {"output", "ACTIVE"}});
  // This request came from a new page because the first one is full, which also shows that the
  // bound applies to a page and not to the whole studio.
  ASSERT_TRUE(boundary);
  EXPECT_EQ((*boundary)["ok"], true) << boundary->dump();
}

TEST(StudioRun, APageThatNeverReadsNeverHoldsTheRunBack) {
  long const steps = 100000;
  Counter net(steps);
  // A capacity of 16 against 100000 values on each of eight scopes makes drops certain to matter
  // while the page is not reading.
  zelk::studio::Studio studio(*net.network, quiet(16));
  studio.start();
  Page page(studio.port(), "?token=" + studio.token());
  ASSERT_TRUE(page.read_type("hello"));
  std::vector<long> scopes;
  for (int i = 0; i < 8; ++i)
    scopes.push_back(subscribe(page, "count", i));
  // From here the page reads nothing until the run has ended.
  zelk_test::RunOutcome const outcome = zelk_test::within_deadline(
      *net.network, [&] { net.network->execute(); }, 60s);
  ASSERT_TRUE(outcome.in_time) << "the run waited for the page";
  EXPECT_EQ(outcome.error, "");
  zelk::NetworkMetrics const metrics = net.network->metrics();
  EXPECT_EQ(metrics.node("count")->steps, static_cast<std::uint64_t>(steps));

  // What came through is in order, ends with the last value, and counts what it dropped.
  long last = -1;
  std::uint64_t dropped = 0;
  while (last != steps - 1) {
    // Reads whatever comes next, because messages of the other seven scopes and of other types are
    // mixed in and have to be taken off the socket to reach those of the first scope.
    std::optional<Json> message = page.read(10s);
    ASSERT_TRUE(message) << "the last value never came; last " << last;
    if ((*message)["type"] != "scope" || (*message)["scope"] != scopes[0])
      continue;
    // Overwritten and not summed, so the check after the loop looks at the count in the message
    // that brought the last value.
    dropped = (*message)["dropped"].get<std::uint64_t>();
    for (Json const& value : (*message)["values"]) {
      long const v = value.get<long>();
      // Only growth is required, not steps of one: dropped values leave gaps, as when 15 is
      // followed by 900. A repeated or late value would fail.
      EXPECT_GT(v, last);
      last = v;
    }
  }
  EXPECT_GT(dropped, 0u);
}

TEST(StudioRun, AStopFromThePageEndsTheRun) {
  // 2 to the power 40 is about 1.1 million million steps, far more than can finish within the
  // deadlines here, so the run can't end by itself and pass the test by accident.
  Counter net(1L << 40);
  zelk::studio::Studio studio(*net.network, quiet());
  studio.start();
  Page page(studio.port(), "?token=" + studio.token());
  ASSERT_TRUE(page.read_type("hello"));
  zelk_test::DeadlineRun run([&] { net.network->execute(); });
  // The stop is sent only once the metrics show the run going, so that it meets a run in progress.
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.network->metrics().running; }));
  std::optional<Json> reply = page.request({{"type", "stop"}, {"id", "halt"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  zelk_test::RunOutcome const outcome = run.finish(20s, [&] { net.network->stop(); });
  EXPECT_TRUE(outcome.in_time) << "the stop did not end the run";
}

TEST(StudioRun, ManyPagesComingAndGoingLeaveNoThreadBehind) {
  Detector net;
  zelk::studio::Studio studio(*net.network, quiet());
  studio.start();
  {
    // One page comes and goes before the threads are counted, so that a thread started for the
    // first connection and then kept is already part of the baseline.
    Page warm(studio.port(), "?token=" + studio.token());
    ASSERT_TRUE(warm.read_type("hello"));
  }
  ASSERT_TRUE(zelk_test::wait_until([&] { return studio.pages() == 0; }));
  std::size_t const threads = thread_count();
  ASSERT_GT(threads, 0u);
  for (int i = 0; i < 200; ++i) {
    Page page(studio.port(), "?token=" + studio.token());
    ASSERT_TRUE(page.open) << "cycle " << i << ": " << page.error.message();
    ASSERT_TRUE(page.read_type("hello"));
    // Cycles repeat in fours: 0 subscribes and closes, 1 drops its socket, 2 closes without a
    // scope, 3 drops its socket.
    if (i % 4 == 0)
      subscribe(page, "pub", i);
    if (i % 2 == 0)
      page.close();  // else the socket is just dropped
  }
  // The studio learns of a closed or dropped socket after the page is gone, so the count is polled
  // down to 0 before threads and taps are compared.
  EXPECT_TRUE(zelk_test::wait_until([&] { return studio.pages() == 0; })) << studio.pages();
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(threads_named("zelk-studio"), 1u);
  EXPECT_FALSE(output_of(*net.network, "pub").has_tap());
}

TEST(StudioRun, StopDuringARunWithPagesReturnsPromptlyAndRemovesTheTaps) {
  Counter net(1L << 40);
  // Held by pointer so that the test can destroy the studio at a chosen moment while the network
  // lives on.
  auto studio = std::make_unique<zelk::studio::Studio>(*net.network, quiet());
  // Constructing a studio starts no thread; `start` does.
  EXPECT_EQ(threads_named("zelk-studio"), 0u);
  studio->start();
  EXPECT_EQ(threads_named("zelk-studio"), 1u);
  Page a(studio->port(), "?token=" + studio->token());
  Page b(studio->port(), "?token=" + studio->token());
  ASSERT_TRUE(a.read_type("hello") && b.read_type("hello"));
  subscribe(a, "count", 1);
  subscribe(b, "count", 2);
  zelk::ForwardingDataProxy& tapped = output_of(*net.network, "count");
  EXPECT_TRUE(tapped.has_tap());
  zelk_test::DeadlineRun run([&] { net.network->execute(); });
  ASSERT_TRUE(zelk_test::wait_until([&] { return net.network->metrics().running; }));

  // `stop` runs under a deadline of its own, so that a studio blocked by its pages or by the run
  // shows up as a failure and not as a hang.
  zelk_test::RunOutcome const stopped =
      zelk_test::run_with_deadline([&] { studio->stop(); }, [] {}, 10s);
  ASSERT_TRUE(stopped.in_time) << "stop did not return";
  EXPECT_EQ(threads_named("zelk-studio"), 0u);
  EXPECT_FALSE(studio->serving());
  EXPECT_EQ(studio->pages(), 0u);
  // The proxy belongs to the network's side, so it can still be asked after the studio has
  // stopped.
  EXPECT_FALSE(tapped.has_tap());
  // The pages hear the end: after what was sent before, the socket closes.
  while (a.read(5s)) {
  }
  // `read` returns nothing both at its timeout and when the socket ends. Only the second sets
  // `read_error`, so this tells a closed page from a silent one.
  EXPECT_TRUE(a.read_error) << "the page is still open";
  // The run went on all the while, and ends when asked.
  EXPECT_TRUE(net.network->metrics().running);
  net.network->stop();
  EXPECT_TRUE(run.finish(20s, [&] { net.network->stop(); }).in_time);
  // The studio starts again, and destroying it stops it.
  studio->start();
  // Port and token are asked for again after the restart, so the test does not depend on their
  // staying the same.
  Page c(studio->port(), "?token=" + studio->token());
  EXPECT_TRUE(c.read_type("hello"));
  EXPECT_EQ(threads_named("zelk-studio"), 1u);
  // Page c is still connected here, so the destructor has to end the studio's thread with a page
  // open.
  studio.reset();
  EXPECT_EQ(threads_named("zelk-studio"), 0u);
}

#ifdef ZELK_STUDIO_HAVE_AUDIO
TEST(StudioRun, AScopeOnFramesGetsLevelsAndASpectrum) {
  Detector net;
  zelk::studio::Studio studio(*net.network, quiet());
  studio.start();
  Page page(studio.port(), "?token=" + studio.token());
  ASSERT_TRUE(page.read_type("hello"));
  subscribe(page, "pub", 1);
  // The detector's node refuses a frame and fails the run; the scope has seen the frame first.
  zelk::ForwardingDataProxy& tapped = output_of(*net.network, "pub");
  int const rate = 16000;
  int const length = 256;
  zelk::audio::Frame frame(2, length, rate, 42);
  double const pi = std::acos(-1.0);
  for (int i = 0; i < length; ++i) {
    // 1000 Hz at 16000 samples a second is 16 samples a period, so 256 samples hold exactly 16
    // periods. The tone therefore sits on one FFT bin, and the sample at i = 4 reaches the full
    // 0.5.
    frame.samples(0, i) = static_cast<float>(0.5 * std::sin(2 * pi * 1000 * i / rate));
    frame.samples(1, i) = 0;
  }
  ASSERT_TRUE(tapped.has_tap());
  net.network->start();
  net.pub->push(zelk::data(frame));
  // Read before the network is stopped, and kept until the failed run has been waited for.
  std::optional<Json> message = page.read_type("scope");
  ASSERT_TRUE(message);
  net.network->stop();
  try {
    net.network->wait();
  } catch (zelk::RuntimeError const&) {
    // The detector refuses a frame; the scope saw it first.
  }
  ASSERT_EQ((*message)["values"].size(), 1u);
  Json const& v = (*message)["values"][0];
  EXPECT_EQ(v["frame"], 42);
  EXPECT_EQ(v["rate"], rate);
  ASSERT_EQ(v["rms"].size(), 2u);
  // An amplitude of 0.5 gives an RMS of about 0.354, or -9.03 dB, and a peak of -6.02 dB.
  EXPECT_NEAR(v["rms"][0].get<double>(), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
  EXPECT_NEAR(v["peak"][0].get<double>(), 20 * std::log10(0.5), 0.1);
  // Silence has no finite level in decibels; the studio reports exactly -120 for it.
  EXPECT_EQ(v["rms"][1], -120.0);
  ASSERT_EQ(v["spectrum"].size(), 64u);
  std::size_t loudest = 0;
  for (std::size_t b = 0; b < 64; ++b) {
    // The strict comparison keeps the lowest band when several are equally loud.
    if (v["spectrum"][b] > v["spectrum"][loudest])
      loudest = b;
  }
  // 1 kHz is the FFT's bin 16 of 129 (0 Hz to 8 kHz), which the bands 0 to 63 gather as
  // [b * 129 / 64, (b + 1) * 129 / 64): band 8.
  EXPECT_EQ(loudest, 8u);
  // Expects about -6 dB, the level of the tone itself. Averaging it with the silent second channel
  // would give about -12 dB, outside the tolerance of 1.5.
  EXPECT_NEAR(v["spectrum"][loudest].get<double>(), 20 * std::log10(0.5), 1.5);
}
#endif

}  // namespace

namespace {

// A pacer's step waits for its tick nearly all the time: the page sees it waiting, not
// stepping, both in its state and in the timeline.
TEST(StudioRun, AStepThatWaitsForItsEventShowsAsWaiting) {
  zelk::Network network(
      new zelk_test::Built([](zelk::Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
        zelk::Node* pace = add(top, new zelk::node::Sleep, "pace", new zelk::dispatch::Repeat);
        *pace << zelk::Input("SECONDS", 0.25) << zelk::Input("INPUT", 1);
        *add(top, new Drop, "drop") << zelk::Input("INPUT", (*pace)["VALUE"]);
      }),
      "paced");
  zelk::studio::Studio studio(network, quiet());
  studio.start();
  Page page(studio.port(), "?token=" + studio.token());
  ASSERT_TRUE(page.read_type("hello"));
  zelk_test::DeadlineRun run([&] { network.execute(); });
  ASSERT_TRUE(zelk_test::wait_until([&] { return network.metrics().running; }));

  // Takes one letter for each state message: W for waiting, S for any other state.
  std::string seen_states;
  std::string seen_letters;
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && seen_states.size() < 20) {
    std::optional<Json> state = page.read_type("state");
    ASSERT_TRUE(state) << "no state message";
    // States sent before the run is under way, or after it ends, say nothing about waiting and are
    // skipped.
    if ((*state)["run"]["running"] != true)
      continue;
    for (Json const& node : (*state)["nodes"])
      if (node["path"] == "pace")
        seen_states += node["state"].get<std::string>() == "waiting" ? 'W' : 'S';
    // Each message brings a string of letters for the dispatcher, so this grows by a whole stretch
    // of timeline at a time, unlike `seen_states`.
    seen_letters += (*state)["timeline"]["dispatchers"]["pace"].get<std::string>();
  }
  network.stop();
  EXPECT_TRUE(run.finish(20s, [&] { network.stop(); }).in_time);
  // A step takes microseconds of each quarter second: nearly every look finds it waiting.
  EXPECT_GE(std::count(seen_states.begin(), seen_states.end(), 'W'), 15) << seen_states;
  EXPECT_LE(std::count(seen_letters.begin(), seen_letters.end(), 'S'), seen_letters.size() / 4)
      << seen_letters;
}

}  // namespace

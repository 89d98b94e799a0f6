// The live nodes on a JACK server of the test's own (the dummy driver, 16 kHz, 160-sample
// periods): a capture through eight host nodes to a playback, the server dying under a run, and
// the errors for a missing server or port.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jack_server.h"
#include "live_network.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk_test::LivePipeline;
using zelk_test::named_count;

// capture -> 8 host nodes -> playback for two seconds of audio: every frame arrives, in order,
// and nothing overruns or underruns. The capture ends the stream after 200 frames, so the run
// ends by itself; the playback plays out its ring before the run returns.
TEST(AudioJackLive, CaptureThroughEightNodesToPlaybackKeepsEveryFrameInOrder) {
  zelk_test::JackServer server;
  ASSERT_TRUE(server.ready());
  long const frames = 200;
  auto* const def =
      new LivePipeline({{"FRAMES", data(static_cast<int>(frames))}}, {{"LATENCY", data(3)}});
  zelk::Network net(def, "live");
  auto const outcome = zelk_test::within_deadline(
      net, [&] { net.execute(); }, std::chrono::seconds(30));
  ASSERT_TRUE(outcome.in_time) << "the run did not end";
  ASSERT_EQ(outcome.error, "");

  std::vector<std::uint64_t> const& seen = def->last->sequences;
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], i) << "frame " << i << " out of order";
  auto const metrics = net.metrics();
  EXPECT_EQ(named_count(metrics, "capture", "overruns"), 0);
  EXPECT_EQ(named_count(metrics, "play", "underruns"), 0);
  EXPECT_EQ(def->playback->buffered(), 0u) << "the ring was not played out";
  EXPECT_EQ(metrics.node("play")->steps, static_cast<std::uint64_t>(frames));
}

// The server killed while frames flow: `execute` rethrows the capture's error (or the
// playback's, whichever notices first), every thread is joined and nothing hangs.
TEST(AudioJackLive, ServerKilledDuringARunEndsItWithAClearError) {
  zelk_test::JackServer server;
  ASSERT_TRUE(server.ready());
  auto* const def = new LivePipeline({}, {});
  zelk::Network net(def, "live");
  net.start();
  bool const flowing = zelk_test::wait_until([&] {
    auto const metrics = net.metrics();
    return metrics.node("play")->steps >= 10;
  });
  if (!flowing) {
    net.stop();
    net.wait();
    FAIL() << "no frames reached the playback";
  }
  server.stop(SIGKILL);
  auto const outcome = zelk_test::within_deadline(
      net, [&] { net.wait(); }, std::chrono::seconds(20));
  ASSERT_TRUE(outcome.in_time) << "the run did not end after the server died";
  EXPECT_NE(outcome.error.find("the JACK server went away"), std::string::npos) << outcome.error;
  EXPECT_TRUE(outcome.error.find("Exception in AudioCapture(capture)") != std::string::npos ||
              outcome.error.find("Exception in AudioPlayback(play)") != std::string::npos)
      << outcome.error;
}

// The clients the server sees, by name, from the names of all their ports.
std::set<std::string> clients_with_ports(jack_client_t* probe) {
  std::set<std::string> clients;
  char const** const ports = jack_get_ports(probe, nullptr, nullptr, 0);
  for (char const** p = ports; p != nullptr && *p != nullptr; ++p) {
    std::string const port = *p;
    clients.insert(port.substr(0, port.find(':')));
  }
  jack_free(ports);
  return clients;
}

// A capture and a playback in one process share one JACK client: the server sees one client
// holding the capture's port and the playback's, the capture's under its own name.
TEST(AudioJackLive, TwoLiveNodesShareOneClient) {
  zelk_test::JackServer server;
  ASSERT_TRUE(server.ready());
  auto* const def = new LivePipeline({{"CLIENT", data(std::string("zelk-shared"))}}, {});
  zelk::Network net(def, "shared");
  net.start();
  bool const flowing = zelk_test::wait_until([&] {
    auto const metrics = net.metrics();
    return metrics.node("play")->steps >= 3;
  });
  std::set<std::string> clients;
  std::vector<std::string> ports;
  if (jack_client_t* const probe = jack_client_open("zelk-probe", JackNoStartServer, nullptr)) {
    clients = clients_with_ports(probe);
    char const** const found = jack_get_ports(probe, "^zelk-shared:", nullptr, 0);
    for (char const** p = found; p != nullptr && *p != nullptr; ++p)
      ports.emplace_back(*p);
    jack_free(found);
    jack_client_close(probe);
  }
  // By name: the playback registers its port when the run starts, the capture on its first
  // firing.
  std::sort(ports.begin(), ports.end());
  net.stop();
  auto const outcome = zelk_test::within_deadline(net, [&] { net.wait(); });
  ASSERT_TRUE(flowing) << "no frames reached the playback";
  ASSERT_TRUE(outcome.in_time);
  EXPECT_EQ(outcome.error, "");
  clients.erase("system");
  EXPECT_EQ(clients, std::set<std::string>{"zelk-shared"});
  EXPECT_EQ(ports,
            (std::vector<std::string>{"zelk-shared:in_1", "zelk-shared:zelk-playback_out_1"}));
}

// Other clients coming and going beside the run (what a `jack_lsp` loop does) never stop the
// playback: every frame is played and the run ends by itself, without an error.
TEST(AudioJackLive, ClientsComingAndGoingBesideARunDoNotStallIt) {
  zelk_test::JackServer server;
  ASSERT_TRUE(server.ready());
  std::atomic<bool> done{false};
  std::atomic<int> visits{0};
  // A `jack_lsp` after another, each a client of its own process, for as long as the run
  // lasts. Joined below on every path (the test's assertions come after the join).
  std::thread visitor([&] {
    char const* const argv[] = {"jack_lsp", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    while (!done.load()) {
      pid_t pid = -1;
      if (posix_spawnp(&pid, "jack_lsp", &quiet, nullptr, const_cast<char* const*>(argv),
                       environ) != 0)
        break;
      int status = 0;
      waitpid(pid, &status, 0);
      visits.fetch_add(1);
    }
    posix_spawn_file_actions_destroy(&quiet);
  });
  long const frames = 150;
  auto* const def =
      new LivePipeline({{"FRAMES", data(static_cast<int>(frames))}}, {{"LATENCY", data(3)}});
  zelk::Network net(def, "visited");
  auto const outcome = zelk_test::within_deadline(
      net, [&] { net.execute(); }, std::chrono::seconds(30));
  done.store(true);
  visitor.join();
  EXPECT_GT(visits.load(), 0) << "no client came and went beside the run";
  ASSERT_TRUE(outcome.in_time) << "the run did not end";
  EXPECT_EQ(outcome.error, "");
  auto const metrics = net.metrics();
  EXPECT_EQ(metrics.node("play")->steps, static_cast<std::uint64_t>(frames));
  EXPECT_EQ(def->playback->buffered(), 0u) << "the ring was not played out";
}

// The playback's port looped back into the capture's on the server: a marker node sends one
// click in the frame made from captured frame kClickAt and silence in every other, and notes the
// sequence number of the first captured frame that holds the click. Their difference is the
// round trip through capture, the network and playback, in periods. The loop itself adds none:
// the playback's port is served before the capture's in each callback (it was registered first),
// so the capture reads the period the playback has just written. Written on the dispatcher
// thread during the run, read by the test after it.
class Click : public zelk::NodeDef {
 public:
  static constexpr std::uint64_t kClickAt = 20;

  Click() : NodeDef("Click") {
    *this << zelk::Terminal::in("INPUT", "audio::Frame");
    *this >> zelk::Terminal::out("OUTPUT", "silence, or the click");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    zelk::audio::Frame frame = in["INPUT"].last().cast<zelk::audio::Frame>();
    if (heard < 0 && frame.samples.cwiseAbs().maxCoeff() > 0.5f)
      heard = static_cast<long>(frame.sequence);
    frame.samples.setZero();
    if (frame.sequence == kClickAt)
      frame.samples(0, 0) = 1.0f;
    out["OUTPUT"].push(zelk::data(frame));
    return true;
  }
  void reset() override { heard = -1; }

  long heard = -1;
};

// capture (CONNECT: the playback's port) -> click -> playback (CONNECT: nothing), one client.
class Loopback : public zelk::NetworkDef {
 public:
  explicit Loopback(int latency) : latency_(latency) {}
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    using namespace zelk;
    capture = new audio::AudioCapture;
    click = new Click;
    playback = new audio::AudioPlayback;
    Node* const source = net.create_node(capture, new dispatch::Repeat, "capture");
    *source << Input("CLIENT", data(std::string("zelk-loop")))
            << Input("CONNECT", data(std::string("zelk-loop:out_1")))
            << Input("FRAMES", data(static_cast<int>(Click::kClickAt) + 40));
    Node* const middle = net.create_node(click, new dispatch::TriggeredOneShot, "click");
    *middle << Input("INPUT", (*source)["OUTPUT"]);
    Node* const sink = net.create_node(playback, new dispatch::TriggeredOneShot, "play");
    *sink << Input("INPUT", (*middle)["OUTPUT"]) << Input("CLIENT", data(std::string("zelk-loop")))
          << Input("CONNECT", data(std::string(""))) << Input("LATENCY", data(latency_));
  }

  zelk::audio::AudioCapture* capture = nullptr;
  Click* click = nullptr;
  zelk::audio::AudioPlayback* playback = nullptr;

 private:
  int latency_;
};

class AudioJackRoundTrip : public testing::TestWithParam<int> {};

// The round trip is LATENCY periods, 1 and 2 included: the playback is ready before the first
// frame, so nothing piles up in front of its ring. Counted in periods (sequence numbers), not
// timed; the figure is printed for the record.
TEST_P(AudioJackRoundTrip, TakesLatencyPeriods) {
  int const latency = GetParam();
  zelk_test::JackServer server;
  ASSERT_TRUE(server.ready());
  auto* const def = new Loopback(latency);
  zelk::Network net(def, "loop");
  auto const outcome = zelk_test::within_deadline(
      net, [&] { net.execute(); }, std::chrono::seconds(30));
  ASSERT_TRUE(outcome.in_time) << "the run did not end";
  ASSERT_EQ(outcome.error, "");
  auto const metrics = net.metrics();
  long long const overruns = named_count(metrics, "capture", "overruns");
  long long const underruns = named_count(metrics, "play", "underruns");
  ASSERT_GE(def->click->heard, 0) << "the click never came back";
  long const round_trip = def->click->heard - static_cast<long>(Click::kClickAt);
  std::cout << "round trip at LATENCY " << latency << ": " << round_trip << " periods (" << overruns
            << " overruns, " << underruns << " underruns)" << std::endl;
  RecordProperty("round_trip_periods", static_cast<int>(round_trip));
  EXPECT_EQ(overruns, 0);
  EXPECT_EQ(round_trip, latency);
}

INSTANTIATE_TEST_SUITE_P(Latencies, AudioJackRoundTrip, testing::Values(1, 2, 3, 4, 6));

struct OpenCase {
  char const* what;
  bool server;
  char const* capture_connect;
  char const* playback_connect;
  // The error text, with "{server}" standing for the server's name.
  char const* error;
};

OpenCase const kOpenCases[] = {
    {"no server", false, "", "",
     "Exception in AudioCapture(capture): cannot open JACK client 'zelk-capture': no JACK server "
     "'{server}' is running"},
    {"a missing capture port", true, "system:nowhere", "",
     "Exception in AudioCapture(capture): no JACK port 'system:nowhere' to connect to (server "
     "'{server}')"},
    {"a missing playback port", true, "", "nobody:speaker",
     "Exception in AudioPlayback(play): no JACK port 'nobody:speaker' to connect to (server "
     "'{server}')"},
};

void PrintTo(OpenCase const& c, std::ostream* os) {
  *os << c.what;
}

class AudioJackOpen : public testing::TestWithParam<OpenCase> {};

// What cannot be opened or connected fails the run at once with a text naming it.
TEST_P(AudioJackOpen, FailsTheRunWithATextNamingWhatIsMissing) {
  OpenCase const& c = GetParam();
  std::unique_ptr<zelk_test::JackServer> server;
  std::string name;
  if (c.server) {
    server = std::make_unique<zelk_test::JackServer>();
    ASSERT_TRUE(server->ready());
    name = server->name();
  } else {
    zelk_test::quiet_jack();
    name = zelk_test::unique_server_name("none");
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  }
  auto* const def = new LivePipeline({{"CONNECT", data(c.capture_connect)}},
                                     {{"CONNECT", data(c.playback_connect)}});
  zelk::Network net(def, "live");
  auto const outcome = zelk_test::within_deadline(
      net, [&] { net.execute(); }, std::chrono::seconds(20));
  ASSERT_TRUE(outcome.in_time);
  std::string expected = c.error;
  expected.replace(expected.find("{server}"), 8, name);
  EXPECT_EQ(outcome.error, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioJackOpen, testing::ValuesIn(kOpenCases),
                         [](testing::TestParamInfo<OpenCase> const& info) {
                           std::string name;
                           for (char const* p = info.param.what; *p != '\0'; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p)))
                               name += *p;
                           return name;
                         });

}  // namespace

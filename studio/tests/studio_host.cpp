// studio_host: a small network served by the studio, for the browser tests.
//
// The network, paced at 100 steps a second by a Sleep node:
//
//   pace (Sleep) -> counting (IterCount -> Scale by the parameter "gain") -> collected
//               \-> audio (Tone: a sine whose level rises and falls, one frame a step) -> listen
//
// "counting" and "audio" are nested networks; "audio.amplitude" is a parameter of the nested one.
// The program serves the network on 127.0.0.1 (a free port), writes "url: URL" on stdout, starts
// a run and answers one command a line on stdin, one line each:
//   "collected" -> "collected: V" (the last value the collector received; "none" before one)
//   "threads"   -> "threads: N" (the entries of /proc/self/task)
//   "rss"       -> "rss: KB" (VmRSS of /proc/self/status)
//   "pages"     -> "pages: N" (pages connected to the studio now)
//   "value P"   -> "value: V" (the network's value of the parameter or setting P)
//   "build"     -> "build: asan", "build: tsan" or "build: plain" (whether a sanitizer keeps
//                  freed memory aside, so that the resident size says nothing of leaks)
// It writes "run ended" when a run ends (the page's Stop, or the end of stdin), and starts a new
// run when the page asks for one. It exits when stdin closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <zelk/audio/frame.h>
#include <zelk/studio/studio.h>
#include <zelk/zelk-lib.h>

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::Node;
using zelk::Terminal;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 16000;
constexpr int kFrameLength = 160;  // 10 ms at kRate: 100 frames a second at the pace's period

// OUTPUT = INPUT x GAIN, as a double; the gain is read at every firing, so a change of the
// parameter bound to it shows in the next value.
class Scale : public zelk::NodeDef {
 public:
  Scale() : NodeDef("Scale") {
    *this << Terminal::in("INPUT", "a number");
    *this << Terminal::in("GAIN", "the factor (double)").def(data(1.0));
    *this >> Terminal::out("OUTPUT", "INPUT x GAIN (double)");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    double const value = in["INPUT"].last().as<double>();
    double const gain = in["GAIN"].last().as<double>();
    out["OUTPUT"].push(data(value * gain));
    return true;
  }
  void reset() override {}
};

// One two-channel frame of a 440 Hz sine per firing (channel 1 at half the level of channel 0),
// whose level rises and falls over two seconds, times AMPLITUDE.
class Tone : public zelk::NodeDef {
 public:
  Tone() : NodeDef("Tone") {
    *this << Terminal::in("INPUT", "a tick per frame");
    *this << Terminal::in("AMPLITUDE", "the peak level, 0 to 1 (double)").def(data(0.8));
    *this >> Terminal::out("OUTPUT", "frames (zelk::audio::Frame)");
  }
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    (void)in["INPUT"].last();
    double const amplitude = in["AMPLITUDE"].last().as<double>();
    zelk::audio::Frame frame(2, kFrameLength, kRate, count);
    double const seconds = static_cast<double>(count) * kFrameLength / kRate;
    double const envelope = 0.55 + 0.45 * std::sin(2 * kPi * seconds / 2.0);
    for (int i = 0; i < kFrameLength; ++i) {
      double const t =
          static_cast<double>(count * kFrameLength + static_cast<std::size_t>(i)) / kRate;
      auto const s = static_cast<float>(amplitude * envelope * std::sin(2 * kPi * 440 * t));
      frame.samples(0, i) = s;
      frame.samples(1, i) = s / 2;
    }
    out["OUTPUT"].push(std::move(frame));
    return true;
  }
  void reset() override {}
};

Node* add(Network& network, zelk::NodeDef* def, std::string const& name) {
  return network.create_node(def, new zelk::dispatch::TriggeredOneShot(name), name);
}

class Counting : public zelk::NetworkDef {
 public:
  Counting() : NetworkDef("Counting") {
    *this << Terminal::in("TICK", "one a step");
    *this >> Terminal::out("SCALED", "the step count times the gain");
  }
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    Node* count = add(net, new zelk::node::IterCount, "count");
    *count << Input("INPUT", in["TICK"]) << Input("SYNCHRONOUS", true);
    scale = add(net, new Scale, "scale");
    *scale << Input("INPUT", (*count)["OUTPUT"]);
    out["SCALED"] << (*scale)["OUTPUT"];
  }
  Node* scale = nullptr;
};

class Audio : public zelk::NetworkDef {
 public:
  Audio() : NetworkDef("Audio") {
    *this << Terminal::in("TICK", "one a frame");
    *this >> Terminal::out("FRAMES", "the tone's frames");
  }
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    net.add_parameter(
        zelk::Parameter("amplitude", 0.8).range(0.0, 1.0).description("the tone's peak level"));
    Node* tone = add(net, new Tone, "tone");
    *tone << Input("INPUT", in["TICK"]);
    net.bind_parameter("amplitude", *tone, "AMPLITUDE");
    out["FRAMES"] << (*tone)["OUTPUT"];
  }
};

class Top : public zelk::NetworkDef {
 public:
  explicit Top(zelk::node::CollectData* collected)
      : NetworkDef("StudioTest"), collected_(collected) {}
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    net.add_parameter(zelk::Parameter("gain", 1.0)
                          .range(0.0, 10.0)
                          .description("the factor of the counting network"));
    net.add_parameter(zelk::Parameter("label", "test").description("a text that nothing reads"));
    Node* pace = net.create_node(new zelk::node::Sleep, new zelk::dispatch::Repeat("pace"), "pace");
    // INPUT is never read (USE_INPUT_OUTPUT is false), but a node fires only with every input
    // given.
    *pace << Input("SECONDS", 0.01f) << Input("INPUT", 0);
    auto* counting_def = new Counting;
    Network* counting = net.create_network(counting_def, nullptr, "counting");
    *counting << Input("TICK", (*pace)["VALUE"]);
    net.bind_parameter("gain", *counting_def->scale, "GAIN");
    Network* audio = net.create_network(new Audio, nullptr, "audio");
    *audio << Input("TICK", (*pace)["VALUE"]);
    *add(net, collected_, "collected") << Input("INPUT", (*counting)["SCALED"]);
    *add(net, new zelk::node::NOP, "listen") << Input("INPUT", (*audio)["FRAMES"]);
  }

 private:
  zelk::node::CollectData* collected_;  // not owned: the node owns it
};

#if defined(__SANITIZE_ADDRESS__)
char const* const kBuild = "asan";
#elif defined(__SANITIZE_THREAD__)
char const* const kBuild = "tsan";
#else
char const* const kBuild = "plain";
#endif

std::mutex out_mutex;  // guards std::cout: the command, run and drain threads all write lines

void say(std::string const& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

std::string rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::string kb;
      fields >> kb;
      return kb;
    }
  }
  return "unknown";
}

// What the host loop waits for between runs.
struct Control {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool start_requested = false;
  bool quit = false;
};

}  // namespace

int main() {
  auto* collected = new zelk::node::CollectData;
  Network network(new Top(collected), "studio_test");

  Control control;
  zelk::studio::StudioOptions options;
  options.log = &std::cerr;
  options.on_start = [&control] {
    {
      std::lock_guard<std::mutex> lock(control.mutex);
      control.start_requested = true;
    }
    control.changed.notify_all();
  };
  zelk::studio::Studio studio(network, options);
  studio.start();
  say("url: " + studio.url());

  // The collector keeps every value it receives: a thread of the host takes them as they come,
  // so the memory stays flat however long the run, and keeps the last one for "collected".
  std::mutex last_mutex;  // guards `last`
  std::optional<std::string> last;
  std::atomic<bool> draining{true};  // read by the drain thread between its bounded waits
  std::thread drain([&] {
    while (draining.load()) {
      std::optional<data> value =
          collected->take_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      if (value) {
        std::lock_guard<std::mutex> lock(last_mutex);
        last = zelk::value_text(*value);
      }
    }
  });

  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "collected") {
        std::lock_guard<std::mutex> lock(last_mutex);
        say("collected: " + (last ? *last : std::string("none")));
      } else if (line == "threads") {
        say("threads: " + std::to_string(thread_count()));
      } else if (line == "rss") {
        say("rss: " + rss_kb());
      } else if (line == "build") {
        say(std::string("build: ") + kBuild);
      } else if (line == "pages") {
        say("pages: " + std::to_string(studio.pages()));
      } else if (line.rfind("value ", 0) == 0) {
        try {
          say("value: " + zelk::value_text(network.value_of(line.substr(6))));
        } catch (std::exception const& e) {
          say(std::string("error: ") + e.what());
        }
      } else if (!line.empty()) {
        say("error: unknown command '" + line + "'");
      }
    }
    {
      std::lock_guard<std::mutex> lock(control.mutex);
      control.quit = true;
    }
    control.changed.notify_all();
    network.stop();
  });

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(control.mutex);
      if (control.quit)
        break;
      control.start_requested = false;
    }
    try {
      network.start();
      {
        // The end of stdin may have come between the look above and the start, when a stop
        // does nothing yet.
        std::lock_guard<std::mutex> lock(control.mutex);
        if (control.quit)
          network.stop();
      }
      network.wait();
    } catch (std::exception const& e) {
      say(std::string("run failed: ") + e.what());
    }
    say("run ended");
    std::unique_lock<std::mutex> lock(control.mutex);
    control.changed.wait(lock, [&] { return control.start_requested || control.quit; });
    if (control.quit)
      break;
  }

  studio.stop();
  commands.join();
  draining.store(false);
  drain.join();
  return 0;
}

// The live-audio workload: frames of 160 samples at 16 kHz (a 10 ms period) go from the capture
// side's ring through eight pass-through stages into the playback side's ring. Measured per
// frame: the time from the capture callback's push into its ring to the playback callback's pop
// of that frame (p50, p99, max), the time from the push to the end of the eighth stage
// ("transit"), and the xruns (capture overruns plus playback underruns while frames were still
// due).
//
// The callbacks are played by a driver thread paced at the period with clock_nanosleep on an
// absolute schedule, through the test hook of the live nodes (`run_period`): in every period the
// playback callback runs, then the capture callback, as a JACK cycle runs them. No server is
// needed, the pacing is the same for both sides, and both sides run the very ring code the JACK
// callbacks run. What JACK itself adds (its realtime thread, the server's wake-up of the
// clients) is left out on purpose: it is the same for any design behind the rings.
//
// zelk: AudioCapture (Repeat) -> 8 PassFrame nodes (TriggeredOneShot) -> AudioPlayback, the
// capture and playback nodes under their test driver, LATENCY 2. The baseline: the same
// CaptureRing and PlaybackRing, a thread that waits on the capture ring and hands the frames to
// eight std::thread stages through capacity-2 queues (std::mutex + std::condition_variable), and
// a thread that puts them into the playback ring.
//
// Frames wait LATENCY periods in the playback ring by design, so the latency sits near 2 periods
// (20 ms) plus the phase of the pop within its call; what the network adds shows as xruns and
// as a larger maximum, and as the transit.
//
// ZELK_BENCH_LIVE_PERIODS sets the periods per run (default 300, 3 s; 10000 take 100 s).
// ZELK_BENCH_LIVE_PRIORITY=P runs both sides under real-time scheduling where the process may:
// zelk's dispatchers through `set_priority(P)`, the baseline's threads made with priority P, and
// the driver, which stands in for JACK's own real-time thread, one above.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/audio/zelk-audio.h>
#include <zelk/zelk-lib.h>

#include "baseline.h"
#include "bench.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using zelk::data;
using zelk::audio::Frame;

constexpr int kRate = 16000;
constexpr int kPeriod = 160;
constexpr int kLatency = 2;
constexpr int kStages = 8;
constexpr long kPeriodNs = 1000000000L * kPeriod / kRate;
// Periods the driver goes on playing after the last capture, for the last frames to come out.
constexpr long kTail = kLatency + 20;

long live_periods() {
  char const* const text = std::getenv("ZELK_BENCH_LIVE_PERIODS");
  long const n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? n : 300;
}

int live_priority() {
  char const* const text = std::getenv("ZELK_BENCH_LIVE_PRIORITY");
  int const p = text != nullptr ? std::atoi(text) : 0;
  return p > 0 && p < sched_get_priority_max(SCHED_FIFO) ? p : 0;
}

// The calling thread under SCHED_FIFO at `priority`, or back to normal scheduling with 0; threads
// it makes from then on inherit it. False when refused.
bool set_own_priority(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param) ==
         0;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What one run records, frame by frame. `pushed` and `popped` are written by the driver thread,
// `hops` and `transit` by the stage threads; all are read after the threads are joined.
struct Record {
  explicit Record(long n)
      : pushed(static_cast<std::size_t>(n)),
        popped(static_cast<std::size_t>(n)),
        transit(static_cast<std::size_t>(n)),
        hops(static_cast<std::size_t>(n)) {}

  // A stage has passed frame `sequence` on; the eighth notes the time.
  void hop(std::uint64_t sequence) {
    if (sequence >= hops.size())
      return;
    if (hops[sequence].fetch_add(1, std::memory_order_relaxed) + 1 == kStages)
      transit[sequence] = now_ns();
  }

  std::vector<std::int64_t> pushed;
  std::vector<std::int64_t> popped;
  std::vector<std::int64_t> transit;
  // Atomic: the stages of one frame run on different threads.
  std::vector<std::atomic<int>> hops;
  std::uint64_t underruns_at_last = 0;
};

// The two callbacks of one side.
struct Callbacks {
  // Capture: takes `count` samples of one channel; false when the side is not ready.
  std::function<bool(float const* const*, std::uint32_t)> capture;
  std::function<bool(float* const*, std::uint32_t)> playback;
  std::function<std::uint64_t()> underruns;
};

// Plays `n` capture periods and then the tail, paced at the period. Frame k carries k + 1 in its
// first sample (exact in a float), so the playback side tells which frame it popped. Returns an
// error text, empty on success.
std::string drive(Callbacks const& side, Record& record, long n) {
  std::vector<float> in(kPeriod, 0.0f);
  std::vector<float> out(kPeriod, 0.0f);
  float const* in_channels[] = {in.data()};
  float* out_channels[] = {out.data()};
  // Both sides make their rings on their first firing: wait for the capture's, then begin.
  Clock::time_point const give_up = Clock::now() + std::chrono::seconds(10);
  while (!side.capture(in_channels, 0)) {
    if (Clock::now() > give_up)
      return "the capture side never became ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  long last_popped = -1;
  for (long k = 0; k < n + kTail; ++k) {
    next.tv_nsec += kPeriodNs;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    std::fill(out.begin(), out.end(), 0.0f);
    if (side.playback(out_channels, kPeriod) && out[0] != 0.0f) {
      long const frame = static_cast<long>(out[0]) - 1;
      if (frame >= 0 && frame < n && record.popped[static_cast<std::size_t>(frame)] == 0) {
        record.popped[static_cast<std::size_t>(frame)] = now_ns();
        last_popped = std::max(last_popped, frame);
        if (frame == n - 1)
          record.underruns_at_last = side.underruns();
      }
    }
    if (k < n) {
      in[0] = static_cast<float>(k + 1);
      record.pushed[static_cast<std::size_t>(k)] = now_ns();
      side.capture(in_channels, kPeriod);
    }
  }
  if (last_popped != n - 1)
    return "the last frame never came out (last: " + std::to_string(last_popped) + ")";
  return {};
}

// Sets the counters of one run from its record; returns an error text when frames are missing.
std::string set_live_counters(benchmark::State& state, Record const& record,
                              std::uint64_t overruns) {
  std::vector<double> latency;
  std::vector<double> transit;
  std::size_t lost = 0;
  for (std::size_t k = 0; k < record.pushed.size(); ++k) {
    if (record.popped[k] == 0) {
      ++lost;
      continue;
    }
    latency.push_back(static_cast<double>(record.popped[k] - record.pushed[k]) / 1000.0);
    if (record.transit[k] != 0)
      transit.push_back(static_cast<double>(record.transit[k] - record.pushed[k]) / 1000.0);
  }
  if (latency.empty())
    return "no frame came out";
  state.counters["lat_p50_us"] = percentile(latency, 0.50);
  state.counters["lat_p99_us"] = percentile(latency, 0.99);
  state.counters["lat_max_us"] = *std::max_element(latency.begin(), latency.end());
  state.counters["transit_p50_us"] = percentile(transit, 0.50);
  state.counters["transit_p99_us"] = percentile(transit, 0.99);
  state.counters["transit_max_us"] = *std::max_element(transit.begin(), transit.end());
  state.counters["xruns"] = static_cast<double>(overruns + record.underruns_at_last + lost);
  return {};
}

// Hands a frame on and counts the hop.
class PassFrame : public zelk::NodeDef {
 public:
  explicit PassFrame(Record& record) : NodeDef("PassFrame"), record_(record) {
    *this << zelk::Terminal::in("INPUT", "audio::Frame");
    *this >> zelk::Terminal::out("OUTPUT", "the same frame");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    zelk::data const value = in["INPUT"].last();
    out["OUTPUT"].push(value);
    record_.hop(value.cast<Frame>().sequence);
    return true;
  }

 private:
  Record& record_;
};

class LiveNetwork : public zelk::NetworkDef {
 public:
  LiveNetwork(Record& record, int priority) : record_(record), priority_(priority) {}
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    using namespace zelk;
    capture = new audio::AudioCapture;
    playback = new audio::AudioPlayback;
    capture->set_test_driver(kRate, kPeriod);
    playback->set_test_driver(kRate, kPeriod);
    auto const paced = [this](dispatch::BaseDispatcher* dispatcher) {
      if (priority_ > 0)
        dispatcher->set_priority(priority_);
      return dispatcher;
    };
    Node* upstream = net.create_node(capture, paced(new dispatch::Repeat), "capture");
    for (int i = 1; i <= kStages; ++i) {
      Node* const stage =
          net.create_node(new PassFrame(record_), paced(new dispatch::TriggeredOneShot),
                          "pass" + std::to_string(i));
      *stage << Input("INPUT", (*upstream)["OUTPUT"]);
      upstream = stage;
    }
    Node* const sink = net.create_node(playback, paced(new dispatch::TriggeredOneShot), "play");
    *sink << Input("INPUT", (*upstream)["OUTPUT"]) << Input("LATENCY", kLatency);
  }
  zelk::audio::AudioCapture* capture = nullptr;
  zelk::audio::AudioPlayback* playback = nullptr;

 private:
  Record& record_;
  int priority_;
};

void live_zelk(benchmark::State& state) {
  long const n = live_periods();
  for (auto _ : state) {
    Record record(n);
    int const priority = live_priority();
    auto* const def = new LiveNetwork(record, priority);
    zelk::Network net(def, "live");
    Clock::time_point const start = Clock::now();
    std::string error;
    {
      Watchdog dog(std::chrono::milliseconds(n * 10 * 3 + 30000), [&net] { net.stop(); });
      net.start();
      if (priority > 0)
        (void)set_own_priority(priority + 1);
      error = drive(Callbacks{[def](float const* const* c, std::uint32_t k) {
                                return def->capture->run_period(c, k);
                              },
                              [def](float* const* c, std::uint32_t k) {
                                return def->playback->run_period(c, k);
                              },
                              [def] { return def->playback->underruns(); }},
                    record, n);
      (void)set_own_priority(0);
      error = stop_run(net, std::move(error));
    }
    if (error.empty())
      error = set_live_counters(state, record, def->capture->overruns());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
}

void live_baseline(benchmark::State& state) {
  long const n = live_periods();
  for (auto _ : state) {
    Record record(n);
    zelk::audio::CaptureRing capture(1, kPeriod, 16, kRate);
    zelk::audio::PlaybackRing playback(1, kPeriod, 16, kLatency);
    // Atomic: set by the bench thread once the driver is done, read by the reader thread.
    std::atomic<bool> done{false};
    Clock::time_point const start = Clock::now();
    std::string error;
    int const priority = live_priority();
    // The baseline's threads inherit the priority of the thread that makes them.
    if (priority > 0)
      (void)set_own_priority(priority);
    {
      BaselinePipeline stages(
          kStages,
          [&record](data const& value) {
            record.hop(value.cast<Frame>().sequence);
            return value;
          },
          [&playback](data const& value) {
            while (!playback.push(value.cast<Frame>()) && !playback.gone())
              playback.wait_for_room();
          },
          false);
      // The capture side's thread: waits on the ring as the capture node does.
      std::thread reader([&] {
        for (;;) {
          Frame frame;
          if (capture.pop(frame)) {
            stages.push(data(std::move(frame)));
            continue;
          }
          if (done.load())
            break;
          capture.wait();
        }
        stages.close();
      });
      if (priority > 0)
        (void)set_own_priority(priority + 1);
      error = drive(Callbacks{[&capture](float const* const* c, std::uint32_t k) {
                                capture.process(c, k);
                                return true;
                              },
                              [&playback](float* const* c, std::uint32_t k) {
                                playback.process(c, k);
                                return true;
                              },
                              [&playback] { return playback.underruns(); }},
                    record, n);
      (void)set_own_priority(0);
      done.store(true);
      capture.wake();
      // Releases the last stage should it wait for room that the driver no longer makes.
      playback.shut_down("the run is over");
      reader.join();
      stages.join();
    }
    if (error.empty())
      error = set_live_counters(state, record, capture.overruns());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
}

}  // namespace

void register_live() {
  std::string const w = "live/8-stages";
  add_pair(w, 1, live_zelk, live_baseline);
  add_row(w, "lat_p50_us", "capture->playback p50", Unit::Micros);
  add_row(w, "lat_p99_us", "capture->playback p99", Unit::Micros);
  add_row(w, "lat_max_us", "capture->playback max", Unit::Micros);
  add_row(w, "transit_p50_us", "transit p50", Unit::Micros);
  // The network's own part of the path: what it adds to the periods a frame waits by design.
  add_row(w, "transit_p99_us", "transit p99", Unit::Micros, {Target::RatioAtMost, 1.1});
  add_row(w, "transit_max_us", "transit max", Unit::Micros, {Target::ZelkAtMost, 5000});
  add_row(w, "xruns", "xruns", Unit::Count, {Target::ZelkAtMost, 0});
}

}  // namespace zelk_bench

// What a studio with one open page costs a run: the chain and frames workloads' networks served
// to one page that subscribes a scope to every output and reads every message, against the same
// networks not served, A/B in one run ("studio/<workload>/served" against ".../off"). And whether
// a scope keeps up with a stream of 100 frames a second ("studio/scope/frames100"): the values the
// page received over those the stream carried, and the values the studio dropped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/data.h>
#include <zelk/network.h>
#include <zelk/studio/studio.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#ifdef ZELK_BENCH_LIVE
#include <zelk/audio/frame.h>
#endif

#include "bench.h"
#include "networks.h"
#include "workload.h"

namespace zelk_bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

// One page, as a browser would be: a WebSocket that subscribes scopes and reads every message
// the studio sends, on a thread of its own, until the studio closes it.
class Page {
 public:
  // Subscribes a scope to every output of `only` (node path, output), or, when `only` is empty,
  // to every output of every node the studio's hello names, as many as a page may open. Returns
  // once every subscription is answered.
  Page(int port, std::string const& token,
       std::vector<std::pair<std::string, std::string>> only = {})
      : socket_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    socket_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token);
    json const hello = read();
    std::vector<std::pair<std::string, std::string>> outputs = std::move(only);
    if (outputs.empty()) {
      for (json const& node : hello.at("nodes")) {
        if (node.at("network").get<bool>())
          continue;
        for (json const& output : node.at("outputs"))
          outputs.emplace_back(node.at("path").get<std::string>(), output.get<std::string>());
      }
    }
    constexpr std::size_t kScopesOfAPage = 8;
    if (outputs.size() > kScopesOfAPage)
      outputs.resize(kScopesOfAPage);
    int id = 0;
    for (auto const& [path, output] : outputs)
      socket_.write(asio::buffer(
          json{{"type", "subscribe"}, {"id", ++id}, {"path", path}, {"output", output}}.dump()));
    for (int answered = 0; answered < id;) {
      json const message = read();
      if (message.at("type") != "reply")
        continue;
      if (!message.at("ok").get<bool>())
        throw std::runtime_error("the studio refused a scope: " + message.dump());
      ++answered;
    }
    scopes_ = outputs.size();
    thread_ = std::thread([this] { run(); });
  }
  Page(Page const&) = delete;
  Page& operator=(Page const&) = delete;
  // After the studio has stopped (which closes the page): joins the reader.
  ~Page() { thread_.join(); }

  std::size_t scopes() const { return scopes_; }
  // Waits (at most `limit`) until the scopes have received and dropped `values` in all; the
  // values received.
  long wait_for(long values, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    counted_.wait_for(lock, limit, [&] { return received_ + dropped_ >= values || closed_; });
    return received_;
  }
  long received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  long dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  long messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  json read() {
    buffer_.clear();
    socket_.read(buffer_);
    return json::parse(beast::buffers_to_string(buffer_.data()));
  }

  void run() {
    // A scope's "dropped" is its total so far; the page's is the sum over its scopes.
    std::vector<long> dropped_by_scope;
    try {
      while (true) {
        json const message = read();
        std::lock_guard<std::mutex> lock(mutex_);
        ++messages_;
        if (message.at("type") == "scope") {
          auto const scope = message.at("scope").get<std::size_t>();
          if (dropped_by_scope.size() <= scope)
            dropped_by_scope.resize(scope + 1, 0);
          dropped_by_scope[scope] = message.at("dropped").get<long>();
          received_ += static_cast<long>(message.at("values").size());
          dropped_ = 0;
          for (long d : dropped_by_scope)
            dropped_ += d;
          counted_.notify_all();
        }
      }
    } catch (std::exception const&) {
      // The studio closed the page.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    counted_.notify_all();
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> socket_;
  beast::flat_buffer buffer_;
  std::size_t scopes_ = 0;
  std::mutex mutex_;  // guards the counts and closed_
  std::condition_variable counted_;
  long received_ = 0;
  long dropped_ = 0;
  long messages_ = 0;
  bool closed_ = false;
  std::thread thread_;
};

// A studio serving `network` and its page; the page's reader ends when the studio stops.
struct Served {
  Served(zelk::Network& network, std::vector<std::pair<std::string, std::string>> only = {}) {
    zelk::studio::StudioOptions options;
    options.log = nullptr;
    studio = std::make_unique<zelk::studio::Studio>(network, options);
    studio->start();
    page = std::make_unique<Page>(studio->port(), studio->token(), std::move(only));
  }
  Served(Served const&) = delete;
  Served& operator=(Served const&) = delete;
  ~Served() {
    studio->stop();
    page.reset();
  }
  std::unique_ptr<zelk::studio::Studio> studio;
  std::unique_ptr<Page> page;
};

std::shared_ptr<void> serve_to_a_page(zelk::Network& network) {
  return std::make_shared<Served>(network);
}

// Runs `workload`; a studio or page that fails fails the benchmark, not the suite.
template <typename Workload>
void guarded(benchmark::State& state, Workload&& workload) {
  try {
    workload();
  } catch (std::exception const& error) {
    state.SkipWithError((std::string("the studio or its page failed: ") + error.what()).c_str());
  }
}

// The values of one frame of the scope's stream: audio frames of 10 ms at 16 kHz when zelk-audio
// is built (what a page shows as levels and a spectrum), else numbers.
zelk::data scope_value(long i) {
#ifdef ZELK_BENCH_LIVE
  zelk::audio::Frame frame(1, 160, 16000, static_cast<std::uint64_t>(i));
  for (int s = 0; s < frame.length(); ++s)
    frame.samples(0, s) = 0.25f * static_cast<float>(((i * 160 + s) % 37) - 18) / 18.0f;
  return zelk::data(frame);
#else
  return zelk::data(static_cast<double>(i));
#endif
}

// A stream of 100 frames a second for three seconds (a Sleep node paces it), a scope on it: the
// share of its values the page received ("kept_up", 1 when none was lost) and the values the
// studio dropped. The studio's pushes to a scope (up to 30 a second) carry what came since the
// last one, so a page that reads them keeps up.
void scope_frames100(benchmark::State& state) {
  long const frames = 300;
  std::vector<double> kept;
  std::vector<double> dropped;
  std::vector<double> times = timed_rounds(state, [&](double& seconds) {
    // Counted on the sink's thread, read here once the run has ended.
    std::atomic<long> produced{0};
    ZelkPacer net(0.01f, 1, [&produced](zelk::data const&) { produced.fetch_add(1); });
    Served served(net.network(), {{"sleep", "OUTPUT"}});
    Clock::time_point const start = Clock::now();
    std::string error = run_zelk(net, [&] {
      for (long i = 0; i < frames; ++i)
        net.push(scope_value(i));
    });
    seconds = seconds_between(start, Clock::now());
    if (!error.empty())
      return error;
    if (produced.load() != frames)
      return "the stream carried " + std::to_string(produced.load()) + " of " +
             std::to_string(frames) + " frames";
    long const received = served.page->wait_for(frames, std::chrono::milliseconds(2000));
    kept.push_back(static_cast<double>(received) / static_cast<double>(frames));
    dropped.push_back(static_cast<double>(served.page->dropped()));
    return std::string();
  });
  if (times.empty())
    return;
  state.counters["kept_up"] = median(kept);
  state.counters["dropped"] = median(dropped);
}

// Registers `off` and `served` as two runs of one workload, one repetition each at a time.
template <typename Off, typename On>
void add_a_b(std::string const& off, std::string const& served, int repetitions, Off&& run_off,
             On&& run_served) {
  for (auto* b : {benchmark::RegisterBenchmark(off.c_str(), std::forward<Off>(run_off)),
                  benchmark::RegisterBenchmark(served.c_str(), std::forward<On>(run_served))})
    b->Iterations(1)->Repetitions(repetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

void register_studio() {
  constexpr int kRepetitions = 5;
  add_a_b(
      "studio/chain/off", "studio/chain/served", kRepetitions,
      [](benchmark::State& s) { chain_zelk_watched(s, 4, {}); },
      [](benchmark::State& s) { guarded(s, [&] { chain_zelk_watched(s, 4, serve_to_a_page); }); });
  add_row_of("studio/chain/served", "studio/chain/off", "ns_per_hop",
             "chain K=4 per hop, served to a page (baseline: not served)", Unit::Nanos,
             Target{Target::RatioAtMost, 1.03});
  add_a_b(
      "studio/frames/off", "studio/frames/served", kRepetitions,
      [](benchmark::State& s) { frames_zelk_watched(s, {}); },
      [](benchmark::State& s) { guarded(s, [&] { frames_zelk_watched(s, serve_to_a_page); }); });
  add_row_of("studio/frames/served", "studio/frames/off", "frames_per_s",
             "frames K=4, served to a page (baseline: not served)", Unit::PerSecond,
             Target{Target::RatioAtLeast, 0.97});
  // A row of the served run alone: no run fills its baseline column.
  benchmark::RegisterBenchmark("studio/scope/frames100",
                               [](benchmark::State& s) { guarded(s, [&] { scope_frames100(s); }); })
      ->Iterations(1)
      ->Repetitions(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  add_row_of("studio/scope/frames100", "studio/scope/frames100/none", "kept_up",
             "scope on 100 frames/s: share of the values the page received", Unit::Count);
  add_row_of("studio/scope/frames100", "studio/scope/frames100/none", "dropped",
             "scope on 100 frames/s: values dropped", Unit::Count, Target{Target::ZelkAtMost, 0});
}

}  // namespace zelk_bench

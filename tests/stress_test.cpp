// Reliability under load, faults and signals: seeded random networks checked against a
// sequential reference model (every value arrives exactly once, in order, equal to the model's,
// and `execute` returns by itself), nodes that throw, stops at random moments, a source whose
// host never closes it, a producer blocked on a full lock-step queue when the run is stopped,
// and hundreds of SIGUSR1 during runs. After every fault the next execution of the same network
// must give the reference result, every thread must have been joined, and every owned host
// object must have been deleted exactly once.
//
// `Soak.*` runs fresh seeds for ZELK_SOAK_MINUTES minutes (skipped when the variable is unset);
// ZELK_SOAK_SEED fixes the first seed of a soak so a failure can be replayed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

#include "stress/random_network.h"
#include "test_support.h"

namespace {

using namespace zelk_stress;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A run that takes longer than this has hung; far above what any generated network needs even
// under ThreadSanitizer on two cores.
constexpr seconds kDeadline{30};

// The figures of this process, printed when the suite ends.
struct Figures {
  std::atomic<long> networks{0};
  std::atomic<long> executions{0};
  std::atomic<long> values{0};
  std::atomic<long> mismatches{0};
  std::atomic<long> faults{0};
  std::atomic<long> stops{0};
  std::atomic<long> signals{0};
  std::atomic<long> dumps{0};
  std::atomic<long> tokens{0};
};

Figures& figures() {
  static Figures f;
  return f;
}

class FiguresPrinter : public ::testing::Environment {
 public:
  // The sanitizers start helper threads of their own with the first thread of the process; one
  // thread made and joined here keeps them out of the thread counts of the runs.
  void SetUp() override {
    std::thread([] {}).join();
  }
  void TearDown() override {
    Figures const& f = figures();
    std::printf(
        "[ figures  ] networks run: %ld, executions: %ld, values moved: %ld, mismatches: %ld, "
        "faults injected: %ld, stops: %ld, signals sent: %ld, status dumps: %ld, owned pointers "
        "made and deleted: %ld\n",
        f.networks.load(), f.executions.load(), f.values.load(), f.mismatches.load(),
        f.faults.load(), f.stops.load(), f.signals.load(), f.dumps.load(), f.tokens.load());
  }
};

::testing::Environment* const figures_printer =
    ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

// One execution of an instance, with the options of a scenario.
struct RunOptions {
  // Whether host threads push every source's values (and close the sources).
  bool feed = true;
  // Pause of the feeders between pushes (stretches a run).
  microseconds pause{0};
  // A source (node id) whose host never closes it, or -1.
  int open_source = -1;
  // Stop the run from another thread after this delay (negative: no stop).
  microseconds stop_after{-1};
  // Extra host-thread work while the run goes on (after the feeders have started).
  std::function<void()> during;
  // Call `execute` in one piece instead of `execute_prepare` and `execute_finish`.
  bool whole = false;
};

RunReport run(Instance& inst, RunOptions const& o = {}) {
  int const threads_before = thread_count();
  Feeders feeders;
  std::thread stopper;
  RunReport const report = execute_with_deadline(
      *inst.net,
      [&] {
        if (o.feed)
          feeders.start(inst, o.pause, o.open_source, o.whole);
        if (o.stop_after.count() >= 0) {
          figures().stops.fetch_add(1);
          stopper = std::thread([&inst, delay = o.stop_after] {
            std::this_thread::sleep_for(delay);
            inst.net->stop();
          });
        }
        if (o.during)
          o.during();
      },
      kDeadline, summary(inst.d), o.whole);
  feeders.join();
  if (stopper.joinable())
    stopper.join();
  figures().executions.fetch_add(1);
  EXPECT_FALSE(report.hung) << "execute did not return by itself: " << summary(inst.d);
  // The dispatcher threads and the status watcher are joined before execute returns. The kernel
  // may still count a joined thread for a moment after the join, so the count is awaited (with a
  // deadline) rather than read once.
  bool const gone = zelk_test::wait_until([&] { return thread_count() == threads_before; });
  EXPECT_TRUE(gone) << "threads left behind (" << thread_count() << " instead of " << threads_before
                    << "): " << summary(inst.d);
  return report;
}

// Checks the sinks after a run; see check_sinks.
void expect_sinks(Instance& inst, bool prefix_only, char const* when) {
  std::size_t values = 0;
  std::string log;
  int const bad = check_sinks(inst, prefix_only, values, log);
  figures().values.fetch_add(static_cast<long>(values));
  figures().mismatches.fetch_add(bad);
  EXPECT_EQ(bad, 0) << when << ", " << summary(inst.d) << ":\n" << log;
}

// Runs to the end and expects the reference result.
void expect_reference_run(Instance& inst, char const* when, RunOptions const& o = {}) {
  RunReport const r = run(inst, o);
  EXPECT_FALSE(r.error) << when << ": unexpected error \"" << r.what << "\", " << summary(inst.d);
  expect_sinks(inst, false, when);
}

Limits ci_limits() {
  Limits l;
  l.max_nodes = 64;
  l.max_values = 40;
  return l;
}

// Every test checks at its end that each host object carried by values was deleted exactly
// once: none alive, as many deleted as made.
class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    made_ = Token::made().load();
    destroyed_ = zelk_test::LifeCounter::destroyed().load();
  }
  void TearDown() override {
    figures().tokens.fetch_add(tokens_made());
    EXPECT_EQ(zelk_test::LifeCounter::live().load(), 0) << "tokens still alive";
    EXPECT_EQ(Token::made().load() - made_, zelk_test::LifeCounter::destroyed().load() - destroyed_)
        << "tokens made and deleted differ";
  }

  // Owned host objects carried by the values of this test so far.
  long tokens_made() const { return Token::made().load() - made_; }

  std::unique_ptr<Instance> make(std::uint64_t seed, Limits const& limits = ci_limits()) {
    figures().networks.fetch_add(1);
    return instantiate(Generator(seed, limits).make());
  }

 private:
  long made_ = 0;
  int destroyed_ = 0;
};

// ---- random networks against the model ----------------------------------------------------------

class RandomNetworks : public Stress, public ::testing::WithParamInterface<int> {};

TEST_P(RandomNetworks, EveryValueArrivesOnceInOrderAndExecuteReturns) {
  // Six seeds per case; the cases run in parallel under ctest.
  for (int k = 0; k < 6; ++k) {
    std::uint64_t const seed = 1000 + static_cast<std::uint64_t>(GetParam()) * 6 + k;
    auto inst = make(seed);
    expect_reference_run(*inst, "first run");
    // A network runs again from a clean state, here through `execute` itself.
    RunOptions whole;
    whole.whole = true;
    expect_reference_run(*inst, "second run", whole);
    if (HasFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomNetworks, ::testing::Range(0, 8));

TEST_F(Stress, WideAndDeepNetworksOfSixtyFourNodes) {
  Limits l = ci_limits();
  l.min_nodes = 60;
  l.max_nodes = 64;
  l.max_values = 30;
  for (std::uint64_t seed : {7001u, 7002u, 7003u}) {
    auto inst = make(seed, l);
    ASSERT_LE(inst->d.node_count, 64);
    expect_reference_run(*inst, "64-node network");
  }
}

// ---- faults -------------------------------------------------------------------------------------

TEST_F(Stress, NodesThatThrowEndTheRunWithTheFirstErrorAndTheNextRunIsWhole) {
  Limits l = ci_limits();
  l.faulty_percent = 30;
  std::mt19937_64 rng(42);
  int tested = 0;
  for (std::uint64_t seed = 2000; seed < 2040 && tested < 12; ++seed) {
    auto inst = make(seed, l);
    auto& faulty = inst->h.faulty;
    if (faulty.empty())
      continue;
    ++tested;
    // Arm one or two nodes, each on a random firing of its own input.
    std::set<std::string> possible;
    std::vector<std::size_t> order(faulty.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t const arm = faulty.size() > 1 && rng() % 2 ? 2 : 1;
    for (std::size_t a = 0; a < arm; ++a) {
      auto& f = faulty[order[a]];
      f.def->armed = true;
      f.def->fault = static_cast<Fault>(rng() % static_cast<int>(Fault::kCount));
      f.def->fire_at = f.input_length == 0 ? 0 : rng() % f.input_length;
      if (f.def->fire_at < f.input_length)
        possible.insert(f.def->expected_error(f.name));
    }
    figures().faults.fetch_add(static_cast<long>(possible.size()));
    RunReport const r = run(*inst);
    if (possible.empty()) {
      // The chosen firings lie beyond the streams: nothing throws.
      EXPECT_FALSE(r.error) << r.what << ", " << summary(inst->d);
      expect_sinks(*inst, false, "faults out of reach");
    } else {
      EXPECT_TRUE(r.error) << "no error reached execute, " << summary(inst->d);
      EXPECT_EQ(possible.count(r.what), 1u)
          << "error \"" << r.what << "\" is none of the armed faults, " << summary(inst->d);
      expect_sinks(*inst, true, "run with faults");
    }
    for (auto& f : faulty)
      f.def->armed = false;
    expect_reference_run(*inst, "run after the faults");
  }
  EXPECT_GE(tested, 8) << "too few generated networks had a faulty node";
  EXPECT_GT(tokens_made(), 0) << "no owned pointer travelled through a faulty run";
}

TEST_F(Stress, StopAtRandomMomentsEndsTheRunAndTheNextRunIsWhole) {
  std::mt19937_64 rng(7);
  for (std::uint64_t seed = 3000; seed < 3016; ++seed) {
    auto inst = make(seed);
    RunOptions o;
    o.stop_after = microseconds(rng() % 20000);
    o.pause = microseconds(rng() % 2 ? 0 : 50);
    RunReport const r = run(*inst, o);
    EXPECT_FALSE(r.error) << "a stop is not an error: \"" << r.what << "\", " << summary(inst->d);
    expect_sinks(*inst, true, "stopped run");
    // A stop while no execution runs has no effect on the next one.
    inst->net->stop();
    expect_reference_run(*inst, "run after the stop");
  }
  EXPECT_GT(tokens_made(), 0) << "no owned pointer travelled through a stopped run";
}

TEST_F(Stress, SourceWhoseHostNeverClosesItEndsWithStop) {
  std::mt19937_64 rng(11);
  for (std::uint64_t seed = 4000; seed < 4008; ++seed) {
    auto inst = make(seed);
    std::vector<int> sources;
    for (std::size_t id = 0; id < inst->d.nodes.size(); ++id)
      if (inst->h.sources[id] != nullptr)
        sources.push_back(static_cast<int>(id));
    RunOptions o;
    o.open_source = sources[rng() % sources.size()];
    o.during = [&] {
      // Everything arrives although the open source never ends its stream; the run itself
      // cannot become idle while that source waits for its host, so only a stop ends it.
      EXPECT_TRUE(zelk_test::wait_until([&] { return all_delivered(*inst); }, kDeadline))
          << "values missing while the run goes on, " << summary(inst->d);
      figures().stops.fetch_add(1);
      inst->net->stop();
    };
    RunReport const r = run(*inst, o);
    EXPECT_FALSE(r.error) << r.what;
    expect_sinks(*inst, false, "run with an open source");
    expect_reference_run(*inst, "run after the open source");
  }
  EXPECT_GT(tokens_made(), 0) << "no owned pointer travelled through a run with an open source";
}

// A hand-made network: S1 feeds a sink and A; A waits for S2, which gets no value and is never
// closed, so S1 ends up blocked pushing into A's full lock-step input queue.
Description blocked_network() {
  Description d;
  d.seed = 5000;
  d.values_per_source = 10;
  d.feeders = 1;
  auto node = [&](Op op, std::vector<int> in, Disp disp) {
    Blueprint s;
    s.op = op;
    s.in = std::move(in);
    s.disp = disp;
    d.nodes.push_back(s);
  };
  node(Op::Source, {}, Disp::Repeat);                // 0: S1
  node(Op::Source, {}, Disp::TriggeredMultiShot);    // 1: S2
  node(Op::AddMod, {0, 1}, Disp::TriggeredOneShot);  // 2: A
  node(Op::Sink, {2}, Disp::Offline);                // 3
  node(Op::Sink, {0}, Disp::TriggeredMultiShot);     // 4
  d.source_values.resize(2);
  for (long i = 0; i < 10; ++i) {
    d.source_values[0].push_back(Value{Value::Number, 'i', i});
    d.source_values[1].push_back(Value{Value::Number, 'l', 19 - i});
  }
  d.node_count = 5;
  return d;
}

TEST_F(Stress, ProducerBlockedOnAFullLockStepQueueIsReleasedByStop) {
  figures().networks.fetch_add(1);
  auto inst = instantiate(blocked_network());
  zelk::dispatch::BaseDispatcher* s1 = inst->h.source_nodes[0]->get_dispatcher();
  RunOptions o;
  o.feed = false;
  o.during = [&] {
    // Only S1's values, and no end of stream from either source.
    for (Value const& v : inst->d.source_values[0])
      inst->h.sources[0]->push(to_data(v));
    // S1 blocks on A's input after its third value went to the other sink; that sink is never
    // held up, so it takes all three before the stop.
    EXPECT_TRUE(zelk_test::wait_until(
        [&] { return s1->watched_queue() != nullptr && inst->h.recorders[4]->received == 3; },
        kDeadline))
        << "S1 never blocked on A's full input queue";
    figures().stops.fetch_add(1);
    inst->net->stop();
  };
  RunReport const r = run(*inst, o);
  EXPECT_FALSE(r.error) << r.what;
  // A's input holds two values; the third one went to the sink before S1 blocked on A.
  EXPECT_EQ(inst->h.recorders[4]->got.size(), 3u);
  EXPECT_EQ(inst->h.recorders[3]->got.size(), 0u);
  EXPECT_EQ(s1->watched_queue(), nullptr);
  expect_sinks(*inst, true, "stopped while blocked");
  expect_reference_run(*inst, "run after the blocked stop");
}

// ---- SIGUSR1 ------------------------------------------------------------------------------------

std::atomic<long> host_handler_calls{0};

void host_handler(int) {
  host_handler_calls.fetch_add(1);
}

// Installs a host SIGUSR1 handler (which the library must chain to) and sends up to `limit`
// signals from a thread of its own, each to a different target in turn: the sending thread, the
// thread that made the storm, and the whole process (any thread, a dispatcher's included). It
// waits for every signal to reach the host handler before the next, so none is merged with
// another, and keeps its thread alive until `finish`, so the thread count of a run is steady.
class Sigusr1Storm {
 public:
  Sigusr1Storm(long limit, microseconds gap) {
    struct sigaction ours {};
    ours.sa_handler = host_handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    installed_ = sigaction(SIGUSR1, &ours, &saved_) == 0;
    host_handler_calls.store(0);
    pthread_t const target = pthread_self();
    thread_ = std::thread([this, limit, gap, target] {
      for (long i = 0; i < limit && !finishing(); ++i) {
        long const before = host_handler_calls.load();
        switch (i % 3) {
          case 0:
            raise(SIGUSR1);
            break;
          case 1:
            pthread_kill(target, SIGUSR1);
            break;
          default:
            kill(getpid(), SIGUSR1);
            break;
        }
        sent_.fetch_add(1);
        if (!zelk_test::wait_until([&] { return host_handler_calls.load() > before; },
                                   milliseconds(5000))) {
          lost_.store(true);
          break;
        }
        std::this_thread::sleep_for(gap);
      }
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return finish_; });
    });
  }
  Sigusr1Storm(Sigusr1Storm const&) = delete;
  Sigusr1Storm& operator=(Sigusr1Storm const&) = delete;
  ~Sigusr1Storm() { finish(); }

  bool installed() const { return installed_; }
  long sent() const { return sent_.load(); }
  bool lost() const { return lost_.load(); }

  // Stops sending, joins the thread and puts the host's previous disposition back. Returns the
  // handler that was in force before that (the one the storm installed, unless a run leaked its
  // own).
  void (*finish())(int) {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_);
        finish_ = true;
      }
      cv_.notify_all();
      thread_.join();
      figures().signals.fetch_add(sent_.load());
    }
    struct sigaction now {};
    if (installed_) {
      sigaction(SIGUSR1, &saved_, &now);
      installed_ = false;
      restored_handler_ = now.sa_handler;
    }
    return restored_handler_;
  }

 private:
  bool finishing() {
    std::lock_guard<std::mutex> lock(m_);
    return finish_;
  }

  struct sigaction saved_ {};
  bool installed_ = false;
  void (*restored_handler_)(int) = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool finish_ = false;
  std::atomic<long> sent_{0};
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

long count_dumps(std::string const& text) {
  long dumps = 0;
  for (std::size_t at = text.find("Scheduler["); at != std::string::npos;
       at = text.find("Scheduler[", at + 1)) {
    ++dumps;
    EXPECT_NE(text.find("]: dispatcher-count=", at), std::string::npos);
  }
  return dumps;
}

TEST_F(Stress, HundredsOfSigusr1DuringRunsDumpStatusAndDisturbNothing) {
  constexpr long kSignals = 300;
  long dumps = 0;
  long calls = 0;
  void (*restored)(int) = nullptr;
  std::unique_ptr<Sigusr1Storm> storm;
  {
    zelk_test::CaptureStream out(std::cout);
    storm = std::make_unique<Sigusr1Storm>(kSignals, microseconds(300));
    ASSERT_TRUE(storm->installed());
    RunOptions o;
    o.pause = microseconds(40);
    for (std::uint64_t seed = 6000; storm->sent() < kSignals && !storm->lost() && seed < 6100;
         ++seed) {
      auto inst = make(seed);
      expect_reference_run(*inst, "run under signals", o);
    }
    // Every execution put the host's handler back, and chained every signal to it.
    restored = storm->finish();
    calls = host_handler_calls.load();
    dumps = count_dumps(out.str());
  }
  figures().dumps.fetch_add(dumps);
  EXPECT_FALSE(storm->lost()) << "a signal did not reach the host's handler";
  EXPECT_EQ(calls, storm->sent());
  EXPECT_EQ(storm->sent(), kSignals);
  EXPECT_GT(dumps, 0) << "no status dump was written";
  EXPECT_EQ(restored, &host_handler);
}

// ---- soak ---------------------------------------------------------------------------------------

long soak_minutes() {
  char const* text = std::getenv("ZELK_SOAK_MINUTES");
  return text == nullptr ? 0 : std::atol(text);
}

// Throws away what is written to it and counts the status dumps in it.
class DumpCounter : public std::streambuf {
 public:
  long dumps() const { return dumps_; }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof())
      see(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i)
      see(s[i]);
    return n;
  }

 private:
  void see(char c) {
    static constexpr char kHeader[] = "Scheduler[";
    // 'S' occurs once in the header, so a mismatch restarts the match at this character.
    matched_ = c == kHeader[matched_] ? matched_ + 1 : (c == 'S' ? 1 : 0);
    if (matched_ == sizeof kHeader - 1) {
      ++dumps_;
      matched_ = 0;
    }
  }
  std::size_t matched_ = 0;
  long dumps_ = 0;
};

class Soak : public Stress {};

TEST_F(Soak, RandomNetworksAndFaults) {
  long const minutes = soak_minutes();
  if (minutes <= 0)
    GTEST_SKIP() << "set ZELK_SOAK_MINUTES to run the soak";
  char const* seed_text = std::getenv("ZELK_SOAK_SEED");
  std::uint64_t const first =
      seed_text != nullptr
          ? std::strtoull(seed_text, nullptr, 10)
          : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::printf("[ soak     ] %ld minute(s), first seed %llu\n", minutes,
              static_cast<unsigned long long>(first));
  auto const end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  std::mt19937_64 rng(first);
  Limits l;
  l.faulty_percent = 12;
  // Status dumps all along; they go nowhere but are counted.
  DumpCounter discard;
  std::streambuf* const old_out = std::cout.rdbuf(&discard);
  Sigusr1Storm storm(std::numeric_limits<long>::max(), milliseconds(2));
  for (std::uint64_t seed = first; std::chrono::steady_clock::now() < end && !HasFailure();
       ++seed) {
    auto inst = make(seed, l);
    switch (rng() % 4) {
      case 0: {
        RunOptions o;
        o.stop_after = microseconds(rng() % 30000);
        RunReport const r = run(*inst, o);
        EXPECT_FALSE(r.error) << r.what << ", " << summary(inst->d);
        expect_sinks(*inst, true, "soak: stopped run");
        break;
      }
      case 1: {
        std::set<std::string> possible;
        for (auto& f : inst->h.faulty) {
          if (rng() % 2 == 0 || f.input_length == 0)
            continue;
          f.def->armed = true;
          f.def->fault = static_cast<Fault>(rng() % static_cast<int>(Fault::kCount));
          f.def->fire_at = rng() % f.input_length;
          possible.insert(f.def->expected_error(f.name));
        }
        figures().faults.fetch_add(static_cast<long>(possible.size()));
        RunReport const r = run(*inst);
        EXPECT_EQ(r.error, !possible.empty()) << r.what << ", " << summary(inst->d);
        if (r.error) {
          EXPECT_EQ(possible.count(r.what), 1u) << r.what << ", " << summary(inst->d);
        }
        expect_sinks(*inst, r.error, "soak: run with faults");
        for (auto& f : inst->h.faulty)
          f.def->armed = false;
        break;
      }
      default:
        break;
    }
    expect_reference_run(*inst, "soak: reference run");
    if (HasFailure())
      std::printf("[ soak     ] failure at seed %llu\n", static_cast<unsigned long long>(seed));
  }
  void (*const restored)(int) = storm.finish();
  std::cout.rdbuf(old_out);
  figures().dumps.fetch_add(discard.dumps());
  EXPECT_FALSE(storm.lost()) << "a signal did not reach the host's handler";
  EXPECT_EQ(host_handler_calls.load(), storm.sent());
  EXPECT_EQ(restored, &host_handler);
  Figures const& f = figures();
  std::printf("[ soak     ] networks run: %ld, values moved: %ld, mismatches: %ld\n",
              f.networks.load(), f.values.load(), f.mismatches.load());
}

}  // namespace

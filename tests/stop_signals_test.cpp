// `StopOnSignals`: SIGINT and SIGTERM stop a running network through its own thread, a second
// signal while the stop is under way falls back to the previous disposition, and the previous
// dispositions come back when the guard ends.
#include <zelk/stop-signals.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using nodes_test::FunctionNet;
using zelk::Network;
using zelk::StopOnSignals;
using zelk::node::PublishData;
namespace dispatch = zelk::dispatch;

constexpr auto kDeadline = 20s;

std::atomic<int> host_calls{0};
std::atomic<int> host_signal{0};

void host_handler(int signum) {
  ++host_calls;
  host_signal = signum;
}

void set_disposition(int signum, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

void (*disposition(int signum))(int) {
  struct sigaction now;
  sigaction(signum, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) != 0 ? nullptr : now.sa_handler;
}

// A network that runs until it is stopped: a PublishData nobody closes.
struct Endless {
  Endless()
      : network(new FunctionNet([](Network& n) {
                  n.create_node(new PublishData, new dispatch::Repeat, "pub");
                }),
                "endless") {
    network.set_status_signal(false);
  }
  Network network;
};

// The host's handler on SIGINT and SIGTERM before each test, so a signal that escapes the guard
// never ends the test process; the defaults again after it.
class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    host_calls = 0;
    host_signal = 0;
    set_disposition(SIGINT, host_handler);
    set_disposition(SIGTERM, host_handler);
  }
  void TearDown() override {
    set_disposition(SIGINT, SIG_DFL);
    set_disposition(SIGTERM, SIG_DFL);
  }
};

TEST_F(StopSignals, SigintStopsARunThatWouldNotEndOtherwise) {
  Endless endless;
  std::atomic<int> noticed{0};
  endless.network.start();
  {
    StopOnSignals guard(endless.network, {SIGINT, SIGTERM}, [&](int signum) { noticed = signum; });
    EXPECT_NE(disposition(SIGINT), host_handler);
    EXPECT_FALSE(endless.network.wait_for(1ms)) << "the run ended by itself";
    raise(SIGINT);
    EXPECT_TRUE(endless.network.wait_for(kDeadline)) << "SIGINT did not stop the run";
    // Counted once the stop has been asked for: the run may end first.
    EXPECT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == 1; }));
    EXPECT_EQ(noticed.load(), SIGINT);
    EXPECT_EQ(host_calls.load(), 0) << "the signal reached the previous handler";
  }
  EXPECT_EQ(disposition(SIGINT), host_handler) << "the previous disposition did not come back";
  EXPECT_EQ(disposition(SIGTERM), host_handler);
}

TEST_F(StopSignals, SigtermStopsToo) {
  Endless endless;
  StopOnSignals guard(endless.network);
  endless.network.start();
  raise(SIGTERM);
  EXPECT_TRUE(endless.network.wait_for(kDeadline)) << "SIGTERM did not stop the run";
  // Counted once the stop has been asked for: the run may end first.
  EXPECT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == 1; }));
  EXPECT_EQ(host_calls.load(), 0);
}

TEST_F(StopSignals, ASecondSignalWhileTheStopIsUnderWayFallsBackToThePreviousDisposition) {
  Endless endless;
  StopOnSignals guard(endless.network);
  endless.network.start();
  raise(SIGINT);
  // The run stays under way until it is wound down here, so the stop is still in progress.
  ASSERT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == 1; }));
  raise(SIGINT);
  EXPECT_EQ(host_calls.load(), 1) << "the second signal did not reach the previous handler";
  EXPECT_EQ(host_signal.load(), SIGINT);
  raise(SIGTERM);
  EXPECT_EQ(host_calls.load(), 2);
  EXPECT_EQ(host_signal.load(), SIGTERM);
  EXPECT_NE(disposition(SIGINT), host_handler) << "the guard stays installed";
  EXPECT_TRUE(endless.network.wait_for(kDeadline));
  EXPECT_EQ(guard.signals_taken(), 1);
  // The next run is guarded again from its start.
  endless.network.start();
  raise(SIGINT);
  EXPECT_TRUE(endless.network.wait_for(kDeadline));
  // Counted once the stop has been asked for: the run may end first.
  EXPECT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == 2; }));
  EXPECT_EQ(host_calls.load(), 2);
}

TEST_F(StopSignals, AStopOfTheHostCountsAsAStopUnderWay) {
  Endless endless;
  StopOnSignals guard(endless.network);
  endless.network.start();
  endless.network.stop();
  raise(SIGTERM);
  EXPECT_EQ(host_calls.load(), 1);
  EXPECT_EQ(guard.signals_taken(), 0);
  EXPECT_TRUE(endless.network.wait_for(kDeadline));
}

// With the default disposition before the guard, a second Ctrl-C while the run is being stopped
// ends the process as Ctrl-C ends any program.
TEST(StopSignalsDeath, ASecondSigintWhileStoppingTakesTheDefaultAction) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        set_disposition(SIGINT, SIG_DFL);
        Endless endless;
        StopOnSignals guard(endless.network);
        endless.network.start();
        raise(SIGINT);
        if (!zelk_test::wait_until([&] { return guard.signals_taken() == 1; }))
          std::_Exit(3);
        raise(SIGINT);
        std::_Exit(4);  // not reached: the second signal ends the process
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(StopSignals, OnceTheRunIsWoundDownTheNextSignalStopsAgain) {
  Endless endless;
  StopOnSignals guard(endless.network);
  for (int run = 1; run <= 3; ++run) {
    endless.network.start();
    raise(SIGTERM);
    ASSERT_TRUE(endless.network.wait_for(kDeadline)) << "run " << run;
    // The guard's thread notices the end of the stop on its own.
    ASSERT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == run; }));
  }
  EXPECT_EQ(host_calls.load(), 0);
}

TEST_F(StopSignals, ASignalWhileNothingRunsDoesNothing) {
  Endless endless;
  StopOnSignals guard(endless.network);
  raise(SIGINT);
  ASSERT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == 1; }));
  // Not a stop under way: the next signal is taken again, and no later run is cancelled.
  raise(SIGINT);
  ASSERT_TRUE(zelk_test::wait_until([&] { return guard.signals_taken() == 2; }));
  EXPECT_EQ(host_calls.load(), 0);
  endless.network.start();
  EXPECT_FALSE(endless.network.wait_for(5ms)) << "an earlier signal cancelled the run";
  endless.network.stop();
  EXPECT_TRUE(endless.network.wait_for(kDeadline));
}

TEST_F(StopSignals, ADispositionTheHostSetsMeanwhileStays) {
  Endless endless;
  {
    StopOnSignals guard(endless.network);
    set_disposition(SIGTERM, SIG_IGN);
  }
  EXPECT_EQ(disposition(SIGTERM), SIG_IGN);
  EXPECT_EQ(disposition(SIGINT), host_handler);
}

TEST_F(StopSignals, OneGuardAtATimeAndOnlySignalsThatCanBeCaught) {
  Endless endless;
  {
    StopOnSignals guard(endless.network);
    EXPECT_THROW(StopOnSignals(endless.network), zelk::RuntimeError);
  }
  EXPECT_THROW(StopOnSignals(endless.network, {SIGKILL}), zelk::RuntimeError);
  EXPECT_THROW(StopOnSignals(endless.network, {0}), zelk::RuntimeError);
  // A refused guard leaves nothing behind: the next one works.
  StopOnSignals guard(endless.network, {SIGUSR2});
  endless.network.start();
  raise(SIGUSR2);
  EXPECT_TRUE(endless.network.wait_for(kDeadline));
}

// Records which of the host's signals its thread blocks. Without terminals; meant for a `OneShot`.
class MaskProbe : public zelk::NodeDef {
 public:
  explicit MaskProbe(std::vector<int>& blocked) : NodeDef("MaskProbe"), blocked_(blocked) {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int const signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE})
      if (sigismember(&mask, signum) == 1)
        blocked_.push_back(signum);
    return true;
  }
  void reset() override {}

 private:
  std::vector<int>& blocked_;
};

// A signal sent to the process lands on a thread that does not block it. The nodes' threads
// block the host's signals, so it reaches the host thread waiting for the run, never a node's
// thread parked in a wait the signal cannot end; a fault-like signal stays the thread's own.
TEST_F(StopSignals, TheNodesThreadsLeaveTheHostsSignalsToTheHost) {
  std::vector<int> blocked;
  Network probed(new FunctionNet([&](Network& n) {
                   n.create_node(new MaskProbe(blocked), new dispatch::OneShot, "probe");
                 }),
                 "probed");
  probed.set_status_signal(false);
  probed.execute();
  EXPECT_EQ(blocked, (std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}));
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGINT), 0) << "the host thread's mask was left changed";

  Endless endless;
  StopOnSignals guard(endless.network);
  endless.network.start();
  kill(getpid(), SIGINT);
  EXPECT_TRUE(endless.network.wait_for(kDeadline)) << "a SIGINT sent to the process was lost";
  EXPECT_EQ(host_calls.load(), 0);
}

}  // namespace

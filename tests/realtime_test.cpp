// Real-time scheduling per dispatcher: the priority and CPU set a host asks for are applied to
// the loop's thread as it starts, a refusal lets the run go on with one warning per dispatcher,
// and the status dump shows both.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"

namespace {

using nodes_test::FunctionNet;

// What the loop's thread runs with, as its one step sees it.
struct Seen {
  int policy = -1;
  int priority = -1;
  std::vector<int> cpus;
};

class Probe : public zelk::NodeDef {
 public:
  explicit Probe(Seen& seen) : NodeDef("Probe"), seen_(seen) {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    sched_param param{};
    (void)pthread_getschedparam(pthread_self(), &seen_.policy, &param);
    seen_.priority = param.sched_priority;
    cpu_set_t set;
    CPU_ZERO(&set);
    seen_.cpus.clear();
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
          seen_.cpus.push_back(cpu);
      }
    }
    return true;
  }

 private:
  Seen& seen_;
};

// One probe on a `OneShot` dispatcher named "probe", configured by `configure` before the run.
struct ProbeNet {
  Seen seen;
  zelk::dispatch::BaseDispatcher* dispatcher = nullptr;
  zelk::Network network{new FunctionNet([this](zelk::Network& n) {
                          dispatcher = new zelk::dispatch::OneShot("probe");
                          n.create_node(new Probe(seen), dispatcher, "probe");
                        }),
                        "net"};
};

// Collects the library's warnings while it lives.
class Warnings {
 public:
  Warnings() {
    previous_ = zelk::set_log_handler([this](zelk::LogLevel level, std::string const& message) {
      if (level == zelk::LogLevel::Warning) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message);
      }
    });
  }
  ~Warnings() { zelk::set_log_handler(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  zelk::LogHandler previous_;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// Whether this process may make a thread SCHED_FIFO at `priority` (tried on a thread of its own).
bool real_time_allowed(int priority) {
  int result = -1;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = priority;
    result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  });
  probe.join();
  return result == 0;
}

std::vector<int> process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set))
        cpus.push_back(cpu);
    }
  }
  return cpus;
}

std::string dump(zelk::dispatch::BaseDispatcher const& dispatcher) {
  std::ostringstream text;
  dispatcher.dump_status(text);
  return text.str();
}

TEST(RealTimeScheduling, ThePriorityAndCpuSetApplyToTheLoopsThreadWhenPermitted) {
  if (!real_time_allowed(10))
    GTEST_SKIP() << "this process may not use real-time priorities (the refusal is tested below)";
  std::vector<int> const cpus = process_cpus();
  ASSERT_FALSE(cpus.empty());
  ProbeNet net;
  net.dispatcher->set_priority(10);
  net.dispatcher->set_cpu_affinity({cpus.back()});
  Warnings warnings;
  net.network.execute();
  EXPECT_EQ(net.seen.policy, SCHED_FIFO);
  EXPECT_EQ(net.seen.priority, 10);
  EXPECT_EQ(net.seen.cpus, std::vector<int>{cpus.back()});
  EXPECT_TRUE(warnings.lines().empty());
  std::string const text = dump(*net.dispatcher);
  EXPECT_NE(text.find("), priority=fifo 10, cpus=" + std::to_string(cpus.back()) + ", nodes=["),
            std::string::npos)
      << text;
}

// Without the right to real-time scheduling (a child process that gives up root and its
// real-time limit), the run goes on at normal priority; the warning names the dispatcher and
// comes once, not once per run.
TEST(RealTimeScheduling, ARefusedPriorityRunsAtNormalPriorityAndWarnsOnce) {
  pid_t const child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Exit codes: 0 passed; 10 and up, the check that failed.
    if (getuid() == 0 && setuid(65534) != 0)
      _exit(10);
    rlimit const none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0)
      _exit(11);
    ProbeNet net;
    net.dispatcher->set_priority(20);
    Warnings warnings;
    for (int run = 0; run < 2; ++run) {
      net.network.execute();
      if (net.seen.policy != SCHED_OTHER)
        _exit(12);
    }
    std::vector<std::string> const lines = warnings.lines();
    if (lines.size() != 1 || lines[0].find("dispatcher probe: real-time priority 20 refused") != 0)
      _exit(13);
    if (dump(*net.dispatcher).find("), priority=fifo 20 refused, nodes=[") == std::string::npos)
      _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: setrlimit, 12: not normal priority, "
                                       "13: not one warning naming the dispatcher, 14: status dump";
}

// A CPU set none of whose CPUs the process may use leaves the thread on the process's CPUs.
TEST(RealTimeScheduling, ARefusedCpuSetRunsUnpinnedAndWarnsOnce) {
  std::vector<int> const cpus = process_cpus();
  ASSERT_FALSE(cpus.empty());
  int unavailable = CPU_SETSIZE - 1;
  while (unavailable >= 0 && std::find(cpus.begin(), cpus.end(), unavailable) != cpus.end())
    --unavailable;
  ASSERT_GE(unavailable, 0);
  ProbeNet net;
  net.dispatcher->set_cpu_affinity({unavailable});
  Warnings warnings;
  net.network.execute();
  net.network.execute();
  EXPECT_EQ(net.seen.cpus, cpus);
  std::vector<std::string> const lines = warnings.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("dispatcher probe: CPU affinity refused"), 0u) << lines[0];
  EXPECT_NE(dump(*net.dispatcher).find(", cpus=" + std::to_string(unavailable) + " refused, "),
            std::string::npos);
}

TEST(RealTimeScheduling, SettingsOutsideThePlatformsRangeThrowAtOnce) {
  zelk::dispatch::OneShot dispatcher("d");
  int const highest = sched_get_priority_max(SCHED_FIFO);
  struct Case {
    int priority;
    std::vector<int> cpus;
    std::string message;
  };
  std::vector<Case> const cases = {
      {-1, {}, "dispatcher d: priority -1 is outside 0 (normal) to " + std::to_string(highest)},
      {highest + 1,
       {},
       "dispatcher d: priority " + std::to_string(highest + 1) + " is outside 0 (normal) to " +
           std::to_string(highest)},
      {0, {0, -2}, "dispatcher d: CPU -2 is outside 0 to " + std::to_string(CPU_SETSIZE - 1)},
      {0,
       {CPU_SETSIZE},
       "dispatcher d: CPU " + std::to_string(CPU_SETSIZE) + " is outside 0 to " +
           std::to_string(CPU_SETSIZE - 1)},
  };
  for (Case const& c : cases) {
    try {
      if (c.cpus.empty())
        dispatcher.set_priority(c.priority);
      else
        dispatcher.set_cpu_affinity(c.cpus);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (zelk::RuntimeError const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Nothing was changed by the refused calls; a CPU set is kept sorted and without repeats.
  EXPECT_EQ(dispatcher.priority(), 0);
  EXPECT_TRUE(dispatcher.cpu_affinity().empty());
  dispatcher.set_cpu_affinity({3, 1, 3});
  EXPECT_EQ(dispatcher.cpu_affinity(), (std::vector<int>{1, 3}));
}

}  // namespace

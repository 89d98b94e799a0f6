// The status pipe between the SIGUSR1 handler and the status watcher: an execution that cannot
// create it fails, and the next execution tries again. Its own executable, so that no earlier
// execution in the process has created the pipe already.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <zelk/dispatch.h>
#include <zelk/nodedef.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Counts its firings; without terminals, meant for a `OneShot`.
class Once : public zelk::NodeDef {
 public:
  Once() : NodeDef("Once") {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    ++fired;
    return true;
  }
  void reset() override {}
  // Atomic: incremented on the node's dispatcher thread, read by the test thread.
  std::atomic<int> fired{0};
};

// Holds every free descriptor under a lowered soft limit, so that the next descriptor the
// process asks for fails with EMFILE; gives them back and restores the limit when destroyed.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int const first = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (first < 0)
      return;
    held_.push_back(first);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(first) + 64);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // Bounded, so that a limit that could not be lowered cannot make this loop run away.
    for (int i = 0; i < 100000; ++i) {
      int const fd = fcntl(first, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  FullDescriptorTable(FullDescriptorTable const&) = delete;
  FullDescriptorTable& operator=(FullDescriptorTable const&) = delete;
  ~FullDescriptorTable() {
    for (int const fd : held_)
      close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Whether a new descriptor fails with EMFILE.
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool full_ = false;
};

// Executes on a helper thread: "" on success, the error text, or "timeout" when the execution
// had not returned by the deadline (it is then stopped).
std::string execute_within(zelk::Network& network) {
  zelk_test::RunOutcome const outcome =
      zelk_test::run_with_deadline([&] { network.execute(); }, [&] { network.stop(); }, 20s);
  return outcome.in_time ? outcome.error : "timeout";
}

TEST(StatusPipe, ExecutionAfterAFailedPipeCreatesItAndRuns) {
  Once* once = nullptr;
  zelk::Network network(
      new zelk_test::Built([&](zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) {
        once = new Once;
        net.create_node(once, new zelk::dispatch::OneShot("once"), "once");
      }),
      "net");
  // UBSan's type checks probe memory through a pipe of their own the first time they meet a
  // type, and a full table makes that probe fail. So the idle network is wound down once before
  // (the failing execution's wind-down then meets known types), and the error is read only once
  // the descriptors are back.
  network.finalize();
  std::exception_ptr failure;
  {
    FullDescriptorTable table;
    ASSERT_TRUE(table.full()) << "could not fill the descriptor table";
    // On the test thread: the execution fails before any thread of the network starts.
    try {
      network.execute();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  EXPECT_EQ(zelk_test::text_of_error([&] {
              if (failure)
                std::rethrow_exception(failure);
            }),
            "Network::execute: cannot create the status pipe");
  EXPECT_EQ(once->fired.load(), 0);
  EXPECT_EQ(execute_within(network), "") << "the pipe is created on the next execution";
  EXPECT_EQ(once->fired.load(), 1);
  EXPECT_EQ(execute_within(network), "");
  EXPECT_EQ(once->fired.load(), 2);
}

}  // namespace

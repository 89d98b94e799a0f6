// The logger: its default texts on standard error, a host's handler in their place, the handler
// that a replacement returns, and handlers swapped while other threads log.
#include <zelk/logger.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using zelk::Logger;
using zelk::LogHandler;
using zelk::LogLevel;

struct Line {
  LogLevel level;
  std::string message;
  bool operator==(Line const& other) const {
    return level == other.level && message == other.message;
  }
};

// Collects the lines handed to its handler; any thread.
class Recorder {
 public:
  LogHandler handler() {
    return [this](LogLevel level, std::string const& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Line{level, message});
    };
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Restores the handler that was installed when it was made.
class RestoreHandler {
 public:
  RestoreHandler() : previous_(zelk::set_log_handler(LogHandler())) {}
  RestoreHandler(RestoreHandler const&) = delete;
  RestoreHandler& operator=(RestoreHandler const&) = delete;
  ~RestoreHandler() { zelk::set_log_handler(std::move(previous_)); }

 private:
  LogHandler previous_;
};

TEST(Logger, WritesInfoAndWarningLinesToStandardErrorWithoutAHandler) {
  RestoreHandler restore;
  testing::internal::CaptureStderr();
  Logger logger;
  logger.info("hello");
  logger.warning("the disk is full");
  logger.info("");
  logger.warning("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hello\nzelk: warning: the disk is full\n\nzelk: warning: \n");
}

TEST(Logger, HandsEveryLineToTheInstalledHandlerInsteadOfStandardError) {
  RestoreHandler restore;
  Recorder recorder;
  zelk::set_log_handler(recorder.handler());
  testing::internal::CaptureStderr();
  Logger().info("hello");
  Logger().warning("the disk is full");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(recorder.lines(), (std::vector<Line>{{LogLevel::Info, "hello"},
                                                 {LogLevel::Warning, "the disk is full"}}));
}

TEST(Logger, AReplacementReturnsThePreviousHandlerAndAnEmptyOneRestoresStandardError) {
  RestoreHandler restore;
  Recorder first;
  Recorder second;
  EXPECT_FALSE(zelk::set_log_handler(first.handler()));
  LogHandler const returned_first = zelk::set_log_handler(second.handler());
  ASSERT_TRUE(returned_first);
  Logger().info("to the second");
  LogHandler const returned_second = zelk::set_log_handler(LogHandler());
  ASSERT_TRUE(returned_second);

  // What came back is the handler that was replaced: calling it records with its recorder.
  returned_first(LogLevel::Info, "through the first");
  returned_second(LogLevel::Warning, "through the second");
  EXPECT_EQ(first.lines(), (std::vector<Line>{{LogLevel::Info, "through the first"}}));
  EXPECT_EQ(second.lines(), (std::vector<Line>{{LogLevel::Info, "to the second"},
                                               {LogLevel::Warning, "through the second"}}));

  testing::internal::CaptureStderr();
  Logger().warning("back on standard error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk: warning: back on standard error\n");
  EXPECT_FALSE(zelk::set_log_handler(LogHandler()));
}

// A handler that blocks in its call does not hold up the installation of another, and it stays
// alive until its call returns although it was replaced (and its returned copy dropped) meanwhile.
TEST(Logger, AHandlerReplacedDuringItsCallStaysAliveUntilTheCallReturns) {
  RestoreHandler restore;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Held by the handler alone: it expires when the handler is destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> const watch = alive;
  zelk::set_log_handler([&, alive](LogLevel, std::string const&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  alive.reset();
  auto const release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  };

  std::thread logging([] { Logger().info("slow"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  // The blocked call holds the handler; the installation must not wait for it (if it did, the
  // deadline releases the call and the test fails instead of hanging).
  Recorder next;
  zelk_test::RunOutcome const install = zelk_test::run_with_deadline(
      [&] { (void)zelk::set_log_handler(next.handler()); }, release, std::chrono::seconds(10));
  EXPECT_TRUE(install.in_time);
  EXPECT_FALSE(watch.expired()) << "the replaced handler is destroyed during its call";
  release();
  logging.join();
  EXPECT_TRUE(watch.expired()) << "the replaced handler outlives its last call";

  Logger().info("next");
  EXPECT_EQ(next.lines(), (std::vector<Line>{{LogLevel::Info, "next"}}));
}

// Several threads log while another swaps two handlers again and again: every line reaches
// exactly one of them, none is lost, and (under ThreadSanitizer) nothing races.
TEST(Logger, ThreadsLogWhileAnotherThreadSwapsHandlers) {
  RestoreHandler restore;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  constexpr int kSwaps = 2000;
  std::atomic<int> to_a{0};
  std::atomic<int> to_b{0};
  LogHandler const a = [&](LogLevel, std::string const&) { to_a.fetch_add(1); };
  LogHandler const b = [&](LogLevel, std::string const&) { to_b.fetch_add(1); };
  zelk::set_log_handler(a);

  // Every thread starts its work once all of them are there, so the work overlaps.
  std::atomic<int> arrived{0};
  auto const start_together = [&] {
    arrived.fetch_add(1);
    while (arrived.load() < kThreads + 1)
      std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start_together();
      Logger logger;
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          logger.info("thread " + std::to_string(t));
        else
          logger.warning("thread " + std::to_string(t));
      }
    });
  }
  std::thread swapper([&] {
    start_together();
    for (int i = 0; i < kSwaps; ++i)
      (void)zelk::set_log_handler(i % 2 == 0 ? b : a);
  });
  for (std::thread& thread : threads)
    thread.join();
  swapper.join();

  EXPECT_EQ(to_a.load() + to_b.load(), kThreads * kLines);
}

}  // namespace

// Helpers shared by the zelk tests: deadline waits, deadline runs on a helper thread, lifetime
// counters, stream capture and the text form of values.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

namespace zelk_test {

// Waits until `done()` holds or `timeout` passes; returns whether it held. The wait yields in
// short naps rather than sleeping a fixed time, so a fast outcome returns at once and a lost
// outcome fails at the deadline instead of hanging the suite.
inline bool wait_until(std::function<bool()> const& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Outcome of an action run against a deadline: whether it returned in time, and the text of the
// error it threw ("" when it returned normally).
struct RunOutcome {
  bool in_time;
  std::string error;
};

// Runs an action on its own thread from construction on. `finish` waits for it with a deadline;
// an action still running then is ended by `on_timeout` (which must make it return) before the
// thread is joined, so a lost outcome fails the test instead of hanging the suite.
class DeadlineRun {
 public:
  explicit DeadlineRun(std::function<void()> action)
      : result_(outcome_.get_future()), thread_([this, action = std::move(action)] {
          try {
            action();
            outcome_.set_value("");
          } catch (std::exception const& e) {
            outcome_.set_value(e.what());
          }
        }) {}
  DeadlineRun(DeadlineRun const&) = delete;
  DeadlineRun& operator=(DeadlineRun const&) = delete;
  ~DeadlineRun() {
    if (thread_.joinable())
      thread_.join();
  }

  // Call once.
  RunOutcome finish(std::chrono::milliseconds deadline, std::function<void()> const& on_timeout) {
    bool const in_time = result_.wait_for(deadline) == std::future_status::ready;
    if (!in_time)
      on_timeout();
    thread_.join();
    return RunOutcome{in_time, result_.get()};
  }

 private:
  std::promise<std::string> outcome_;
  std::future<std::string> result_;
  std::thread thread_;
};

// Runs `action` on a helper thread and waits up to `deadline` for it; see `DeadlineRun`.
inline RunOutcome run_with_deadline(std::function<void()> action,
                                    std::function<void()> const& on_timeout,
                                    std::chrono::milliseconds deadline) {
  return DeadlineRun(std::move(action)).finish(deadline, on_timeout);
}

// Calls `action` on `network` (`execute_finish`, or a wait of its scheduler) with a deadline; a
// network that does not get there in time is stopped, so the call returns and the test fails.
template <typename Net, typename Action>
RunOutcome within_deadline(Net& network, Action&& action,
                           std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  return run_with_deadline(
      std::forward<Action>(action), [&network] { network.stop(); }, deadline);
}

// Counts live instances, so a test can show that every copy is destroyed exactly once.
struct LifeCounter {
  static std::atomic<int>& live() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& destroyed() {
    static std::atomic<int> n{0};
    return n;
  }
  LifeCounter() { ++live(); }
  LifeCounter(LifeCounter const&) { ++live(); }
  ~LifeCounter() {
    --live();
    ++destroyed();
  }
};

// Redirects a standard stream into a string for the lifetime of the object.
class CaptureStream {
 public:
  explicit CaptureStream(std::ostream& stream)
      : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
  ~CaptureStream() { stream_.rdbuf(old_); }
  std::string str() const { return buffer_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// What `os << value` writes.
template <typename T>
std::string text_of(T const& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The text form of an address, as identifiers and dumps print it.
inline std::string address_of(void const* p) {
  return text_of(p);
}

}  // namespace zelk_test

// What the programs that take `--serve` share (zelk-launch, the sound-event demo): the form of
// `[ADDR:]PORT`, where a studio listens, and the wait of the host thread between two runs.
// Header-only.
#pragma once

#include <arpa/inet.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace zelk_tools {

// "PORT", "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with a numeric IPv6 one;
// PORT 0 (any free port) to 65535. Names are not looked up: a name could stand for an address the
// user did not mean to expose. False, and nothing written, for any other form.
inline bool parse_serve_address(std::string const& text, std::string& address, int& port) {
  std::string host = "127.0.0.1";
  std::string digits = text;
  std::size_t const colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    digits = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      in6_addr v6;
      if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    } else {
      in_addr v4;
      if (inet_pton(AF_INET, host.c_str(), &v4) != 1)
        return false;
    }
  }
  // At most five digits, so that the number cannot overflow before it is compared.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int const number = std::stoi(digits);
  if (number > 65535)
    return false;
  address = host;
  port = number;
  return true;
}

// The words of the refusal, after the program's name and the option.
inline char const* serve_address_form() {
  return "takes [ADDR:]PORT: a port from 0 (any free one) to 65535, after a numeric IPv4 address "
         "and a colon or a bracketed IPv6 one ([::1]:8765)";
}

// Between two runs the host thread waits here for the page's Start (`ask_start`, from the
// studio's `on_start` on its server thread) or for the end of the program (`quit`, from a signal
// guard's thread), whichever comes first.
class RunRequests {
 public:
  void ask_start() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_ = true;
    }
    changed_.notify_one();
  }
  void quit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_one();
  }
  // Before a run starts: a Start asked for earlier is answered by this run.
  void starting() {
    std::lock_guard<std::mutex> lock(mutex_);
    start_ = false;
  }
  // True when a run is to start, false when the program is to end.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return start_ || quit_; });
    return !quit_;
  }

 private:
  std::mutex mutex_;  // guards start_ and quit_
  std::condition_variable changed_;
  bool start_ = false;
  bool quit_ = false;
};

}  // namespace zelk_tools

// What the multi-process DDS tests and their peer program share: waiting for a remote reader to
// be discovered, and (for the tests) running the peer as a child process whose output is read
// line by line against deadlines.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <dds/dds.h>

#include "dds_support.h"

namespace dds_test {

// Value `i` of the values a peer publishes as `type` (one of Int64, Float64, String,
// Float32MultiArray of std_msgs; Int64 for any other). A Float32MultiArray holds `floats` values,
// i, i + 0.5, -i, then zeros.
inline zelk::data peer_value(std::string const& type, long i, std::size_t floats = 3) {
  if (type == "std_msgs/msg/Float64")
    return zelk::data(static_cast<double>(i) * 0.5);
  if (type == "std_msgs/msg/String")
    return zelk::data("value " + std::to_string(i));
  if (type == "std_msgs/msg/Float32MultiArray") {
    std::vector<float> values{static_cast<float>(i), static_cast<float>(i) + 0.5f,
                              -static_cast<float>(i)};
    values.resize(floats < 3 ? 3 : floats, 0.0f);
    return zelk::data(values);
  }
  return zelk::data(i);
}

// Waits until a reader of the DDS topic `dds_topic` ("rt/...") is discovered in `domain`, up to
// `timeout`; returns whether one was. Reads the built-in subscription topic through a
// participant of its own, on a waitset with the time left as its timeout.
inline bool await_reader(int domain, std::string const& dds_topic,
                         std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  dds_entity_t const participant = dds_create_participant(domain, nullptr, nullptr);
  if (participant < 0)
    return false;
  dds_entity_t const reader =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  dds_entity_t const waitset = dds_create_waitset(participant);
  dds_entity_t const readable = dds_create_readcondition(reader, DDS_ANY_STATE);
  bool found = false;
  if (reader > 0 && waitset > 0 && readable > 0 &&
      dds_waitset_attach(waitset, readable, 0) == DDS_RETCODE_OK) {
    while (!found) {
      void* samples[8] = {};
      dds_sample_info_t infos[8];
      dds_return_t const n = dds_take(reader, samples, infos, 8, 8);
      for (dds_return_t i = 0; i < n; ++i) {
        auto const* endpoint = static_cast<dds_builtintopic_endpoint_t const*>(samples[i]);
        if (infos[i].valid_data && endpoint->topic_name != nullptr &&
            dds_topic == endpoint->topic_name)
          found = true;
      }
      if (n > 0)
        dds_return_loan(reader, samples, n);
      auto const left = deadline - std::chrono::steady_clock::now();
      if (found || left <= std::chrono::nanoseconds(0))
        break;
      dds_waitset_wait(waitset, nullptr, 0,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
  }
  dds_delete(participant);
  return found;
}

// The peer program as a child process: its stdin is a pipe the test holds, its stdout and
// stderr go to one pipe the test reads. A child still running when the object goes is killed.
class Peer {
 public:
  // Starts `program` with `args`; the environment (CYCLONEDDS_URI, ZELK_DDS_DOMAIN) is the
  // test's own.
  Peer(std::string const& program, std::vector<std::string> const& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipe(in) != 0 || pipe(out) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  Peer(Peer const&) = delete;
  Peer& operator=(Peer const&) = delete;
  ~Peer() {
    kill_now();
    close_stdin();
    if (stdout_ >= 0)
      close(stdout_);
  }

  bool started() const { return pid_ > 0; }

  // The next line of output (without its newline), waiting up to the deadline; false when the
  // output ended or the deadline passed first.
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      std::size_t const end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      if (eof_ || !wait_readable(deadline))
        return false;
      char chunk[4096];
      ssize_t const n = read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
      output_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads the rest of the output until it ends, then reaps the child; its exit status (the
  // signal number plus 128 when a signal ended it), or -1 when the deadline passed first, after
  // which the child is killed.
  int finish(std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (read_line(line, deadline)) {
      lines_.push_back(line);
    }
    if (!eof_) {
      kill_now();
      return -1;
    }
    return reap();
  }

  // The lines `finish` read.
  std::vector<std::string> const& rest() const { return lines_; }
  // Everything the child wrote so far, for messages.
  std::string const& output() const { return output_; }

  // Closes the child's stdin: a peer told to hold its stream ends it then.
  void close_stdin() {
    if (stdin_ >= 0)
      close(stdin_);
    stdin_ = -1;
  }

  void signal(int number) {
    if (pid_ > 0 && !reaped_)
      ::kill(pid_, number);
  }

  // SIGKILL, and reaps the child.
  void kill_now() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd fd{stdout_, POLLIN, 0};
      int const rc = poll(&fd, 1, static_cast<int>(left.count()));
      if (rc > 0)
        return true;
      if (rc < 0 && errno != EINTR)
        return false;
    }
  }

  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status))
      return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  bool eof_ = false;
  std::string buffer_;
  std::string output_;
  std::vector<std::string> lines_;
};

}  // namespace dds_test

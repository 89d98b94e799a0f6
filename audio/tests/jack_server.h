// A JACK server of a test's own: jackd with the dummy driver (16 kHz, 160-sample periods) under a
// server name unique to the test process, started by the constructor and stopped by the
// destructor. The name goes into JACK_DEFAULT_SERVER, which every client of the process then
// talks to; clients never start a server themselves (the nodes open theirs with
// JackNoStartServer).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <jack/jack.h>

extern char** environ;

namespace zelk_test {

// The JACK library's own messages ("Cannot connect to server socket", while a server is coming
// up or after it was killed) are kept out of the test output.
inline void quiet_jack() {
  jack_set_error_function([](char const*) {});
  jack_set_info_function([](char const*) {});
}

// A server name no other test process uses.
inline std::string unique_server_name(char const* tag) {
  static int serial = 0;
  return std::string("zelk-test-") + tag + "-" + std::to_string(getpid()) + "-" +
         std::to_string(++serial);
}

// Whether a client can open on the current server now.
inline bool jack_accepts_clients() {
  jack_status_t status{};
  jack_client_t* const client = jack_client_open("zelk-probe", JackNoStartServer, &status);
  if (client == nullptr)
    return false;
  jack_client_close(client);
  return true;
}

class JackServer {
 public:
  JackServer() : name_(unique_server_name("jack")) {
    quiet_jack();
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ready_ = start();
  }
  JackServer(JackServer const&) = delete;
  JackServer& operator=(JackServer const&) = delete;
  // A server that was killed left its entry in JACK's registry of servers, which has room for
  // a handful: a server of the same name takes the entry over, and frees it when it ends
  // normally.
  ~JackServer() {
    if (killed_ && start())
      stop(SIGTERM);
    stop(SIGTERM);
    remove_shared_memory();
    unlink(log_path().c_str());
  }

  bool ready() const { return ready_; }
  std::string const& name() const { return name_; }

  // Ends the server with `signal` and reaps it; SIGKILL when it has not exited within 5 s.
  void stop(int signal) {
    if (pid_ <= 0)
      return;
    killed_ = killed_ || signal == SIGKILL;
    kill(pid_, signal);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  // Starts jackd and waits until it accepts clients; false (with a failure added) when it does
  // not.
  bool start() {
    char const* const argv[] = {"jackd", "--no-realtime", "-d",   "dummy", "-r", "16000",
                                "-p",    "160",           nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int const spawned =
        posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start jackd (is the jackd2 package installed?)";
      return false;
    }
    // The server is ready when a client can open; it may also die at once (a clash of names,
    // a full registry of servers), which fails the test at once instead of at the deadline.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!jack_accepts_clients()) {
      if (!running()) {
        pid_ = -1;
        ADD_FAILURE() << "jackd for server '" << name_ << "' exited while starting:\n"
                      << log_text();
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "jackd for server '" << name_ << "' accepts no client after 10 s:\n"
                      << log_text();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // What jackd writes on its standard error, kept for a failure's message.
  std::string log_path() const { return "/tmp/" + name_ + ".log"; }
  std::string log_text() const {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A server that was killed leaves its semaphores and segments in /dev/shm, named after it.
  void remove_shared_memory() {
    DIR* const dir = opendir("/dev/shm");
    if (dir == nullptr)
      return;
    while (dirent const* const entry = readdir(dir)) {
      std::string const file = entry->d_name;
      if (file.find(name_) != std::string::npos)
        unlink(("/dev/shm/" + file).c_str());
    }
    closedir(dir);
  }

  // Reaps the server when it has exited.
  bool running() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool killed_ = false;
};

}  // namespace zelk_test

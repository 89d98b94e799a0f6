// The SIGUSR1 status dump of the executing network: the handler, the self-pipe to the watcher
// thread, the watcher that composes and writes the dump, the chaining to the handler the host had
// installed, and the restoring of the host's disposition.
#include "status-signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <zelk/error.h>
#include <zelk/metrics.h>
#include <zelk/network.h>
#include <zelk/scheduler.h>

#include "active-scheduler.h"
#include "host-signals.h"
#include "self-pipe.h"
#include "stdout-lock.h"

namespace zelk {

// The SIGUSR1 disposition in force before the execution began. Written by the executing host
// thread before the library's handler is installed, read by that handler for chaining.
struct sigaction old_sigusr1_handler;

namespace {

constexpr char kDumpByte = 'd';
constexpr char kStopByte = 'q';

// The pipe between the SIGUSR1 handler and the status watcher.
detail::SelfPipe _status_pipe;

// The status watcher and the state it shares with the host; owned by the holder of the execution
// slot.
std::thread _status_watcher;
// Atomic: set by the host, read by the watcher when the pipe wakes it.
std::atomic<bool> _watcher_stop{false};
// Whether the library's handler is installed; touched only by the slot holder's host thread.
bool _handler_installed = false;

void _sigusr1_action(int signum, siginfo_t* info, void* context);

// What the handler chains to, taken from `old_sigusr1_handler` before the library's handler is
// installed. Atomic: the handler runs on any thread, also while a later execution saves a new
// disposition, so it reads these lock-free slots and never the saved struct itself.
std::atomic<void (*)(int)> _chain_handler{nullptr};
std::atomic<void (*)(int, siginfo_t*, void*)> _chain_action{nullptr};

// Only the holder of the execution slot (see status-signal.h) opens the pipe, so the calls are
// serialised; the watcher that reads it starts after.
void _open_status_pipe() {
  if (!_status_pipe.open())
    throw RuntimeError("Network::execute: cannot create the status pipe");
}

// Only async-signal-safe work: one byte into the pipe, errno preserved.
void _wake_watcher() {
  if (active_scheduler.load() == nullptr)
    return;
  int const fd = _status_pipe.write_end.load();
  if (fd < 0)
    return;
  int const saved = errno;
  char const byte = kDumpByte;
  // A full pipe already holds a dump request; losing this byte loses nothing.
  ssize_t const ignored = write(fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

void _chain(int signum, siginfo_t* info, void* context) {
  if (auto const action = _chain_action.load()) {
    siginfo_t local;
    if (info == nullptr) {
      // Called as a one-argument handler: hand the previous handler a minimal record.
      local = siginfo_t();
      local.si_signo = signum;
      local.si_code = SI_USER;
      info = &local;
    }
    action(signum, info, context);
  } else if (auto const handler = _chain_handler.load()) {
    handler(signum);
  }
}

// Only a handler function is chained to: never the default or the ignore disposition, nor the
// library's own handler.
void _publish_chain(struct sigaction const& old) {
  bool const info_form = (old.sa_flags & SA_SIGINFO) != 0;
  _chain_action.store(info_form && old.sa_sigaction != _sigusr1_action ? old.sa_sigaction
                                                                       : nullptr);
  _chain_handler.store(!info_form && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN &&
                               old.sa_handler != sigusr1_handler
                           ? old.sa_handler
                           : nullptr);
}

// The installed action: takes the three-argument form so that a previous SA_SIGINFO handler
// receives the real signal record.
void _sigusr1_action(int signum, siginfo_t* info, void* context) {
  _wake_watcher();
  _chain(signum, info, context);
}

// The watcher sleeps in `poll` until the handler (or the host, to stop it) writes a byte. Every
// byte read in one go makes at most one dump, so a burst of signals costs one dump per wake-up.
void _watch_status() {
  while (_status_pipe.wait_readable()) {
    bool dump = false;
    _status_pipe.read_each([&dump](unsigned char byte) {
      dump = dump || byte == kDumpByte;
      return true;
    });
    if (_watcher_stop.load())
      return;
    dispatch::Scheduler* scheduler = active_scheduler.load();
    if (!dump || scheduler == nullptr)
      continue;
    try {
      std::ostringstream text;
      scheduler->dump_status(text);
      // Then one metrics line per node, after every line the dump has always had.
      if (Network const* const network = detail::executing_network()) {
        for (NodeMetrics const& node : network->metrics().nodes) {
          write_metrics_line(text, node);
          text << '\n';
        }
      }
      std::string const composed = text.str();
      MutexLock lock(detail::stdout_mutex());
      std::cout << composed << std::flush;
    } catch (...) {
      // A dump that cannot be composed is skipped; the run goes on.
    }
  }
}

}  // namespace

namespace detail {

void install_status_signal() {
  _open_status_pipe();
  _status_pipe.drain();
  struct sigaction previous;
  sigaction(SIGUSR1, nullptr, &previous);
  old_sigusr1_handler = previous;
  _publish_chain(previous);
  struct sigaction action = {};
  action.sa_sigaction = _sigusr1_action;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) {
    throw RuntimeError("Network::execute: cannot install the SIGUSR1 handler");
  }
  _handler_installed = true;
}

void restore_status_signal() {
  if (!_handler_installed)
    return;
  sigaction(SIGUSR1, &old_sigusr1_handler, nullptr);
  _handler_installed = false;
}

void start_status_watcher() {
  _watcher_stop.store(false);
  detail::HostSignalsBlocked const host_signals;
  _status_watcher = std::thread(_watch_status);
}

void stop_status_watcher() {
  if (!_status_watcher.joinable())
    return;
  _watcher_stop.store(true);
  char const byte = kStopByte;
  // When the pipe is full the watcher is awake already and sees the flag.
  ssize_t const ignored = write(_status_pipe.write_end.load(), &byte, 1);
  (void)ignored;
  _status_watcher.join();
}

// ZELK_NO_SIGUSR1 set to anything but "" or "0" opts every network of the process out of the
// status handler.
bool status_signal_vetoed() {
  char const* const value = std::getenv("ZELK_NO_SIGUSR1");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace detail

void sigusr1_handler(int signum) {
  _wake_watcher();
  _chain(signum, nullptr, nullptr);
}

}  // namespace zelk

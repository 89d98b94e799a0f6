// `StopOnSignals`: turns SIGINT and SIGTERM (or other signals) into `Network::stop()`.
#include <zelk/stop-signals.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include <zelk/error.h>
#include <zelk/network.h>

#include "self-pipe.h"

namespace zelk {

namespace {

// The byte that ends the guard's thread; signal numbers start at 1.
constexpr unsigned char kQuitByte = 0;

// Claimed by the living guard: one at a time, so the handler's state below has one owner.
std::atomic<bool> _claimed{false};

// The pipe between the handler and the guard's thread: made by the first guard, drained by every
// new one. Never closed: a handler still running on another thread while a guard ends may write
// into it, and must not write into a descriptor reused meanwhile.
detail::SelfPipe _pipe;

// The guarded network; atomic, read by the handler on any thread.
std::atomic<Network*> _network{nullptr};

// Per signal: whether it is guarded (atomic, read by the handler on any thread) and its
// disposition from before the guard (written before the signal is marked guarded and left alone
// while it is, so a handler that saw the mark reads a complete record).
std::atomic<bool> _guarded[NSIG];
struct sigaction _previous[NSIG];

void _on_signal(int signum, siginfo_t* info, void* context);

// Hands one signal to the disposition it had before the guard. Only async-signal-safe calls.
void _fall_back(int signum, siginfo_t* info, void* context) {
  struct sigaction const& previous = _previous[signum];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr && previous.sa_sigaction != _on_signal)
      previous.sa_sigaction(signum, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN)
    return;
  if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signum);
    return;
  }
  // The default action (for SIGINT and SIGTERM: the end of the process) is taken by raising the
  // signal again with the default disposition and the signal unblocked; a process that lives on
  // (a default that stops or ignores) gets the guard's handler back.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  struct sigaction guard;
  if (sigaction(signum, &fallback, &guard) != 0)
    return;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signum);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signum);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  sigaction(signum, &guard, nullptr);
}

// Only async-signal-safe work: lock-free atomics, `write`, and for a fallback `sigaction`,
// `pthread_sigmask` and `raise`; errno preserved. A run that has been asked to quit and not yet
// been wound down is being stopped: the signal then falls back (the network's state is read
// through two lock-free atomic loads).
void _on_signal(int signum, siginfo_t* info, void* context) {
  int const saved = errno;
  if (signum > 0 && signum < NSIG && _guarded[signum].load()) {
    Network* const network = _network.load();
    bool const stopping =
        network != nullptr && network->is_executing() && network->scheduler().to_quit();
    if (stopping) {
      _fall_back(signum, info, context);
    } else {
      int const fd = _pipe.write_end.load();
      if (fd >= 0) {
        unsigned char const byte = static_cast<unsigned char>(signum);
        ssize_t const ignored = write(fd, &byte, 1);
        (void)ignored;
      }
    }
  }
  errno = saved;
}

std::vector<int> _checked(std::vector<int> signals) {
  std::sort(signals.begin(), signals.end());
  signals.erase(std::unique(signals.begin(), signals.end()), signals.end());
  for (int const signum : signals) {
    if (signum <= 0 || signum >= NSIG || signum == SIGKILL || signum == SIGSTOP)
      throw RuntimeError("StopOnSignals: signal " + std::to_string(signum) + " cannot be guarded");
  }
  return signals;
}

}  // namespace

struct StopOnSignals::State {
  State(Network& guarded, std::vector<int> guarded_signals, std::function<void(int)> callback)
      : network(guarded), signals(std::move(guarded_signals)), on_signal(std::move(callback)) {}

  // The guard's thread: one stop per byte, until the quit byte.
  void run() {
    auto const take = [this](unsigned char byte) {
      if (byte == kQuitByte)
        return false;
      if (on_signal) {
        try {
          on_signal(byte);
        } catch (...) {
          // The host's notice failed; the stop still comes.
        }
      }
      try {
        network.stop();
      } catch (...) {
      }
      taken.fetch_add(1);
      return true;
    };
    while (_pipe.wait_readable() && _pipe.read_each(take)) {
    }
  }

  Network& network;
  std::vector<int> signals;
  std::function<void(int)> on_signal;
  // Atomic: raised by the guard's thread, read by any.
  std::atomic<int> taken{0};
  std::thread thread;
};

StopOnSignals::StopOnSignals(Network& network) : StopOnSignals(network, {SIGINT, SIGTERM}) {}

StopOnSignals::StopOnSignals(Network& network, std::vector<int> const& signals,
                             std::function<void(int)> on_signal) {
  std::vector<int> checked = _checked(signals);
  bool expected = false;
  if (!_claimed.compare_exchange_strong(expected, true))
    throw RuntimeError("StopOnSignals: another guard is alive");
  std::vector<int> installed;
  try {
    if (!_pipe.open())
      throw RuntimeError("StopOnSignals: cannot create the signal pipe");
    _pipe.drain();
    state_ = std::make_unique<State>(network, checked, std::move(on_signal));
    _network.store(&network);

    // The thread starts with the guarded signals blocked, so the handler never runs on it.
    sigset_t block;
    sigemptyset(&block);
    for (int const signum : checked)
      sigaddset(&block, signum);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &block, &before);
    try {
      state_->thread = std::thread([state = state_.get()] { state->run(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    for (int const signum : checked) {
      sigaction(signum, nullptr, &_previous[signum]);
      _guarded[signum].store(true);
      struct sigaction action = {};
      action.sa_sigaction = _on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      if (sigaction(signum, &action, nullptr) != 0) {
        _guarded[signum].store(false);
        throw RuntimeError("StopOnSignals: cannot install the handler of signal " +
                           std::to_string(signum));
      }
      installed.push_back(signum);
    }
  } catch (...) {
    for (int const signum : installed) {
      sigaction(signum, &_previous[signum], nullptr);
      _guarded[signum].store(false);
    }
    if (state_ && state_->thread.joinable()) {
      unsigned char const byte = kQuitByte;
      ssize_t const ignored = write(_pipe.write_end.load(), &byte, 1);
      (void)ignored;
      state_->thread.join();
    }
    state_.reset();
    _network.store(nullptr);
    _claimed.store(false);
    throw;
  }
}

StopOnSignals::~StopOnSignals() {
  for (int const signum : state_->signals) {
    // A disposition the host set meanwhile stays.
    struct sigaction now;
    if (sigaction(signum, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
        now.sa_sigaction == _on_signal)
      sigaction(signum, &_previous[signum], nullptr);
    _guarded[signum].store(false);
  }
  // The pipe holds one byte per signal at most; when it is full the thread is awake already and
  // reads this byte after the others.
  unsigned char const byte = kQuitByte;
  for (;;) {
    ssize_t const n = write(_pipe.write_end.load(), &byte, 1);
    if (n == 1 || (n < 0 && errno != EINTR && errno != EAGAIN))
      break;
    if (n < 0 && errno == EAGAIN)
      std::this_thread::yield();
  }
  state_->thread.join();
  _network.store(nullptr);
  _claimed.store(false);
}

int StopOnSignals::signals_taken() const {
  return state_->taken.load();
}

}  // namespace zelk

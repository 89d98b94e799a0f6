// Keeps the host's asynchronous signals off the library's own threads (private to the library).
#pragma once

#include <pthread.h>
#include <signal.h>

namespace zelk {
namespace detail {

// Blocks, on the calling thread and for its own lifetime, the signals a host acts on (interrupt,
// termination, hang-up, quit and the two user signals); a thread started meanwhile inherits the
// mask and keeps it. The library starts its dispatcher and timer threads under one, so such a
// signal is always taken by a host thread, never by a node's thread in the middle of a step or
// parked in a wait that the signal cannot end (a run's host thread waits in `execute` or `wait`
// and takes it there). Synchronous signals (a fault, a broken pipe) are left alone: they belong
// to the thread that caused them.
class HostSignalsBlocked {
 public:
  HostSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int const signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
      sigaddset(&blocked, signum);
    pthread_sigmask(SIG_BLOCK, &blocked, &before_);
  }
  HostSignalsBlocked(HostSignalsBlocked const&) = delete;
  HostSignalsBlocked& operator=(HostSignalsBlocked const&) = delete;
  ~HostSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

}  // namespace detail
}  // namespace zelk

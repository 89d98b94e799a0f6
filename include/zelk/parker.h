// `detail::Parker`: a wake-up count that one thread parks on. A dispatcher holds one in place;
// it is no interface of its own.
//
// `post` makes the current or the next `wait` return; posts made while nobody waits are
// counted, so a wake-up is never lost, and a waiter tests its own condition again after every
// return. Unlike a condition variable it needs no mutex around the wait, so the woken thread
// does not have to hand a mutex back (glibc marks a mutex re-taken after a condition wait as
// contended, which costs every wake-up a second system call).
#pragma once

#include <semaphore.h>

#include <cerrno>

#include <zelk/export.h>

namespace zelk {
namespace detail {

class ZELK_API Parker {
 public:
  Parker() { sem_init(&semaphore_, 0, 0); }
  Parker(Parker const&) = delete;
  Parker& operator=(Parker const&) = delete;
  ~Parker() { sem_destroy(&semaphore_); }

  // Returns after a post (at once when posts are pending); a signal does not end the wait.
  void wait() {
    while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
    }
  }
  void post() { sem_post(&semaphore_); }
  // Forgets the pending posts.
  void drain() {
    while (sem_trywait(&semaphore_) == 0) {
    }
  }

 private:
  sem_t semaphore_;
};

}  // namespace detail
}  // namespace zelk

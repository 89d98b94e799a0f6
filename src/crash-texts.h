// The crash report's texts, made before a run, and its signal stacks (private to the library).
#pragma once

#include <cstddef>

namespace zelk {

class Network;

namespace detail {

// Makes the crash report's text for every node of `network` (its path, its kind and the kind's
// origin) and hands each dispatcher the texts of its nodes; nothing while the report is not
// installed. Called on the host thread before the dispatcher threads start.
void prepare_crash_texts(Network const& network);

// While it lives, the thread that made it has an alternate signal stack, so the crash report's
// handler runs even when a step has overflowed the thread's own stack. Made by a dispatcher's
// thread at its start, destroyed by the same thread before it ends. Nothing while the report is
// not installed, or when the thread has an alternate stack already.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(ThreadSignalStack const&) = delete;
  ThreadSignalStack& operator=(ThreadSignalStack const&) = delete;

 private:
  void* memory_ = nullptr;  // the mapping, guard page included; null when none was made
  std::size_t size_ = 0;
};

}  // namespace detail
}  // namespace zelk

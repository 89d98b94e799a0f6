// Readiness questions that are not a producer's own (private to the library).
//
// A lock-step queue that answers "full" to its producer remembers that the producer may be
// waiting for room, and the pop that makes room sends it the vacancy notice. A fan-out asking its
// sinks on the way through a push, or the status dump, is not a producer deciding whether to take
// a step: it asks inside this scope, and the queues then remember nothing.
#pragma once

namespace zelk {
namespace detail {

// Whether the current thread asks for readiness on its own behalf (a fan-out, the dump).
bool is_quiet_readiness();

class QuietReadiness {
 public:
  QuietReadiness();
  ~QuietReadiness();
  QuietReadiness(QuietReadiness const&) = delete;
  QuietReadiness& operator=(QuietReadiness const&) = delete;

 private:
  bool const outer_;
};

}  // namespace detail
}  // namespace zelk

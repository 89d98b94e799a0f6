// `StopOnSignals`: turns SIGINT and SIGTERM (or other signals) into `Network::stop()`.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <zelk/export.h>

namespace zelk {

class Network;

// While it lives, the signals it guards (SIGINT and SIGTERM unless others are named) stop the
// network instead of ending the process:
//
//   zelk::StopOnSignals stop_on_signals(network);  // Ctrl-C now ends the run cleanly
//   network.execute();
//
// The handler it installs is async-signal-safe: it only writes the signal's number into a pipe.
// A thread of the guard reads the pipe, calls `on_signal` (if given) and then `network.stop()`:
// the run ends as with any `stop`, and `execute` or `wait` returns normally. A signal that comes
// while no run of the network is under way does nothing (a stop then has no effect).
//
// While the run is being stopped (it has been asked to quit, by this guard, by `stop` or by an
// error of a node, and has not yet been wound down by `wait` or `execute` returning), a guarded
// signal goes to the disposition it had before the guard instead: a handler of the host's is
// called, an ignored signal is ignored, and the default action is taken, so with the default
// disposition a second Ctrl-C ends a run that does not stop, as it ends any program. The guard
// stays installed; the next run is guarded again from its start.
//
// The destructor gives every guarded signal back its disposition from before the guard (unless
// the host changed it meanwhile) and joins the thread. One guard may live at a time in a process
// (a second one throws a RuntimeError); the network must outlive it. The guard's thread blocks
// the guarded signals, so it never runs the handler itself.
class ZELK_API StopOnSignals {
 public:
  // Guards SIGINT and SIGTERM.
  explicit StopOnSignals(Network& network);
  // Guards `signals` (not SIGKILL or SIGSTOP, which cannot be caught: installing fails with a
  // RuntimeError). `on_signal` runs on the guard's thread with the signal's number, before the
  // stop; it may lock and write.
  StopOnSignals(Network& network, std::vector<int> const& signals,
                std::function<void(int)> on_signal = {});
  StopOnSignals(StopOnSignals const&) = delete;
  StopOnSignals& operator=(StopOnSignals const&) = delete;
  ~StopOnSignals();

  // How many signals have been turned into a stop so far (counted once the stop has been asked
  // for; a signal that went to its previous disposition is not counted). Any thread.
  int signals_taken() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk

// The SIGUSR1 status dump of the executing network (private to the library). While a network
// executes, SIGUSR1 makes a watcher thread write the status of every dispatcher to standard
// output; the handler only writes a byte into a pipe and then calls the handler the host had
// installed, if any. Only the holder of the process's execution slot calls these, one execution
// at a time, in this order: install, start, stop, restore.
#pragma once

namespace zelk {
namespace detail {

// Whether ZELK_NO_SIGUSR1 (set to anything but "" or "0") opts the process out of the handler.
bool status_signal_vetoed();
// Creates the pipe (the first time), saves the host's disposition and installs the handler.
// Throws a RuntimeError when the pipe or the handler cannot be made.
void install_status_signal();
// Puts the saved disposition back, if the handler is installed.
void restore_status_signal();
// Starts the watcher thread that writes a dump for every wake-up of the pipe.
void start_status_watcher();
// Stops and joins the watcher, if it runs.
void stop_status_watcher();

}  // namespace detail
}  // namespace zelk

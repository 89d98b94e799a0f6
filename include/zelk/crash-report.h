// `install_crash_report`: says which node's step was running when the process dies of a fault.
#pragma once

#include <zelk/export.h>

namespace zelk {

// Installs a handler for the signals of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT)
// that writes to the standard error which node's step the faulting thread was running, before
// the process dies:
//
//   zelk: fatal signal 11 (SIGSEGV) in the step of node 'filters/crash' (kind Crash)
//   zelk: the kind Crash comes from the plugin /opt/plugins/crash.so
//   zelk: a core dump, or the program run under gdb, shows where the step failed
//
// The second line is there for a kind whose origin in the global registry is a plugin; a fault
// outside any step says "zelk: fatal signal 11 (SIGSEGV), outside the step of any node". The
// handler then gives the signal back the disposition it had before (a host's own handler, or the
// default action) and raises it again, so the exit status and the core dump are what they would
// have been without it.
//
// The handler is async-signal-safe: it only reads texts made before the run starts (one per node,
// made by `Network::execute` and `start` of every network while the report is installed) and
// writes them with write(2). Its own stack is the faulting thread's (or that thread's alternate
// signal stack, when it has one), so a step that overflows its stack may die without the text.
//
// Call it once, early, from the host's main thread (zelk-launch does); later calls do nothing.
// Safe from any thread. The report stays installed for the life of the process.
ZELK_API void install_crash_report();

// Whether `install_crash_report` has been called.
ZELK_API bool crash_report_installed();

}  // namespace zelk

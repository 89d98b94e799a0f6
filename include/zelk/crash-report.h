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
// handler then hands the signal on as if it were not there:
//
// - to a handler installed before it (the host's own, or a sanitizer's), called as it asked to
//   be called: with the fault's own siginfo (si_code, si_addr) and context when it took
//   SA_SIGINFO, with the signal number otherwise. A handler that recovers (siglongjmp) leaves the
//   report installed for the next fault;
// - for a fault the kernel raised (si_code > 0) under the default action (or ignore): the
//   default action is put back and the handler returns, so the instruction faults again and the
//   process dies of the true signal, with a core dump that shows the fault where it happened;
// - for SIGABRT, and for a signal a process sent (kill, raise; si_code <= 0) under the default
//   action: the default action is put back and the signal raised again. One that was ignored
//   stays ignored.
//
// The handler is async-signal-safe: it only reads texts made before the run starts (one per node,
// made by `Network::execute` and `start` of every network while the report is installed) and
// writes them with write(2). While the report is installed, every dispatcher thread has an
// alternate signal stack of 64 KiB (mapped, not from the heap, by the thread at its start and
// unmapped before it ends; a thread that has one already keeps its own), so a step that
// overflows its stack is named too. Threads of the host have only what the host gives them.
//
// Call it once, early, from the host's main thread (zelk-launch does); later calls do nothing.
// Safe from any thread. The report stays installed for the life of the process.
ZELK_API void install_crash_report();

// Whether `install_crash_report` has been called.
ZELK_API bool crash_report_installed();

}  // namespace zelk

// The crash report: a fault handler that names the node whose step was running.
#include <zelk/crash-report.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dispatch.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/nodedef.h>
#include <zelk/registry.h>

#include "crash-texts.h"
#include "node-path.h"

namespace zelk {
namespace detail {

// The handler's access to a dispatcher's texts and to the node whose step it runs.
class CrashReport {
 public:
  using Text = dispatch::BaseDispatcher::CrashText;
  static void set_texts(dispatch::BaseDispatcher& dispatcher, std::vector<Text> texts) {
    dispatcher.crash_texts_ = std::move(texts);
  }
  // The text for the step this thread's dispatcher runs; empty when it runs none, null when it
  // runs one the report has no text for. Async-signal-safe: it reads what is there already.
  static std::string const* text_of_current_step(bool& in_step) {
    dispatch::BaseDispatcher const* const dispatcher = dispatch::_dispatcher;
    in_step = dispatcher != nullptr && dispatcher->stepping_ != nullptr;
    if (!in_step)
      return nullptr;
    for (auto const& entry : dispatcher->crash_texts_)
      if (entry.node == dispatcher->stepping_)
        return &entry.text;
    return nullptr;
  }
};

}  // namespace detail

namespace {

// The signals of a fault.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The dispositions from before the report, which the handler gives back: written once by the
// installation before the handlers are in place, only read afterwards.
struct sigaction _previous[kSignalCount];

// Atomic: read by every network's start on its host thread, set once by the installation.
std::atomic<bool> _installed{false};

char const* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

// write(2) of the whole text; a failing write is given up, there is nothing else to tell.
void write_text(char const* text, std::size_t size) {
  while (size > 0) {
    ssize_t const written = ::write(STDERR_FILENO, text, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void write_text(char const* text) {
  write_text(text, std::strlen(text));
}

// A non-negative number in decimal, without the formatting of the standard library (which may
// allocate or lock).
void write_number(int value) {
  char digits[16];
  std::size_t at = sizeof digits;
  unsigned number = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[--at] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0 && at > 0);
  write_text(digits + at, sizeof digits - at);
}

// Whether `action` is a handler of the host's (or a sanitizer's) rather than a default or ignore.
// (sa_handler and sa_sigaction share their storage, so SIG_DFL and SIG_IGN read the same in both.)
bool is_handler(struct sigaction const& action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Calls the handler from before the report as the kernel would have: with the real details of
// the fault when it asked for them, and with its own mask added for as long as it runs (a
// handler that jumps out with siglongjmp restores the mask it saved itself). The report stays
// installed, so a host that recovers from this fault gets the next one reported too.
void call_previous(int signal, struct sigaction const& previous, siginfo_t* info, void* context) {
  sigset_t before;
  bool const masked = pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &before) == 0;
  if ((previous.sa_flags & SA_SIGINFO) != 0)
    previous.sa_sigaction(signal, info, context);
  else
    previous.sa_handler(signal);
  if (masked)
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  int const saved_errno = errno;
  bool in_step = false;
  std::string const* const text = detail::CrashReport::text_of_current_step(in_step);
  write_text("zelk: fatal signal ");
  write_number(signal);
  write_text(" (");
  write_text(signal_name(signal));
  if (!in_step)
    write_text("), outside the step of any node\n");
  else if (text == nullptr)
    write_text(") in the step of a node the crash report has no text for\n");
  else {
    write_text(") in the step of ");
    write_text(text->data(), text->size());
  }
  if (in_step)
    write_text("zelk: a core dump, or the program run under gdb, shows where the step failed\n");
  struct sigaction const* previous = nullptr;
  for (std::size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signal)
      previous = &_previous[i];
  errno = saved_errno;
  if (previous != nullptr && is_handler(*previous)) {
    call_previous(signal, *previous, info, context);
    return;
  }
  // The default action (an ignored fault the kernel raised gets it too, as without the report).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  bool const raised_by_kernel = info != nullptr && info->si_code > 0;
  if (signal != SIGABRT && raised_by_kernel) {
    // Returning runs the faulting instruction again, which now takes the default action: the
    // process dies of the true signal, and its core dump shows the fault where it happened.
    (void)sigaction(signal, &fallback, nullptr);
    errno = saved_errno;
    return;
  }
  // Sent by a process (kill, raise, abort): there is no instruction to run again, so it is sent
  // once more. An ignored one stays ignored, and the report stays installed.
  if (previous != nullptr && previous->sa_handler == SIG_IGN)
    return;
  (void)sigaction(signal, &fallback, nullptr);
  errno = saved_errno;
  // The signal stays blocked until this handler returns, and is taken then.
  (void)raise(signal);
}

// "node 'PATH' (kind K)\n", and where a plugin's kind came from.
std::string text_for(std::string const& path, std::string const& kind, std::string const& origin) {
  std::string text = "node '" + path + "' (kind " + kind + ")\n";
  if (!origin.empty() && origin != "builtin")
    text += "zelk: the kind " + kind + " comes from the plugin " + origin + "\n";
  return text;
}

}  // namespace

void install_crash_report() {
  // Once, and thread-safe: a function-local static is made by one thread while the others wait.
  static bool const installed = [] {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction action {};
      action.sa_sigaction = on_fault;
      sigemptyset(&action.sa_mask);
      // On the dispatcher threads' alternate stacks (see `ThreadSignalStack`), so that a step
      // that overflows its own stack is still named.
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      (void)sigaction(kSignals[i], &action, &_previous[i]);
    }
    _installed.store(true);
    return true;
  }();
  (void)installed;
}

bool crash_report_installed() {
  return _installed.load();
}

namespace detail {

namespace {

// Room for the handler (a few frames of write(2)) and for a host's or a sanitizer's handler it
// hands on to.
constexpr std::size_t kSignalStackSize = 64 * 1024;

}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  if (!_installed.load())
    return;
  // A stack the thread has already (a sanitizer's, or the host's) is left as it is.
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0)
    return;
  // Mapped rather than allocated: no heap for a thread that never faults, and a guard page
  // below, so a handler that overflows this stack faults rather than writing over other memory.
  long const page_size = sysconf(_SC_PAGESIZE);
  std::size_t const page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  std::size_t const size = page + kSignalStackSize;
  void* const memory =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED)
    return;
  (void)mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = kSignalStackSize;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    (void)munmap(memory, size);
    return;
  }
  memory_ = memory;
  size_ = size;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (memory_ == nullptr)
    return;
  stack_t disabled{};
  disabled.ss_flags = SS_DISABLE;
  // Unmapped only once the thread no longer uses it; a refusal (the thread is on it, which cannot
  // be here) leaves the mapping in place rather than a stack that points at nothing.
  if (sigaltstack(&disabled, nullptr) == 0)
    (void)munmap(memory_, size_);
}

void prepare_crash_texts(Network const& network) {
  if (!_installed.load())
    return;
  // Where each kind came from, as the global registry knows it.
  std::map<std::string, std::string> origins;
  for (KindSummary const& kind : Registry::global().node_kinds())
    origins.emplace(kind.name, kind.origin);
  std::map<dispatch::BaseDispatcher*, std::vector<CrashReport::Text>> texts;
  for_each_node_path(network, std::string(), [&](BaseNode const& node, std::string const& path) {
    dispatch::BaseDispatcher* const dispatcher = node.get_dispatcher();
    NodeDef const* const def = node.get_nodedef();
    if (dispatcher == nullptr || def == nullptr || dynamic_cast<Node const*>(&node) == nullptr)
      return;
    auto const origin = origins.find(def->name());
    texts[dispatcher].push_back(
        {&node, text_for(path, def->name(), origin != origins.end() ? origin->second : "")});
  });
  for (auto& entry : texts)
    CrashReport::set_texts(*entry.first, std::move(entry.second));
}

}  // namespace detail
}  // namespace zelk

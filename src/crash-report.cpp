// The crash report: a fault handler that names the node whose step was running.
#include <zelk/crash-report.h>

#include <signal.h>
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

void on_fault(int signal) {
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
  // Handed on as if the report were not there: the previous disposition, raised again. The
  // signal stays blocked until this handler returns, and is taken then.
  for (std::size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signal)
      (void)sigaction(signal, &_previous[i], nullptr);
  errno = saved_errno;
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
      action.sa_handler = on_fault;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_ONSTACK;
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

// The timeline trace of a run: one ring of events per dispatcher thread, within the run's memory
// budget, written as Chrome trace-event JSON when the run ends.
#include "trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include <zelk/basenode.h>
#include <zelk/dataproxy.h>
#include <zelk/dispatch.h>
#include <zelk/logger.h>
#include <zelk/network.h>
#include <zelk/node-counters.h>
#include <zelk/output-file.h>

#include "json-text.h"
#include "node-path.h"

namespace zelk {
namespace detail {

namespace {

// Appends `text` as a complete JSON string. Going through this helper keeps a node name or file
// path that holds a quote or a backslash from breaking the document, so any text not fixed in this
// code should be written with it.
void _json_string(std::string& out, std::string const& text) {
  out += '"';
  append_json_text(out, text);
  out += '"';
}

// Trace times are microseconds; nanoseconds are kept as three decimals.
void _json_micros(std::string& out, std::int64_t ns) {
  // The sign is written by hand because `/` and `%` would each carry it: -1500 ns gives "-1.500",
  // where the plain division would print "-1.-500". Likewise 1234567 ns gives "1234.567", and the
  // zero padding turns 5 ns into "0.005".
  if (ns < 0) {
    out += '-';
    ns = -ns;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ns / 1000),
                static_cast<long long>(ns % 1000));
  out += text;
}

}  // namespace

// The text is stored before the event, so the event can name it by index. If storing runs out of
// memory, neither is recorded and the dispatcher carries on. Texts stay in `errors_` even when the
// ring overwrites their events, so the index in a surviving event remains valid.
void TraceRing::record_error(void const* node, std::int64_t at_ns, std::string text) {
  try {
    errors_.push_back(std::move(text));
  } catch (std::bad_alloc const&) {
    return;
  }
  record(TraceKind::Error, node, at_ns, at_ns, errors_.size() - 1);
}

// `start_ns_` is read before the rings are allocated and serves as time zero of the file: `finish`
// subtracts it from each event's start.
TraceSession::TraceSession(std::string path, std::size_t capacity, std::size_t budget,
                           std::vector<dispatch::BaseDispatcher*> const& dispatchers)
    : path_(std::move(path)), budget_(budget), start_ns_(now_ns()), dispatchers_(dispatchers) {
  // Reserving first means `emplace_back` never has to grow the vector, so it cannot throw while it
  // holds a raw ring pointer that nothing owns yet.
  rings_.reserve(dispatchers_.size());
  for (std::size_t k = 0; k < dispatchers_.size(); ++k)
    rings_.emplace_back(new TraceRing(capacity));
  // Handed over only once every ring exists, so a failed allocation leaves no dispatcher with a
  // ring it would keep after the session is gone.
  for (std::size_t k = 0; k < dispatchers_.size(); ++k)
    dispatchers_[k]->trace_ = rings_[k].get();
}

// Covers a session that is dropped without `finish`. After `finish` the pointers are already null
// and clearing them again changes nothing.
TraceSession::~TraceSession() {
  for (dispatch::BaseDispatcher* dispatcher : dispatchers_)
    dispatcher->trace_ = nullptr;
}

// Must run while the network's nodes and their proxies still exist: the events hold bare pointers,
// and the names are read through them here. The rings are detached first, outside the `try`, so
// that happens even when composing the file fails.
std::string TraceSession::finish(Network const& network) {
  for (dispatch::BaseDispatcher* dispatcher : dispatchers_)
    dispatcher->trace_ = nullptr;
  try {
    // The paths of the nodes, for the events' arguments.
    std::unordered_map<void const*, std::string> paths;
    // Paths are keyed by node address, the same pointer the events carry as their subject. A node
    // missing from the map is still traced, only without its path.
    for_each_node_path(
        network, std::string(),
        [&paths](BaseNode const& node, std::string const& path) { paths.emplace(&node, path); });
    auto const path_of = [&paths](void const* node) -> std::string const* {
      auto const found = paths.find(node);
      return found != paths.end() ? &found->second : nullptr;
    };

    std::string const pid = std::to_string(static_cast<long>(::getpid()));
    std::string out;
    out.reserve(4096);
    out += "{\"traceEvents\":[\n";
    bool first = true;
    // Opens an event with its common fields; the caller adds the rest and closes it.
    auto const begin_event = [&](std::string const& name, char const* category, char const* phase,
                                 std::size_t tid) {
      // The comma goes before every event but the first, because JSON allows none after the last
      // one. The event's object is left open, so each caller must add its closing brace.
      if (!first)
        out += ",\n";
      first = false;
      out += "{\"name\":";
      _json_string(out, name);
      out += ",\"cat\":\"";
      out += category;
      out += "\",\"ph\":\"";
      out += phase;
      out += "\",\"pid\":";
      out += pid;
      out += ",\"tid\":";
      out += std::to_string(tid);
    };
    // A complete event's start and duration.
    auto const span = [&](TraceEvent const& event) {
      out += ",\"ts\":";
      // Both values are in microseconds, as the trace format expects, even though
      // "displayTimeUnit" below asks the viewer to show nanoseconds.
      _json_micros(out, event.start_ns - start_ns_);
      out += ",\"dur\":";
      _json_micros(out, event.duration_ns);
    };

    // Metadata events ("M") carry no time; they name the process and its threads for the viewer.
    // The process entry uses tid 0, which leaves 1 and up for the dispatchers.
    begin_event("process_name", "__metadata", "M", 0);
    out += ",\"args\":{\"name\":";
    _json_string(out, "zelk: " + network.name());
    out += "}}";

    std::uint64_t overwritten = 0;
    // One capacity is passed to every ring by the constructor, so the first ring speaks for all of
    // them; a run without dispatchers reports 0.
    std::size_t const capacity = rings_.empty() ? 0 : rings_.front()->capacity();
    for (std::size_t k = 0; k < rings_.size(); ++k) {
      std::size_t const tid = k + 1;
      TraceRing const& ring = *rings_[k];
      begin_event("thread_name", "__metadata", "M", tid);
      out += ",\"args\":{\"name\":";
      _json_string(out, dispatchers_[k]->name());
      out += "}}";
      // Sorting by tid keeps the threads in dispatcher order in the viewer rather than leaving the
      // order to it.
      begin_event("thread_sort_index", "__metadata", "M", tid);
      out += ",\"args\":{\"sort_index\":" + std::to_string(tid) + "}}";
      // Written only for a ring that lost events, so a reader can tell a truncated timeline from a
      // quiet thread. The sum over all rings goes into "otherData" at the end.
      if (ring.overwritten() != 0) {
        overwritten += ring.overwritten();
        begin_event("zelk_trace_overflow", "__metadata", "M", tid);
        out += ",\"args\":{\"overwritten\":" + std::to_string(ring.overwritten()) +
               ",\"capacity\":" + std::to_string(ring.capacity()) + "}}";
      }

      // Events come oldest first within a ring. The rings follow one another without being merged
      // by time, since the format does not require sorted events.
      ring.for_each([&](TraceEvent const& event) {
        switch (event.kind) {
          case TraceKind::Step: {
            // The cast back from `void const*` is valid only because a `Step` event is recorded
            // with a `BaseNode` as its subject; a new kind with another subject type needs its own
            // case.
            auto const* node = static_cast<BaseNode const*>(event.subject);
            begin_event(node->name(), "step", "X", tid);
            span(event);
            out += ",\"args\":{\"count\":" + std::to_string(event.value);
            if (std::string const* path = path_of(node)) {
              out += ",\"node\":";
              _json_string(out, *path);
            }
            out += "}}";
            break;
          }
          case TraceKind::BlockedQueue:
          case TraceKind::BlockedFanout: {
            // The consumer's input queue, or the producer's fan-out: "node.TERMINAL".
            auto const* proxy = static_cast<DataProxy const*>(event.subject);
            std::string const* owner = path_of(proxy->get_node());
            begin_event("blocked", "push", "X", tid);
            span(event);
            out += event.kind == TraceKind::BlockedQueue ? ",\"args\":{\"queue\":"
                                                         : ",\"args\":{\"fanout\":";
            // A proxy whose node is not in the path map is shown as "?.NAME", so the time spent
            // blocked still appears.
            _json_string(out, (owner != nullptr ? *owner : std::string("?")) + "." + proxy->name());
            out += "}}";
            break;
          }
          case TraceKind::Wait:
            begin_event("wait", "wait", "X", tid);
            span(event);
            // A wait has no arguments, so one brace closes the event, where the cases with "args"
            // need two.
            out += '}';
            break;
          case TraceKind::Wake:
          case TraceKind::Quit:
          case TraceKind::Error: {
            char const* name = event.kind == TraceKind::Wake   ? "wake"
                               : event.kind == TraceKind::Quit ? "quit"
                                                               : "error";
            begin_event(name, name, "i", tid);
            // An instant event has a time but no duration; scope "t" draws the mark on its own
            // thread only.
            out += ",\"s\":\"t\",\"ts\":";
            _json_micros(out, event.start_ns - start_ns_);
            // `value` is an index only for errors, and the bounds check keeps a bad index from
            // reading past the texts. The first brace below closes "args", the second the event.
            if (event.kind == TraceKind::Error && event.value < ring.error_texts().size()) {
              out += ",\"args\":{\"text\":";
              _json_string(out, ring.error_texts()[event.value]);
              if (std::string const* path = path_of(event.subject)) {
                out += ",\"node\":";
                _json_string(out, *path);
              }
              out += '}';
            }
            out += '}';
            break;
          }
        }
      });
    }
    out += "\n],\n\"displayTimeUnit\":\"ns\",\n\"otherData\":{\"ring_capacity\":" +
           std::to_string(capacity) + ",\"overwritten_events\":" + std::to_string(overwritten) +
           ",\"budget_bytes\":" + std::to_string(budget_) +
           ",\"event_bytes\":" + std::to_string(sizeof(TraceEvent)) + "}}\n";

    // The file is touched only here, after the whole document has been composed in memory, so
    // running out of memory earlier does not leave half a trace behind.
    return write_output_file(path_, out);
  } catch (...) {
    // Out of memory while composing: the run is not affected.
    return "out of memory";
  }
}

}  // namespace detail

namespace {

// Says through the logger that the trace for `path` cannot be written, unless the host has said
// it reports `trace_error()` itself (so that the failure is said once). Never throws: a logger
// out of memory leaves the failure to `trace_error()`.
void _warn_trace(bool warn, std::string const& path, std::string const& problem) {
  if (!warn)
    return;
  try {
    Logger().warning("trace file " + path + " cannot be written: " + problem);
  } catch (...) {
  }
}

}  // namespace

void Network::set_trace_warnings(bool on) {
  trace_warnings_ = on;
}

// Any call, even with an empty or refused path, sets `trace_set_` and so makes `begin_trace`
// ignore ZELK_TRACE. An empty path therefore turns tracing off. A refused path does too, because
// the earlier file name is cleared before the new one is tried.
bool Network::set_trace_file(std::string const& path) {
  trace_set_ = true;
  trace_file_.clear();
  if (path.empty())
    return true;
  // Tried now, so that a path that cannot work is said at once rather than when the run ends.
  std::string const problem = output_file_problem(path);
  if (!problem.empty()) {
    _warn_trace(trace_warnings_, path, problem);
    return false;
  }
  trace_file_ = path;
  return true;
}

void Network::set_trace_capacity(std::size_t events_per_thread) {
  // At least one event, because `TraceRing::record` writes to its slot before it checks for
  // wrapping and would write outside an empty ring.
  trace_capacity_ = events_per_thread < 1 ? 1 : events_per_thread;
}

void Network::set_trace_budget(std::size_t bytes) {
  trace_budget_ = bytes < sizeof(detail::TraceEvent) ? sizeof(detail::TraceEvent) : bytes;
}

std::size_t Network::trace_event_bytes() {
  return sizeof(detail::TraceEvent);
}

std::size_t Network::trace_ring_capacity(std::size_t capacity, std::size_t budget_bytes,
                                         std::size_t threads) {
  // Without threads there is nothing to divide the budget by, so only the minimum of one event
  // applies.
  if (threads == 0)
    return capacity < 1 ? 1 : capacity;
  // The smaller of the two limits wins. If an event took 40 bytes, a budget of 4000 over 4 threads
  // would give 4000 / 4 / 40 = 25 events: a capacity of 100 is cut to 25, while one of 10 stays
  // 10. The result is never below 1, so a very small budget can be exceeded.
  std::size_t const share = budget_bytes / threads / sizeof(detail::TraceEvent);
  std::size_t const events = share < capacity ? share : capacity;
  return events < 1 ? 1 : events;
}

void Network::begin_trace() {
  // The old session must go before the new one is built: its destructor clears the dispatchers'
  // ring pointers and would otherwise wipe the ones just handed over.
  trace_.reset();
  trace_error_.clear();
  std::string path = trace_file_;
  // The environment is consulted only when `set_trace_file` was never called. A path from there is
  // not tried in advance, so a bad one shows up when the run ends.
  if (!trace_set_) {
    char const* const from_environment = std::getenv("ZELK_TRACE");
    if (from_environment != nullptr)
      path = from_environment;
  }
  if (path.empty())
    return;
  std::vector<dispatch::BaseDispatcher*> const& dispatchers = scheduler_.dispatchers();
  std::size_t const capacity =
      trace_ring_capacity(trace_capacity_, trace_budget_, dispatchers.size());
  try {
    trace_.reset(new detail::TraceSession(path, capacity, trace_budget_, dispatchers));
  } catch (std::bad_alloc const&) {
    // `trace_` stays null here, so the run goes on untraced and `end_trace` returns early, which
    // keeps this error readable.
    trace_error_ = "out of memory for the rings";
    _warn_trace(trace_warnings_, path, trace_error_);
  }
}

void Network::end_trace() {
  if (!trace_)
    return;
  // The session is released last, because the warning still needs its path.
  trace_error_ = trace_->finish(*this);
  if (!trace_error_.empty())
    _warn_trace(trace_warnings_, trace_->path(), trace_error_);
  trace_.reset();
}

}  // namespace zelk

// The timeline trace of a run (private to the library): one ring of events per dispatcher
// thread, filled by that thread alone and read by the host thread after the join, so the rings
// need no lock and no atomics (the join orders every write before the read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

class Network;

namespace dispatch {
class BaseDispatcher;
}  // namespace dispatch

namespace detail {

enum class TraceKind : std::uint8_t {
  // Complete events (a start and a duration).
  Step,           // subject: the BaseNode; value: its step number
  BlockedQueue,   // subject: the full input queue pushed into, as its DataProxy
  BlockedFanout,  // subject: the fan-out waiting for room in several queues, as its DataProxy
  Wait,           // the dispatcher waited for an event (spinning, then parked)
  // Instant events (a time only).
  Wake,   // a parked dispatcher woke
  Error,  // subject: the BaseNode or null; value: index into the ring's error texts
  Quit,   // the loop saw the run's quit request
};

struct TraceEvent {
  std::int64_t start_ns;
  std::int64_t duration_ns;
  void const* subject;
  std::uint64_t value;
  TraceKind kind;
};

// A ring of a fixed capacity that keeps the latest events and counts the ones it overwrote.
// Allocated whole when the run begins, so recording never allocates (an error's text excepted).
class TraceRing {
 public:
  explicit TraceRing(std::size_t capacity) : events_(capacity) {}

  void record(TraceKind kind, void const* subject, std::int64_t start_ns, std::int64_t end_ns,
              std::uint64_t value) {
    events_[next_] = TraceEvent{start_ns, end_ns - start_ns, subject, value, kind};
    if (++next_ == events_.size())
      next_ = 0;
    ++recorded_;
  }
  // Errors end the run, so a ring keeps few of them; the text is copied (and may allocate).
  void record_error(void const* node, std::int64_t at_ns, std::string text);

  std::size_t capacity() const { return events_.size(); }
  std::uint64_t overwritten() const {
    return recorded_ > events_.size() ? recorded_ - events_.size() : 0;
  }
  // Calls `visit(event)` for the events kept, oldest first.
  template <typename Visit>
  void for_each(Visit const& visit) const {
    std::size_t const kept =
        recorded_ < events_.size() ? static_cast<std::size_t>(recorded_) : events_.size();
    std::size_t index = recorded_ < events_.size() ? 0 : next_;
    for (std::size_t k = 0; k < kept; ++k) {
      visit(events_[index]);
      if (++index == events_.size())
        index = 0;
    }
  }
  std::vector<std::string> const& error_texts() const { return errors_; }

 private:
  std::vector<TraceEvent> events_;
  std::size_t next_ = 0;
  std::uint64_t recorded_ = 0;
  std::vector<std::string> errors_;
};

// The trace of one run: a ring per dispatcher, handed to the dispatchers before their threads
// start and taken back after the join, then written as Chrome trace-event JSON.
class TraceSession {
 public:
  // `capacity`: the events of each ring; `budget`: the bytes the rings were allowed together,
  // named in the file.
  TraceSession(std::string path, std::size_t capacity, std::size_t budget,
               std::vector<dispatch::BaseDispatcher*> const& dispatchers);
  ~TraceSession();
  // Takes the rings back from the dispatchers (after the join) and writes the file; every
  // failure is returned as its reason (empty: written), for the network to report; nothing is
  // thrown.
  std::string finish(Network const& network);
  std::string const& path() const { return path_; }

 private:
  std::string path_;
  std::size_t budget_;
  std::int64_t start_ns_;
  std::vector<dispatch::BaseDispatcher*> dispatchers_;
  std::vector<std::unique_ptr<TraceRing>> rings_;
};

}  // namespace detail
}  // namespace zelk

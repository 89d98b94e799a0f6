#include <zelk/forwarding-dataproxy.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>

#include <zelk/basenode.h>
#include <zelk/error.h>
#include <zelk/queueing-dataproxy.h>

namespace zelk {

namespace {

// Fan-outs up to this width keep their pending set on the stack: the value path allocates
// nothing.
constexpr std::size_t kInlineSinks = 16;

[[noreturn]] void throw_no_upstream_data() {
  throw RuntimeError(
      "ForwardingDataProxy: Tried to retrieve data from data-proxy without upstream");
}

}  // namespace

ForwardingDataProxy::ForwardingDataProxy(BaseNode* node, std::string const& name)
    : DataProxy(node, name) {}

ForwardingDataProxy::~ForwardingDataProxy() = default;

// --- fan-out --------------------------------------------------------------------------------

void ForwardingDataProxy::set_look_window(long look_back, long look_ahead) {
  for (DataSink* sink : get_downstream())
    sink->set_look_window(look_back, look_ahead);
}

void ForwardingDataProxy::set_delay(std::size_t delay) {
  for (DataSink* sink : get_downstream())
    sink->set_delay(delay);
}

void ForwardingDataProxy::close() {
  for (DataSink* sink : get_downstream())
    sink->close();
}

void ForwardingDataProxy::request_quit() {
  for (DataSink* sink : get_downstream())
    sink->request_quit();
}

bool ForwardingDataProxy::is_sink_ready() const {
  auto const& sinks = get_downstream();
  return std::all_of(sinks.begin(), sinks.end(),
                     [](DataSink const* sink) { return sink->is_sink_ready(); });
}

bool ForwardingDataProxy::is_sink_closed() const {
  auto const& sinks = get_downstream();
  return std::all_of(sinks.begin(), sinks.end(),
                     [](DataSink const* sink) { return sink->is_sink_closed(); });
}

void ForwardingDataProxy::push(data const& value) {
  auto const& sinks = get_downstream();
  if (sinks.empty())
    return;
  if (sinks.size() == 1) {
    sinks.front()->push(value);
    return;
  }

  DataSink* inline_pending[kInlineSinks];
  std::vector<DataSink*> heap_pending;
  DataSink** pending = inline_pending;
  if (sinks.size() > kInlineSinks) {
    heap_pending.assign(sinks.begin(), sinks.end());
    pending = heap_pending.data();
  } else {
    std::copy(sinks.begin(), sinks.end(), pending);
  }
  std::size_t count = sinks.size();
  std::sort(pending, pending + count, std::less<DataSink*>());
  count = static_cast<std::size_t>(std::unique(pending, pending + count) - pending);

  // Deliver to every ready sink; while several stay full, look again every millisecond. The last
  // pending sink gets the value directly and may block its producer in a lock-step queue.
  while (count > 1) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < count; ++k) {
      DataSink* const sink = pending[k];
      if (sink->is_sink_ready()) {
        sink->push(value);
      } else {
        pending[kept++] = sink;
      }
    }
    count = kept;
    if (count > 1)
      wait_for_room(pending, count);
  }
  if (count == 1)
    pending[0]->push(value);
}

void ForwardingDataProxy::wait_for_room(DataSink* const* pending, std::size_t count) {
  // Input queues report room to the watcher they carry; other sinks are looked at again after
  // the full millisecond.
  QueueingDataProxy* watched[kInlineSinks];
  std::vector<QueueingDataProxy*> heap_watched;
  QueueingDataProxy** queues = watched;
  if (count > kInlineSinks) {
    heap_watched.resize(count);
    queues = heap_watched.data();
  }
  // Cleared on every way out, so no queue keeps pointing here.
  struct Registration {
    QueueingDataProxy* const* queues;
    std::size_t count;
    ~Registration() {
      for (std::size_t k = 0; k < count; ++k) {
        if (queues[k] != nullptr)
          queues[k]->room_watcher_.store(nullptr);
      }
    }
  };
  for (std::size_t k = 0; k < count; ++k) {
    queues[k] = dynamic_cast<QueueingDataProxy*>(pending[k]);
    if (queues[k] != nullptr)
      queues[k]->room_watcher_.store(this);
  }
  Registration const registration{queues, count};
  {
    std::unique_lock<std::mutex> lock(room_mutex_);
    std::uint64_t const seen = room_events_;
    lock.unlock();
    // Room made before the watchers were in place sent no notice: look once more.
    bool const ready = std::any_of(pending, pending + count,
                                   [](DataSink const* sink) { return sink->is_sink_ready(); });
    lock.lock();
    if (!ready) {
      room_condition_.wait_for(lock, std::chrono::microseconds(1000),
                               [&] { return room_events_ != seen; });
    }
  }
}

void ForwardingDataProxy::notify_room() {
  {
    std::lock_guard<std::mutex> lock(room_mutex_);
    ++room_events_;
  }
  room_condition_.notify_all();
}

void ForwardingDataProxy::notify_receive_data() {
  if (BaseNode* node = get_node())
    node->notify_queue_vacancy();
  for (DataSink* sink : get_downstream())
    sink->notify_receive_data();
}

// --- delegation to the upstream -------------------------------------------------------------

data ForwardingDataProxy::last() {
  if (DataSource* upstream = get_upstream())
    return upstream->last();
  throw_no_upstream_data();
}

data ForwardingDataProxy::at(std::size_t index) {
  if (DataSource* upstream = get_upstream())
    return upstream->at(index);
  throw_no_upstream_data();
}

data ForwardingDataProxy::relative(int offset) {
  if (DataSource* upstream = get_upstream())
    return upstream->relative(offset);
  throw_no_upstream_data();
}

std::vector<data> ForwardingDataProxy::window(int start, int end) {
  if (DataSource* upstream = get_upstream())
    return upstream->window(start, end);
  throw_no_upstream_data();
}

std::size_t ForwardingDataProxy::get_delay() const {
  if (DataSource* upstream = get_upstream())
    return upstream->get_delay();
  throw RuntimeError(
      "ForwardingDataProxy: Tried to retrieve delay from data-proxy without upstream");
}

std::pair<long, long> ForwardingDataProxy::get_look_window() const {
  if (DataSource* upstream = get_upstream())
    return upstream->get_look_window();
  throw RuntimeError("ForwardingDataProxy::set_window: Window operation not supported");
}

bool ForwardingDataProxy::is_synchronous() const {
  if (DataSource* upstream = get_upstream())
    return upstream->is_synchronous();
  throw RuntimeError("ForwardingDataProxy::is_synchronous: no upstream");
}

bool ForwardingDataProxy::is_available_at(std::size_t index) const {
  if (DataSource* upstream = get_upstream())
    return upstream->is_available_at(index);
  return false;
}

// --- fixed answers --------------------------------------------------------------------------

data ForwardingDataProxy::pop() {
  throw RuntimeError("ForwardingDataProxy: Tried to pop data from data-proxy without queue");
}

void ForwardingDataProxy::set_extra_window(std::size_t) {
  throw RuntimeError("ForwardingDataProxy::set_extra_window: Window operation not supported");
}

void ForwardingDataProxy::set_static(data const&) {
  throw RuntimeError("ForwardingDataProxy: Static value not supported.");
}

void ForwardingDataProxy::clear() {}

void ForwardingDataProxy::set_synchronous(bool) {}

bool ForwardingDataProxy::is_static() const {
  return false;
}

bool ForwardingDataProxy::is_source_ready() const {
  return false;
}

bool ForwardingDataProxy::is_connected() const {
  return true;
}

bool ForwardingDataProxy::is_source_closed() const {
  return true;
}

void ForwardingDataProxy::notify_send_data() {
  BaseNode* const node = get_node();
  if (node != nullptr)
    node->notify_queue_vacancy();
  if (DataSource* upstream = get_upstream()) {
    upstream->notify_send_data();
  } else if (node == nullptr) {
    throw RuntimeError("ForwardingDataProxy: Tried to notify without upstream");
  }
}

std::ostream& ForwardingDataProxy::dump(std::ostream& os) const {
  // Each sink is asked once, so the header flag and the entries agree.
  std::ostringstream entries;
  bool all_ready = true;
  bool first = true;
  for (DataSink const* sink : get_downstream()) {
    bool const ready = sink->is_sink_ready();
    all_ready = all_ready && ready;
    if (!first)
      entries << ", ";
    first = false;
    BaseNode const* const owner = sink->get_node();
    // A sink without an owner node (a dispatcher's loop-condition sink, a host's own sink).
    entries << (owner != nullptr ? owner->name() : std::string("(no node)")) << "." << sink->name()
            << "=" << (ready ? "ready" : "not-ready");
  }
  os << "forward: is-sink-ready=" << all_ready << ", " << entries.str();
  return os;
}

}  // namespace zelk

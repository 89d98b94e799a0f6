// `ForwardingDataProxy`: the fan-out proxy at node outputs and network boundaries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dataproxy.h>
#include <zelk/export.h>
#include <zelk/threads.h>

namespace zelk {

namespace dispatch {
class BaseDispatcher;
}  // namespace dispatch

// Holds no values. A value pushed into it is handed to every downstream sink exactly once; reads
// are answered by its upstream. Window and delay changes, `close` and `request_quit` are passed
// to every downstream sink.
//
// Threads: `push` runs on the producer's thread. With more than one sink it goes over the sinks
// that are still pending and pushes into the ready ones; a pending network boundary is replaced
// by the sinks it forwards to, so what remains pending are the input queues themselves. While
// several are full it waits until one of them makes room (or is closed or asked to quit); while a
// pending sink is not an input queue (a host's own sink), it looks again after at most 1 ms. The
// last pending sink gets the value directly, so a full lock-step queue then blocks the producer
// inside that queue's `push`. A producer waiting for room in input queues counts as blocked for
// the idle test, exactly as one blocked in a single queue. Its only lock guards that wait; the
// values themselves go to the downstream sinks, and `close`/`request_quit` from other threads
// reach a waiting queue.
class ZELK_API ForwardingDataProxy : public DataProxy {
 public:
  ForwardingDataProxy(BaseNode* node, std::string const& name);
  ~ForwardingDataProxy() override;

  // Fan-out to the downstream sinks, in list order.
  void set_look_window(long look_back, long look_ahead) override;
  void set_delay(std::size_t delay) override;
  void close() override;
  void request_quit() override;
  bool is_sink_ready() const override;
  bool is_sink_closed() const override;
  void push(data const& value) override;
  void notify_receive_data() override;

  // Delegation to the upstream.
  data last() override;
  data at(std::size_t index) override;
  data relative(int offset) override;
  std::vector<data> window(int start, int end) override;
  std::size_t get_delay() const override;
  std::pair<long, long> get_look_window() const override;
  bool is_synchronous() const override;
  bool is_available_at(std::size_t index) const override;

  // Fixed answers.
  data pop() override;
  void set_extra_window(std::size_t extra) override;
  void set_static(data const& value) override;
  void clear() override;
  void set_synchronous(bool synchronous) override;
  bool is_static() const override;
  bool is_source_ready() const override;
  bool is_connected() const override;
  bool is_source_closed() const override;

  void notify_send_data() override;
  std::ostream& dump(std::ostream& os) const override;

  // Whether a pending queue has reported room since the producer's current wait for room began;
  // read by the status dump.
  bool is_room_reported() const;

  // A tap sees every value pushed into this proxy, on the pushing thread, before the sinks do:
  // for tools that watch a run (a scope). It must be quick and must never block; what it throws
  // is lost. One at a time: a new one replaces the old, an empty function removes it. Any
  // thread, at any time. After `set_tap` returns, the tap it replaced is not called again and
  // no call of it is under way, so it must not be called from inside a tap, nor while holding a
  // lock that the tap takes. Without a tap a push costs one more atomic load.
  using Tap = std::function<void(data const&)>;
  void set_tap(Tap tap);
  bool has_tap() const;

 private:
  friend class QueueingDataProxy;

  // A pending input queue may take a value now: ends a fan-out's wait for room. Any thread.
  void notify_room();
  // Waits until a pending sink reports room (at most 1 ms when one of them is not an input
  // queue), unless one is ready already.
  void wait_for_room(DataSink* const* pending, std::size_t count);

  // The lock, the condition and the counts of a fan-out producer's wait for room (defined in the
  // source).
  struct RoomWait;
  // The room wait, made by the first wait for room (see `room`).
  RoomWait& room();

  // The tap's slot (defined in the source), made by the first `set_tap` and kept until the proxy
  // is destroyed, so a push never races with its deletion.
  struct TapSlot;
  // Hands `value` to the tap, if one is set.
  void call_tap(TapSlot& slot, data const& value);

  // Null until a producer first waits for room: only a fan-out whose sinks are all full ever
  // waits, so the proxies of a chain never make one. Atomic: made by the producer's thread, read
  // by the consumers' `notify_room` and the dump; once made it stays until the
  // proxy is destroyed.
  std::atomic<RoomWait*> room_{nullptr};

  // Null until the first `set_tap`. Atomic: made by the setting thread, read by every push
  // (acquire, so the pusher sees the slot whole).
  std::atomic<TapSlot*> tap_{nullptr};
};

}  // namespace zelk

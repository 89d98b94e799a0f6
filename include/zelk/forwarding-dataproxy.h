// `ForwardingDataProxy`: the fan-out proxy at node outputs and network boundaries.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dataproxy.h>

namespace zelk {

// Holds no values. A value pushed into it is handed to every downstream sink exactly once; reads
// are answered by its upstream. Window and delay changes, `close` and `request_quit` are passed
// to every downstream sink.
//
// Threads: `push` runs on the producer's thread. With more than one sink it goes over the sinks
// that are still pending, pushes into the ready ones, and waits at most 1 ms before the next pass
// while several are full; the wait ends early when a pending input queue makes room (or is
// closed or asked to quit). The last pending sink gets the value directly, so a full lock-step
// queue then blocks the producer inside that queue's `push`. Its only lock guards that wait; the
// values themselves go to the downstream sinks, and `close`/`request_quit` from other threads
// reach a waiting queue.
class ForwardingDataProxy : public DataProxy {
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

 private:
  friend class QueueingDataProxy;

  // A pending input queue may take a value now: ends a fan-out's wait for room. Any thread.
  void notify_room();
  // Waits at most 1 ms for a pending sink to report room, unless one is ready already.
  void wait_for_room(DataSink* const* pending, std::size_t count);

  // Guards `room_events_` and the fan-out's wait for room. Taken alone: a queue calls
  // `notify_room` after releasing its own mutex.
  std::mutex room_mutex_;
  // Fan-out producers waiting for room sleep on it (at most 1 ms).
  std::condition_variable room_condition_;
  // Counts the room notices; guarded by `room_mutex_`.
  std::uint64_t room_events_ = 0;
};

}  // namespace zelk

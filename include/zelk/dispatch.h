// Dispatchers: the run loop and firing policy of one node thread. The scheduler that runs the
// dispatchers of one network is in <zelk/scheduler.h> (included here).
//
// Lock order, everywhere in the library: a queue's mutex (or a fan-out's room mutex), then a
// dispatcher's mutex, then the scheduler's mutex; never the reverse. A producer blocked in a
// full queue holds the queue's mutex while it stops counting as busy, which may wake the idle
// wait under the scheduler's mutex. A push triggers the consumer's dispatcher after releasing
// the queue's mutex. The idle wait holds only the scheduler's mutex and takes no other lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <zelk/datasink.h>
#include <zelk/export.h>
#include <zelk/object.h>
#include <zelk/parker.h>
#include <zelk/scheduler.h>
#include <zelk/threads.h>

namespace zelk {

class BaseNode;
class DataSource;
class ForwardingDataProxy;
class QueueingDataProxy;

namespace detail {
class Counter;
struct NodeCounters;
class TraceRing;
class TraceSession;
class CrashReport;
enum class TraceKind : std::uint8_t;
}  // namespace detail

namespace dispatch {

class Scheduler;

// Something that blocks a dispatcher thread outside the input queues (a host bridge waiting for
// values) and must be woken when the run is asked to quit. Registered on the current dispatcher
// for the duration of the wait; `wake_for_quit` is called with the dispatcher's mutex held and
// must only take locks that come after it.
class ZELK_API QuitWaker {
 public:
  virtual ~QuitWaker();
  virtual void wake_for_quit() = 0;
};

// The run loop of one thread and the policy that decides when its nodes are asked to process.
// Each node owns its dispatcher; the dispatcher points at its nodes without owning them.
//
// Threads: its own thread runs `operator()`; other dispatchers' threads call `trigger` (through
// the arrival and vacancy notices) and `request_quit`; the host thread calls `initialize`,
// `finalize` and, through the scheduler, `request_quit` and `is_idle`.
class ZELK_API BaseDispatcher : public object {
 public:
  enum Status : std::int32_t {
    Start = 0,
    Running = 1,
    Wait = 2,
    Finished = 3,
    Queued = 4,
    Finalized = 5,
  };

  // Without a name (or with an empty one) the dispatcher takes the name of the node it is made
  // for, when that node is created; its thread is named after it.
  BaseDispatcher();
  explicit BaseDispatcher(std::string const& name);
  BaseDispatcher(BaseDispatcher const&) = delete;
  BaseDispatcher& operator=(BaseDispatcher const&) = delete;
  ~BaseDispatcher() override;

  // Remembers the scheduler, status `Start`, trigger cleared. Host thread, before the threads.
  virtual void initialize(Scheduler& scheduler);
  // Forgets the scheduler, status `Finalized`, trigger cleared. Host thread, after the join.
  virtual void finalize();
  // Every value `source` delivers sets the loop flag (read with `cast<bool>()`).
  virtual void set_loop_condition(DataSource& source);
  // The sink that `set_loop_condition` connects its sources to (a sink of no node, with an empty
  // name; null until the first loop condition). Read access for the host thread while the network
  // is wired, for the graph export and the network check. It does not record its sources
  // (`get_source` stays null): they are the sources whose sink lists hold it.
  FunctionalDataSink const* loop_condition_sink() const { return loop_sink_.get(); }
  // Whether processing is lock-step: a step pops one value from each synchronous input, and the
  // loop runs without an event whenever a node is ready.
  virtual bool is_synchronous() const = 0;
  virtual void notify_data_arrival();
  virtual void notify_queue_vacancy();
  // The thread body.
  virtual void operator()();
  // Finished, or waiting without a pending trigger, or blocked on full queues nobody released
  // (a trigger that came for a blocked dispatcher waits until the push returns, so it does not
  // make the dispatcher busy).
  virtual bool is_idle() const;
  virtual void hook_initial();
  virtual void hook_start();
  virtual void hook_end(bool processed);
  virtual void hook_final();
  virtual void hook_data_arrival();
  virtual void hook_queue_vacancy();

  std::string const& name() const { return name_; }
  // Appends a node to drive (called by the node's constructor).
  void add_node(BaseNode* node);
  std::vector<BaseNode*> const& nodes() const { return nodes_; }
  // The node that owns (and will delete) this dispatcher: the node constructed with it; null
  // before. Nodes added by hand are driven without owning it.
  BaseNode const* owner() const { return owner_; }
  void set_status(Status status);
  Status get_status() const { return static_cast<Status>(state_.load() & kStatusBits); }
  // Sets the trigger flag and wakes the loop; several triggers before the loop consumes them
  // count as one.
  void trigger();
  bool is_triggered() const { return (state_.load() & kTriggered) != 0; }
  // Wakes the loop without setting the trigger flag.
  void notify();
  // Releases threads blocked pushing into this dispatcher's input queues and wakes the loop.
  void request_quit();
  // Called by a queue, under its mutex, on the dispatcher of its pushing thread just before the
  // thread waits on that full queue: the dispatcher is blocked (it stops counting as busy, which
  // may make the network idle) until `unblock`. The queue calls `unblock` under the same mutex
  // when it makes room (or is closed or asked to quit), on the thread that does so, and the
  // producer itself when its wait ends otherwise. `unwatch_queue` only forgets the queue shown
  // in the status dump.
  void watch_queue(QueueingDataProxy* queue);
  void unwatch_queue();
  QueueingDataProxy* watched_queue() const { return watched_.load(); }
  // The same for a fan-out whose value waits for room in two or more full input queues: called
  // by the fan-out under its room mutex on the dispatcher of its pushing thread, and unblocked by
  // the first room notice.
  void watch_fanout(ForwardingDataProxy* fanout);
  void unwatch_fanout();
  // Ends a block begun by `watch_queue` or `watch_fanout`; nothing when the dispatcher is not
  // blocked. Called by the thread that made room, which is busy itself (or is the host).
  void unblock();
  // Unblocks the dispatcher a queue or fan-out registered as waiting for its room, if any, and
  // forgets it; under the mutex that guards `registered`.
  static void release(BaseDispatcher*& registered) {
    if (registered != nullptr) {
      registered->unblock();
      registered = nullptr;
    }
  }
  // Whether the loop's thread is blocked in a push that only the consumers can release.
  bool is_blocked() const { return (state_.load() & kBlocked) != 0; }
  // Whether the scheduler of the current run has been asked to quit.
  bool is_quit_requested() const;
  // Registers (or, with null, clears) the waker told when quit is requested; returns the one it
  // replaces, so that a step waiting for a moment can put back the waker of another node.
  QuitWaker* set_quit_waker(QuitWaker* waker);
  // Called on the loop's own thread by a push that waited for room in a full queue (`queue`) or,
  // for a fan-out, in several (`fanout`), with the bounds of the wait on the steady clock in
  // nanoseconds: counted as blocked time of the node stepping, and traced.
  void note_blocked(QueueingDataProxy const* queue, std::int64_t start_ns, std::int64_t end_ns);
  void note_blocked(ForwardingDataProxy const* fanout, std::int64_t start_ns, std::int64_t end_ns);
  // Called on the loop's own thread by a step that waited for an event outside the input queues
  // (a host bridge waiting for values): counted as waiting time of the node stepping (not as its
  // busy time), and traced. It ends what `begin_waiting` began.
  void note_waiting(std::int64_t start_ns, std::int64_t end_ns);
  // Called on the loop's own thread by a step as it begins such a wait, so that a watcher on
  // another thread (`is_waiting_in_step`) tells a step that waits (a pacer's tick, a host's
  // value, the audio's next period) from one that works. `note_waiting` ends it, and so does the
  // end of the step.
  void begin_waiting() { waiting_in_step_.store(true, std::memory_order_relaxed); }
  bool is_waiting_in_step() const { return waiting_in_step_.load(std::memory_order_relaxed); }
  // Called on the loop's own thread after a short spin before parking (the loop's own, or a host
  // bridge's inside a step): whether an event ended it, counted for the nodes this dispatcher
  // drives.
  void note_spin(bool caught);
  // Real-time scheduling of the loop's thread, applied when the thread starts (a change takes
  // effect from the next run). 1 to the platform's highest real-time priority (99 on Linux): the
  // thread runs under SCHED_FIFO at that priority where the process may (root, CAP_SYS_NICE, or
  // an RLIMIT_RTPRIO that allows it); where it may not, the run goes on at normal priority and
  // the library warns once for this dispatcher, naming it. 0, the default: normal scheduling.
  // Another number throws `RuntimeError`. Host thread, while the network does not run.
  void set_priority(int priority);
  int priority() const;
  // The CPUs the loop's thread may run on, applied when the thread starts; empty, the default:
  // wherever the process may. When the platform refuses the set (none of its CPUs is available
  // to the process), the run goes on unpinned and the library warns once for this dispatcher.
  // A negative CPU number or one beyond the platform's CPU set throws `RuntimeError`. Host
  // thread, while the network does not run.
  void set_cpu_affinity(std::vector<int> cpus);
  std::vector<int> cpu_affinity() const;
  bool loop_flag() const { return loop_.load(); }
  std::uint64_t pass_count() const { return passes_.load(); }
  void dump_status(std::ostream& os) const;

 private:
  // Hands an error raised outside the node calls (a hook, a readiness test) to the scheduler.
  void report(std::exception_ptr error, BaseNode const* node);
  bool any_node_ready() const;
  // The state word: the status in the low byte, and the flags below. One word, so that a
  // change of the status and of the flags is one atomic step that the idle count follows (see
  // `change_state` in the implementation).
  static constexpr std::uint32_t kStatusBits = 0xff;
  // A trigger came and the loop has not consumed it.
  static constexpr std::uint32_t kTriggered = 1u << 8;
  // The loop sleeps on its parker, or is about to: a trigger posts it.
  static constexpr std::uint32_t kSleeping = 1u << 9;
  // The loop's thread waits for room in a full queue or fan-out (see `watch_queue`).
  static constexpr std::uint32_t kBlocked = 1u << 10;
  // Between `initialize` and `finalize`: the dispatcher counts in its scheduler's busy count.
  static constexpr std::uint32_t kInRun = 1u << 11;
  // Whether a state counts as idle (the rule of `is_idle`), and as busy in the scheduler's count.
  static bool idle_state(std::uint32_t state);
  static bool busy_state(std::uint32_t state) {
    return (state & kInRun) != 0 && !idle_state(state);
  }
  // Applies `change` to the state word in one atomic step and keeps the scheduler's busy count
  // in step with it; returns the state it replaced.
  template <typename Change>
  std::uint32_t change_state(Change const& change);
  // Sets the status bits, keeping the flags; returns the state replaced.
  std::uint32_t store_status(Status status, std::uint32_t clear = 0);
  // Watches the trigger flag for a few microseconds after `idle_since`, before the loop parks;
  // true when it was set.
  bool spin_for_trigger(Scheduler const& scheduler,
                        std::chrono::steady_clock::time_point idle_since);
  // The body of `note_blocked` and `note_waiting`.
  void note_pause(detail::Counter detail::NodeCounters::*counter, detail::TraceKind kind,
                  void const* subject, std::int64_t start_ns, std::int64_t end_ns);
  // Applies the priority and CPU set to the calling thread, the loop's own, as it starts.
  void apply_thread_settings();
  // Counts and traces a wait of the loop for an event; `parked` when it slept, not just spun.
  void account_wait(std::chrono::steady_clock::time_point since,
                    std::chrono::steady_clock::time_point woke, bool parked);

  // Guards the quit waker and the resets of `initialize` and `finalize`. The trigger flag is
  // atomic and set without it; the loop sleeps on `parker_`, not on this mutex. Taken before the
  // scheduler's mutex, after any queue's.
  mutable Mutex mutex_;
  // The loop sleeps on it until a trigger, a quit request or `notify` posts it.
  detail::Parker parker_;
  // Not owned: the scheduler of the current run.
  // Set by `initialize` and cleared by `finalize` on the host thread while no thread of this
  // dispatcher runs; written under `mutex_`. Atomic: a trigger on another thread reads it to
  // count this dispatcher busy (it is set before the state says `kInRun`, cleared after).
  std::atomic<Scheduler*> scheduler_{nullptr};
  std::string name_;
  // Not owned: the nodes this dispatcher drives.
  std::vector<BaseNode*> nodes_;
  // Not owned: the node that owns this dispatcher.
  // Set once by the owning node's constructor, on the host thread while the network is built.
  friend class zelk::BaseNode;
  BaseNode const* owner_ = nullptr;
  // The status and the flags (see `kStatusBits`). Atomic: written by the loop, by triggers and
  // by unblocking threads, read by the idle test and the status dump.
  std::atomic<std::uint32_t> state_{Start};
  // Atomic: written by the producer of the loop condition, read by the loop.
  std::atomic<bool> loop_{true};
  // (Kept next to the state word and `loop_`, where they fill what would be padding.)
  // Whether the loop spins before it parks next time; its own thread only.
  bool spin_ = true;
  // Whether the last pass took a step; its own thread only. A lock-step loop runs without an
  // event on a ready node only after a pass that stepped: a node that declined while ready is
  // asked again on the next event, not at once and for ever.
  bool stepped_ = true;
  // Made by the first `set_loop_condition` (host thread, while wiring); null before.
  std::unique_ptr<FunctionalDataSink> loop_sink_;
  // Atomic: read by the status dump on other threads; written by the loop's own thread.
  std::atomic<QueueingDataProxy*> watched_{nullptr};
  // Atomic, as `watched_`: the fan-out the loop's thread waits in, or null.
  std::atomic<ForwardingDataProxy*> watched_fanout_{nullptr};
  // Atomic: read by the status dump on another thread.
  std::atomic<std::uint64_t> passes_{0};
  // Whether the step under way waits for an event (see `begin_waiting`). Atomic: written by the
  // loop's own thread, read by watchers on others (relaxed: a glance, ordering nothing).
  std::atomic<bool> waiting_in_step_{false};
  QuitWaker* quit_waker_ ZELK_GUARDED_BY(mutex_) = nullptr;
  // The priority and CPU set asked for, and how the last thread start applied them; made by the
  // first `set_priority` or `set_cpu_affinity` (most dispatchers never have one).
  struct ThreadSettings;
  std::unique_ptr<ThreadSettings> thread_settings_ ZELK_GUARDED_BY(mutex_);
  // The node whose step the loop is in, to which a push's blocked time belongs, and which the
  // crash report names; its own thread only (the report's handler runs on that thread).
  BaseNode* stepping_ = nullptr;
  // The ring that records this thread's trace events, null with tracing off. Set and cleared by
  // the trace session on the host thread while no thread of this dispatcher runs; the loop's
  // own thread reads it.
  friend class detail::TraceSession;
  detail::TraceRing* trace_ = nullptr;
  // What the crash report writes for each of `nodes_` when a fault hits its step (see
  // crash-report.h): made on the host thread before the threads start, while the report is
  // installed; read by the loop's own thread, in its fault handler.
  friend class detail::CrashReport;
  struct CrashText {
    BaseNode const* node;
    std::string text;
  };
  std::vector<CrashText> crash_texts_;
};

// Runs once at start; arrivals do not wake it.
class ZELK_API OneShot : public BaseDispatcher {
 public:
  OneShot();
  explicit OneShot(std::string const& name);
  bool is_synchronous() const override;
  void hook_initial() override;
  void hook_data_arrival() override;
  void hook_queue_vacancy() override;
};

// Runs pass after pass while a pass processes and the loop flag holds; otherwise waits for an
// event. Starts with a pass of its own.
class ZELK_API Repeat : public BaseDispatcher {
 public:
  Repeat();
  explicit Repeat(std::string const& name);
  bool is_synchronous() const override;
  void hook_initial() override;
  void hook_end(bool processed) override;
};

// As `Repeat`, but the first pass waits for an event.
class ZELK_API TriggeredRepeat : public BaseDispatcher {
 public:
  TriggeredRepeat();
  explicit TriggeredRepeat(std::string const& name);
  bool is_synchronous() const override;
  void hook_end(bool processed) override;
};

// Lock-step; runs when an event arrives or a node is ready, and again at once after a pass that
// processed.
class ZELK_API TriggeredMultiShot : public BaseDispatcher {
 public:
  TriggeredMultiShot();
  explicit TriggeredMultiShot(std::string const& name);
  bool is_synchronous() const override;
  void hook_end(bool processed) override;
};

// Lock-step; runs whenever an event arrives or a node is ready; never triggers itself.
class ZELK_API TriggeredOneShot : public BaseDispatcher {
 public:
  TriggeredOneShot();
  explicit TriggeredOneShot(std::string const& name);
  bool is_synchronous() const override;
};

// Behaves as `TriggeredOneShot`.
class ZELK_API OfflineDispatcher : public BaseDispatcher {
 public:
  OfflineDispatcher();
  explicit OfflineDispatcher(std::string const& name);
  bool is_synchronous() const override;
};

// The dispatcher whose loop runs on the current thread; null on every other thread.
// In the static TLS block (initial-exec): the crash report's signal handler reads it, and the
// first read of a dynamic-model variable on a thread may allocate, which a handler must not,
// when the library itself was opened with dlopen (as the Python module does).
extern ZELK_API thread_local BaseDispatcher* _dispatcher __attribute__((tls_model("initial-exec")));

}  // namespace dispatch
}  // namespace zelk

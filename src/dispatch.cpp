// Dispatchers: the run loop and firing policy of one node thread.
#include <zelk/dispatch.h>
#include <zelk/scheduler.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <utility>

#include <zelk/basenode.h>
#include <zelk/data.h>
#include <zelk/datasource.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>

#include "node-counters.h"
#include "parker.h"
#include "proxy-walk.h"
#include "spin.h"
#include "trace.h"

namespace zelk {
namespace dispatch {

thread_local BaseDispatcher* _dispatcher = nullptr;

namespace {

using detail::kSpinWindow;

// An exception raised by a node's readiness test, carried out of the wait step together with the
// node that raised it, so the report can name the node.
struct NodeFailure {
  BaseNode const* node;
  std::exception_ptr error;
};

std::string _describe(std::exception_ptr const& error) {
  try {
    std::rethrow_exception(error);
  } catch (std::exception const& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

char const* _status_name(BaseDispatcher::Status status) {
  switch (status) {
    case BaseDispatcher::Start:
      return "Start";
    case BaseDispatcher::Running:
      return "Running";
    case BaseDispatcher::Wait:
      return "Wait";
    case BaseDispatcher::Finished:
      return "Finished";
    case BaseDispatcher::Queued:
      return "Queued";
    default:
      return "???";
  }
}

}  // namespace

QuitWaker::~QuitWaker() = default;

// --- BaseDispatcher ------------------------------------------------------------------------------

BaseDispatcher::BaseDispatcher() : BaseDispatcher(std::string()) {}

BaseDispatcher::BaseDispatcher(std::string const& name)
    : mutex_(new Mutex()), parker_(new detail::Parker()), name_(name) {}

BaseDispatcher::~BaseDispatcher() = default;

// Under the dispatcher's mutex, so that a quit request or a trigger from a host thread (a
// published value) that comes while the host thread that runs the network initialises is
// ordered before or after the whole reset.
void BaseDispatcher::initialize(Scheduler& scheduler) {
  MutexLock lock(*mutex_);
  scheduler_ = &scheduler;
  status_.store(Start);
  triggered_.store(false);
  // Posts left from the previous run (a quit request, a late trigger) would only cost a spurious
  // turn of the loop; no thread of this dispatcher runs now.
  parker_->drain();
  // Every run starts like a fresh dispatcher: a loop condition left false by the previous run
  // must not change the pass pattern of the next one.
  loop_.store(true);
}

void BaseDispatcher::finalize() {
  MutexLock lock(*mutex_);
  scheduler_ = nullptr;
  status_.store(Finalized);
  triggered_.store(false);
}

// The sink is made by the first loop condition, on the host thread while the network is wired
// (before any thread of this dispatcher runs): most dispatchers never get one.
void BaseDispatcher::set_loop_condition(DataSource& source) {
  if (!loop_sink_) {
    loop_sink_.reset(
        new FunctionalDataSink([this](data const& value) { loop_.store(value.cast<bool>()); }));
  }
  source.connect_to(loop_sink_.get());
}

void BaseDispatcher::notify_data_arrival() {
  hook_data_arrival();
}

void BaseDispatcher::notify_queue_vacancy() {
  hook_queue_vacancy();
}

bool BaseDispatcher::any_node_ready() const {
  bool ready = false;
  for (BaseNode* node : nodes_) {
    try {
      if (node->is_ready())
        ready = true;
    } catch (...) {
      throw NodeFailure{node, std::current_exception()};
    }
  }
  return ready;
}

void BaseDispatcher::operator()() {
  Scheduler* const scheduler = scheduler_;
  passes_.store(0);
  spin_ = true;
  stepped_ = true;
  if (scheduler == nullptr) {
    status_.store(Finished);
    return;
  }
  _dispatcher = this;

  // One status change. The loop thread is the only writer of the status during a run, so an
  // unchanged status is skipped and a pass that needs no wait takes no scheduler lock.
  // `Wait` is stored under the scheduler's mutex, so the idle test sees it together with every
  // other dispatcher's, and the idle wait is woken only when the network has in fact become idle:
  // the host thread sleeps through the whole run instead of waking at every hand-off of a value.
  // Becoming `Running` cannot make the network idle, so it wakes nobody and takes no lock: the
  // loop stores `Running` before it clears its trigger flag, and the idle test reads the flag
  // before the status (both sequentially consistent), so a test that misses the new status still
  // sees the flag set, and one that misses the flag sees `Running`.
  auto publish = [this, scheduler](Status status) {
    if (status_.load() == status)
      return;
    if (status == Running) {
      status_.store(status);
      return;
    }
    bool idle = false;
    {
      MutexLock lock(*scheduler->mutex_);
      status_.store(status);
      idle = scheduler->idle_locked();
    }
    if (idle)
      scheduler->condition_->notify_all();
  };

  try {
    hook_initial();
    while (!scheduler->to_quit()) {
      publish(Running);
      // The readiness test needs no lock of ours; the mutex is taken only to wait, so a producer's
      // `trigger` rarely has to wait for it. A trigger that comes after the readiness test is
      // seen under the mutex before the wait, or wakes the wait. Readiness alone runs a pass only
      // after a pass that stepped: a node that declined while ready waits for the next event.
      if (!scheduler->to_quit() && !triggered_.load() &&
          !(is_synchronous() && stepped_ && any_node_ready())) {
        auto const idle_since = std::chrono::steady_clock::now();
        bool parked = false;
        if (!spin_for_trigger(*scheduler, idle_since)) {
          // `Wait` is published before this dispatcher's mutex is taken, so a producer's
          // `trigger` never waits for the idle test. That is safe: the idle test counts a
          // dispatcher in `Wait` whose trigger flag is set as busy, and the wait below ends at
          // once for a trigger that came in between.
          publish(Wait);
          sleeping_.store(true);
          while (!scheduler->to_quit() && !triggered_.load())
            parker_->wait();
          sleeping_.store(false);
          parked = true;
        }
        auto const woke = std::chrono::steady_clock::now();
        // Spin next time only when this trigger came within the spin window: a loop fed at
        // longer gaps would spin in vain before it parks.
        if (parked)
          spin_ = woke - idle_since < kSpinWindow;
        account_wait(idle_since, woke, parked);
      }
      // `Running` before the flag is cleared, so the idle test never sees `Wait` without it.
      publish(Running);
      // The exchange reads the trigger it consumes, so the values that came before that trigger
      // are visible to the pass.
      triggered_.exchange(false);
      if (scheduler->to_quit())
        break;
      hook_start();
      if (nodes_.empty()) {
        stepped_ = false;
        hook_end(false);
        continue;
      }
      bool processed = false;
      for (BaseNode* node : nodes_) {
        stepping_ = node;
        try {
          if (node->try_process()) {
            processed = true;
            // The one test tracing costs a step when it is off.
            if (trace_ != nullptr) {
              detail::NodeCounters const& counters = node->counters();
              trace_->record(detail::TraceKind::Step, node, counters.step_start_ns,
                             counters.step_end_ns, counters.steps.get());
            }
          }
        } catch (...) {
          stepping_ = nullptr;
          // The scheduler records the error and requests quit; the nodes after this one are not
          // asked in this pass.
          report(std::current_exception(), node);
          break;
        }
      }
      stepping_ = nullptr;
      stepped_ = processed;
      hook_end(processed);
      if (processed)
        passes_.fetch_add(1);
    }
  } catch (NodeFailure const& failure) {
    report(failure.error, failure.node);
  } catch (...) {
    report(std::current_exception(), nullptr);
  }
  if (trace_ != nullptr && scheduler->to_quit()) {
    std::int64_t const now = detail::now_ns();
    trace_->record(detail::TraceKind::Quit, nullptr, now, now, 0);
  }
  try {
    hook_final();
  } catch (...) {
    report(std::current_exception(), nullptr);
  }

  bool idle = false;
  {
    MutexLock lock(*scheduler->mutex_);
    watched_.store(nullptr);
    watched_fanout_.store(nullptr);
    status_.store(Finished);
    idle = scheduler->idle_locked();
  }
  if (idle)
    scheduler->condition_->notify_all();
  _dispatcher = nullptr;
}

// Watches the trigger flag for a moment before the loop parks (see spin.h); made only while
// triggers have been coming within the window (see the loop).
bool BaseDispatcher::spin_for_trigger(Scheduler const& scheduler,
                                      std::chrono::steady_clock::time_point idle_since) {
  if (!spin_ || !detail::spin_allowed())
    return false;
  // Relaxed while spinning: the flag is read again in order before the loop relies on it.
  detail::spin_until([this] { return triggered_.load(std::memory_order_relaxed); },
                     [&scheduler] { return scheduler.to_quit(); }, idle_since + kSpinWindow);
  bool const caught = triggered_.load();
  note_spin(caught);
  return caught;
}

void BaseDispatcher::note_spin(bool caught) {
  for (BaseNode* node : nodes_) {
    detail::NodeCounters& counters = node->counters();
    (caught ? counters.spins_caught : counters.spins_given_up).add(1);
  }
}

void BaseDispatcher::account_wait(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point woke, bool parked) {
  std::int64_t const start_ns = detail::to_ns(since);
  std::int64_t const end_ns = detail::to_ns(woke);
  std::uint64_t const waited = static_cast<std::uint64_t>(end_ns - start_ns);
  for (BaseNode* node : nodes_)
    node->counters().waiting_ns.add(waited);
  if (trace_ != nullptr) {
    trace_->record(detail::TraceKind::Wait, nullptr, start_ns, end_ns, 0);
    if (parked)
      trace_->record(detail::TraceKind::Wake, nullptr, end_ns, end_ns, 0);
  }
}

// A pause inside the step of `stepping_`: counted in `counter` of that node, and traced.
void BaseDispatcher::note_pause(detail::Counter detail::NodeCounters::*counter,
                                detail::TraceKind kind, void const* subject, std::int64_t start_ns,
                                std::int64_t end_ns) {
  if (stepping_ != nullptr)
    (stepping_->counters().*counter).add(static_cast<std::uint64_t>(end_ns - start_ns));
  if (trace_ != nullptr)
    trace_->record(kind, subject, start_ns, end_ns, 0);
}

void BaseDispatcher::note_blocked(QueueingDataProxy const* queue, std::int64_t start_ns,
                                  std::int64_t end_ns) {
  // Traced as the `DataProxy` it is, the one type the trace reads it back as.
  note_pause(&detail::NodeCounters::blocked_ns, detail::TraceKind::BlockedQueue,
             static_cast<DataProxy const*>(queue), start_ns, end_ns);
}

void BaseDispatcher::note_blocked(ForwardingDataProxy const* fanout, std::int64_t start_ns,
                                  std::int64_t end_ns) {
  note_pause(&detail::NodeCounters::blocked_ns, detail::TraceKind::BlockedFanout,
             static_cast<DataProxy const*>(fanout), start_ns, end_ns);
}

void BaseDispatcher::note_waiting(std::int64_t start_ns, std::int64_t end_ns) {
  note_pause(&detail::NodeCounters::waiting_ns, detail::TraceKind::Wait, nullptr, start_ns, end_ns);
}

void BaseDispatcher::report(std::exception_ptr error, BaseNode const* node) {
  Scheduler* const scheduler = scheduler_;
  if (scheduler == nullptr)
    return;
  if (node != nullptr)
    node->counters().errors.fetch_add(1, std::memory_order_relaxed);
  try {
    std::ostringstream text;
    if (node != nullptr) {
      NodeDef const* def = node->get_nodedef();
      text << "Exception in " << (def != nullptr ? def->name() : std::string()) << "("
           << node->name() << "): ";
    } else {
      text << "Exception in dispatcher(" << name_ << "): ";
    }
    text << _describe(error);
    if (trace_ != nullptr)
      trace_->record_error(node, detail::now_ns(), text.str());
    RuntimeError wrapped(text.str());
    scheduler->handle_exception(wrapped);
  } catch (...) {
    // Composing or recording the report failed (out of memory): still end the run, so the idle
    // wait is not left waiting for a loop that stops reporting.
    try {
      scheduler->request_quit(true);
    } catch (...) {
    }
  }
}

// A dispatcher blocked in a push is idle whatever its own trigger flag says: an arrival that came
// for one of its nodes meanwhile cannot be acted on before the push returns, and only the
// consumer of the full queue can make it return (by taking a value, which makes it busy again).
// Counting such a trigger as work would keep a network whose consumer never takes a value
// running for ever.
bool BaseDispatcher::is_idle() const {
  // The flag first: the loop leaves `Wait` without the scheduler's mutex, storing `Running`
  // before it clears the flag (see the loop).
  bool const triggered = triggered_.load();
  Status const status = status_.load();
  if (status == Finished)
    return true;
  if (is_blocked())
    return true;
  return !triggered && status == Wait;
}

bool BaseDispatcher::is_blocked() const {
  QueueingDataProxy const* const queue = watched_.load();
  if (queue != nullptr && !queue->is_triggered())
    return true;
  ForwardingDataProxy const* const fanout = watched_fanout_.load();
  return fanout != nullptr && !fanout->is_room_reported();
}

void BaseDispatcher::hook_initial() {}

void BaseDispatcher::hook_start() {}

void BaseDispatcher::hook_end(bool) {}

void BaseDispatcher::hook_final() {}

void BaseDispatcher::hook_data_arrival() {
  trigger();
}

void BaseDispatcher::hook_queue_vacancy() {
  trigger();
}

void BaseDispatcher::add_node(BaseNode* node) {
  nodes_.push_back(node);
}

void BaseDispatcher::set_status(Status status) {
  if (scheduler_ != nullptr) {
    MutexLock lock(scheduler_->mutex());
    status_.store(status);
  } else {
    status_.store(status);
  }
}

// The idle test needs no scheduler lock here: a trigger comes from a producer that stays
// `Running` until its push has returned, and the producer's own later change to `Wait` (made
// under the scheduler's mutex) publishes the flag to every idle test that sees that change. The
// loop itself clears the flag only after it has become `Running` again.
//
// The flag is set without the mutex, so a producer never waits for a loop that is busy or just
// woke: only a trigger that raises the flag while the loop sleeps takes the mutex, to notify.
// None is lost: the loop raises `sleeping_` and then tests the flag, the trigger raises the flag
// and then tests `sleeping_` (all sequentially consistent), so at least one of the two sees the
// other, and a post made before the loop's wait has begun is counted. A flag that was already
// set has been (or is being) posted by whoever set it, and the loop has not consumed it yet.
void BaseDispatcher::trigger() {
  if (triggered_.exchange(true))
    return;
  if (sleeping_.load())
    parker_->post();
}

void BaseDispatcher::notify() {
  // A sleeping loop wakes, finds nothing new and sleeps again; a loop that is awake needs no
  // post (it tests its flags before it sleeps), so posts never pile up.
  if (sleeping_.load())
    parker_->post();
}

void BaseDispatcher::request_quit() {
  // The queues are asked first, without this dispatcher's mutex: a producer blocked in one of
  // them holds the queue's mutex order before ours.
  for (BaseNode const* node : nodes_)
    detail::release_inputs(*node);
  {
    MutexLock lock(*mutex_);
    if (quit_waker_ != nullptr)
      quit_waker_->wake_for_quit();
  }
  // The scheduler's quit flag is set before this call, so the woken loop sees it.
  parker_->post();
}

// What a blocked push waits on changes under the scheduler's mutex, so the idle test sees it
// together with the flags it reads. A push that begins to wait may be the last thing that makes
// the network idle, so it wakes the idle wait then; one that stops waiting cannot.
template <typename Store>
void BaseDispatcher::change_blocker(Store const& store, bool blocking) {
  Scheduler* const scheduler = scheduler_;
  if (scheduler == nullptr) {
    store();
    return;
  }
  bool idle = false;
  {
    MutexLock lock(scheduler->mutex());
    store();
    idle = blocking && scheduler->idle_locked();
  }
  if (idle)
    scheduler->condition_->notify_all();
}

void BaseDispatcher::watch_queue(QueueingDataProxy* queue) {
  change_blocker([&] { watched_.store(queue); }, true);
}

void BaseDispatcher::unwatch_queue() {
  change_blocker([&] { watched_.store(nullptr); }, false);
}

void BaseDispatcher::watch_fanout(ForwardingDataProxy* fanout) {
  change_blocker([&] { watched_fanout_.store(fanout); }, true);
}

void BaseDispatcher::unwatch_fanout() {
  change_blocker([&] { watched_fanout_.store(nullptr); }, false);
}

bool BaseDispatcher::is_quit_requested() const {
  Scheduler const* const scheduler = scheduler_;
  return scheduler != nullptr && scheduler->to_quit();
}

void BaseDispatcher::set_quit_waker(QuitWaker* waker) {
  MutexLock lock(*mutex_);
  quit_waker_ = waker;
}

void BaseDispatcher::dump_status(std::ostream& os) const {
  Status const status = status_.load();
  bool const triggered = triggered_.load();
  bool const blocked = is_blocked();

  os << "dispatcher[" << static_cast<void const*>(this) << "]: "
     << "count=" << passes_.load() << ", "
     << "status=" << static_cast<int>(status) << "(" << _status_name(status)
     << "), triggered=" << triggered << ", "
     << "(";
  if (status == Wait)
    os << "sw,";
  if (status == Finished)
    os << "sf,";
  if (blocked)
    os << "qu,";
  if (triggered)
    os << "tr,";
  if ((status == Wait && !triggered) || status == Finished || blocked)
    os << "id,";
  os << "), nodes=[" << std::endl;

  bool first = true;
  for (BaseNode const* node : nodes_) {
    if (!first)
      os << ", ";
    first = false;
    os << "  " << node->name() << ":" << std::endl;
    for (std::string const& name : node->get_input_names()) {
      os << "    i: " << name << ": ";
      node->input_map().query(name)->dump(os);
      os << std::endl;
    }
    for (std::string const& name : node->get_output_names()) {
      os << "    o: " << name << ": ";
      node->output_map().query(name)->dump(os);
      os << std::endl;
    }
  }
  os << "]" << std::endl;
}

// --- Variants ------------------------------------------------------------------------------------

OneShot::OneShot() = default;
OneShot::OneShot(std::string const& name) : BaseDispatcher(name) {}
bool OneShot::is_synchronous() const {
  return false;
}
void OneShot::hook_initial() {
  trigger();
}
void OneShot::hook_data_arrival() {}
void OneShot::hook_queue_vacancy() {}

Repeat::Repeat() = default;
Repeat::Repeat(std::string const& name) : BaseDispatcher(name) {}
bool Repeat::is_synchronous() const {
  return false;
}
void Repeat::hook_initial() {
  trigger();
}
void Repeat::hook_end(bool processed) {
  if (processed && loop_flag())
    trigger();
}

TriggeredRepeat::TriggeredRepeat() = default;
TriggeredRepeat::TriggeredRepeat(std::string const& name) : BaseDispatcher(name) {}
bool TriggeredRepeat::is_synchronous() const {
  return false;
}
void TriggeredRepeat::hook_end(bool processed) {
  if (processed && loop_flag())
    trigger();
}

TriggeredMultiShot::TriggeredMultiShot() = default;
TriggeredMultiShot::TriggeredMultiShot(std::string const& name) : BaseDispatcher(name) {}
bool TriggeredMultiShot::is_synchronous() const {
  return true;
}
void TriggeredMultiShot::hook_end(bool processed) {
  if (processed)
    trigger();
}

TriggeredOneShot::TriggeredOneShot() = default;
TriggeredOneShot::TriggeredOneShot(std::string const& name) : BaseDispatcher(name) {}
bool TriggeredOneShot::is_synchronous() const {
  return true;
}

OfflineDispatcher::OfflineDispatcher() = default;
OfflineDispatcher::OfflineDispatcher(std::string const& name) : BaseDispatcher(name) {}
bool OfflineDispatcher::is_synchronous() const {
  return true;
}

}  // namespace dispatch
}  // namespace zelk

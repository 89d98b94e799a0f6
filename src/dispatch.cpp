// Dispatchers: the run loop and firing policy of one node thread.
#include <zelk/dispatch.h>
#include <zelk/scheduler.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <sstream>
#include <utility>

#include <zelk/basenode.h>
#include <zelk/data.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/logger.h>
#include <zelk/node-counters.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>

#include "node-error.h"
#include "proxy-walk.h"
#include "spin.h"
#include "trace.h"

namespace zelk {
namespace dispatch {

thread_local BaseDispatcher* _dispatcher __attribute__((tls_model("initial-exec"))) = nullptr;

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

}  // namespace dispatch

std::string detail::node_error_text(BaseNode const* node, std::exception_ptr const& error) {
  NodeDef const* const def = node->get_nodedef();
  std::ostringstream text;
  text << "Exception in " << (def != nullptr ? def->name() : std::string()) << "(" << node->name()
       << "): " << dispatch::_describe(error) << detail::conversion_context(node, error);
  return text.str();
}

namespace dispatch {

QuitWaker::~QuitWaker() = default;

// --- BaseDispatcher ------------------------------------------------------------------------------

// What the host asked for, and what the last start of the loop's thread made of it. The
// outcomes are written by the loop's thread as it starts and read by the status dump.
struct BaseDispatcher::ThreadSettings {
  int priority = 0;
  std::vector<int> cpus;
  // Whether the last thread start got what was asked for.
  bool priority_refused = false;
  bool affinity_refused = false;
  // Each refusal is told once in the dispatcher's life, not once per run.
  bool priority_warned = false;
  bool affinity_warned = false;
};

BaseDispatcher::BaseDispatcher() : BaseDispatcher(std::string()) {}

BaseDispatcher::BaseDispatcher(std::string const& name) : name_(name) {}

BaseDispatcher::~BaseDispatcher() = default;

void BaseDispatcher::set_priority(int priority) {
  int const highest = sched_get_priority_max(SCHED_FIFO);
  if (priority < 0 || priority > highest)
    throw RuntimeError("dispatcher " + name_ + ": priority " + std::to_string(priority) +
                       " is outside 0 (normal) to " + std::to_string(highest));
  MutexLock lock(mutex_);
  if (!thread_settings_)
    thread_settings_ = std::make_unique<ThreadSettings>();
  thread_settings_->priority = priority;
}

int BaseDispatcher::priority() const {
  MutexLock lock(mutex_);
  return thread_settings_ ? thread_settings_->priority : 0;
}

void BaseDispatcher::set_cpu_affinity(std::vector<int> cpus) {
  for (int const cpu : cpus) {
    if (cpu < 0 || cpu >= CPU_SETSIZE)
      throw RuntimeError("dispatcher " + name_ + ": CPU " + std::to_string(cpu) +
                         " is outside 0 to " + std::to_string(CPU_SETSIZE - 1));
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  MutexLock lock(mutex_);
  if (!thread_settings_)
    thread_settings_ = std::make_unique<ThreadSettings>();
  thread_settings_->cpus = std::move(cpus);
}

std::vector<int> BaseDispatcher::cpu_affinity() const {
  MutexLock lock(mutex_);
  return thread_settings_ ? thread_settings_->cpus : std::vector<int>();
}

// A refused request leaves the thread as it was (normal priority, the process's CPUs): the run
// goes on, only less promptly, which suits a robot whose deployment forgot the real-time limits
// better than a pipeline that will not start. The warnings are written with no lock held.
void BaseDispatcher::apply_thread_settings() {
  int priority = 0;
  std::vector<int> cpus;
  {
    MutexLock lock(mutex_);
    if (!thread_settings_)
      return;
    priority = thread_settings_->priority;
    cpus = thread_settings_->cpus;
  }
  int priority_error = 0;
  if (priority > 0) {
    sched_param param{};
    param.sched_priority = priority;
    priority_error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
  int affinity_error = 0;
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int const cpu : cpus)
      CPU_SET(static_cast<std::size_t>(cpu), &set);
    affinity_error = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  std::string priority_warning;
  std::string affinity_warning;
  {
    MutexLock lock(mutex_);
    ThreadSettings& settings = *thread_settings_;
    settings.priority_refused = priority_error != 0;
    settings.affinity_refused = affinity_error != 0;
    if (priority_error != 0 && !settings.priority_warned) {
      settings.priority_warned = true;
      priority_warning = "dispatcher " + name_ + ": real-time priority " +
                         std::to_string(priority) + " refused (" + std::strerror(priority_error) +
                         "); it runs at normal priority (grant CAP_SYS_NICE or an RLIMIT_RTPRIO "
                         "of at least " +
                         std::to_string(priority) + ")";
    }
    if (affinity_error != 0 && !settings.affinity_warned) {
      settings.affinity_warned = true;
      affinity_warning = "dispatcher " + name_ + ": CPU affinity refused (" +
                         std::strerror(affinity_error) + "); it runs on any CPU of the process";
    }
  }
  if (!priority_warning.empty())
    Logger().warning(priority_warning);
  if (!affinity_warning.empty())
    Logger().warning(affinity_warning);
}

// Under the dispatcher's mutex, so that a quit request from a host thread that comes while the
// host thread that runs the network initialises is ordered before or after the whole reset. A
// trigger from a host thread may come at any moment; one that comes before the reset is
// forgotten, like any trigger before the run.
void BaseDispatcher::initialize(Scheduler& scheduler) {
  MutexLock lock(mutex_);
  // Out of the last run's count first (a run whose thread never started left it busy), then into
  // this one's.
  (void)change_state([](std::uint32_t) { return std::uint32_t{Finalized}; });
  scheduler_.store(&scheduler);
  (void)change_state([](std::uint32_t) { return std::uint32_t{Start} | kInRun; });
  // Posts left from the previous run (a quit request, a late trigger) would only cost a spurious
  // turn of the loop; no thread of this dispatcher runs now.
  parker_.drain();
  // Every run starts like a fresh dispatcher: a loop condition left false by the previous run
  // must not change the pass pattern of the next one.
  loop_.store(true);
}

void BaseDispatcher::finalize() {
  MutexLock lock(mutex_);
  (void)change_state([](std::uint32_t) { return std::uint32_t{Finalized}; });
  scheduler_.store(nullptr);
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
  Scheduler* const scheduler = scheduler_.load();
  passes_.store(0);
  spin_ = true;
  stepped_ = true;
  if (scheduler == nullptr) {
    (void)store_status(Finished);
    return;
  }
  _dispatcher = this;
  apply_thread_settings();

  try {
    hook_initial();
    while (!scheduler->to_quit()) {
      // The readiness test takes no lock. A trigger that comes after it is seen by the step into
      // `Wait` below, or posts the parker. Readiness alone runs a pass only after a pass that
      // stepped: a node that declined while ready waits for the next event.
      if (!scheduler->to_quit() && !is_triggered() &&
          !(is_synchronous() && stepped_ && any_node_ready())) {
        auto const idle_since = std::chrono::steady_clock::now();
        bool parked = false;
        if (!spin_for_trigger(*scheduler, idle_since)) {
          // `Wait` and the sleeping flag in one step: a trigger that came before it is seen
          // below and the loop does not sleep; one that comes after it sees the flag and posts.
          // Without a pending trigger the dispatcher stops counting as busy here, which costs one
          // atomic step on the scheduler's count (and, when this makes the network idle, the
          // wake-up of the idle wait).
          (void)change_state([](std::uint32_t state) {
            return (state & ~kStatusBits) | static_cast<std::uint32_t>(Wait) | kSleeping;
          });
          while (!scheduler->to_quit() && !is_triggered())
            parker_.wait();
          parked = true;
        }
        auto const woke = std::chrono::steady_clock::now();
        // Spin next time only when this trigger came within the spin window: a loop fed at
        // longer gaps would spin in vain before it parks.
        if (parked)
          spin_ = woke - idle_since < kSpinWindow;
        account_wait(idle_since, woke, parked);
      }
      // `Running`, awake, and the trigger consumed, in one step: a pending trigger kept the
      // dispatcher busy, so the count does not change (a loop woken by a quit request alone
      // counts itself busy again until it finishes). The step reads the trigger it consumes, so
      // the values that came before that trigger are visible to the pass.
      if ((state_.load() & (kStatusBits | kTriggered | kSleeping)) != Running)
        (void)store_status(Running, kTriggered | kSleeping);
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
        // Also what the crash report's handler reads, on this thread, to name the node whose
        // step faulted.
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
          // A step that failed inside a wait never reached `note_waiting`.
          waiting_in_step_.store(false, std::memory_order_relaxed);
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

  watched_.store(nullptr);
  watched_fanout_.store(nullptr);
  (void)store_status(Finished, kSleeping | kBlocked);
  _dispatcher = nullptr;
}

// Watches the trigger flag for a moment before the loop parks (see spin.h); made only while
// triggers have been coming within the window (see the loop).
bool BaseDispatcher::spin_for_trigger(Scheduler const& scheduler,
                                      std::chrono::steady_clock::time_point idle_since) {
  if (!spin_ || !detail::spin_allowed())
    return false;
  // Relaxed while spinning: the flag is read again in order before the loop relies on it.
  detail::spin_until([this] { return (state_.load(std::memory_order_relaxed) & kTriggered) != 0; },
                     [&scheduler] { return scheduler.to_quit(); }, idle_since + kSpinWindow);
  bool const caught = is_triggered();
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
  waiting_in_step_.store(false, std::memory_order_relaxed);
  note_pause(&detail::NodeCounters::waiting_ns, detail::TraceKind::Wait, nullptr, start_ns, end_ns);
}

void BaseDispatcher::report(std::exception_ptr error, BaseNode const* node) {
  Scheduler* const scheduler = scheduler_.load();
  if (scheduler == nullptr)
    return;
  if (node != nullptr)
    node->counters().errors.fetch_add(1, std::memory_order_relaxed);
  try {
    std::string const text = node != nullptr
                                 ? detail::node_error_text(node, error)
                                 : "Exception in dispatcher(" + name_ + "): " + _describe(error);
    if (trace_ != nullptr)
      trace_->record_error(node, detail::now_ns(), text);
    RuntimeError wrapped(text);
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
bool BaseDispatcher::idle_state(std::uint32_t state) {
  auto const status = static_cast<Status>(state & kStatusBits);
  if (status == Finished)
    return true;
  if ((state & kBlocked) != 0)
    return true;
  return (state & kTriggered) == 0 && status == Wait;
}

bool BaseDispatcher::is_idle() const {
  return idle_state(state_.load());
}

// Every change of the state word goes through here, so that the scheduler's busy count follows
// the dispatcher (see the count's argument in the scheduler). A change that makes the dispatcher
// busy adds to the count before the step that makes it, and takes that back when the step turned
// out not to need it (a retry found the dispatcher busy already); a change that ends a busy
// stretch takes its count back after the step. The scheduler is read after every load of the
// state, so one read in a state that says `kInRun` is the scheduler of that run (it is set
// before `kInRun` and cleared after), or null, and then the state has changed and the step is
// tried again.
template <typename Change>
std::uint32_t BaseDispatcher::change_state(Change const& change) {
  std::uint32_t current = state_.load();
  Scheduler* counted = nullptr;
  for (;;) {
    std::uint32_t const next = change(current);
    bool const was_busy = busy_state(current);
    bool const becomes_busy = busy_state(next);
    Scheduler* const scheduler = scheduler_.load();
    // A retry that finds the dispatcher in another scheduler's run gives back what it added to
    // the first one.
    if (counted != nullptr && counted != scheduler) {
      counted->remove_busy();
      counted = nullptr;
    }
    if (becomes_busy && !was_busy && counted == nullptr) {
      if (scheduler == nullptr) {
        current = state_.load();
        continue;
      }
      scheduler->add_busy();
      counted = scheduler;
    }
    if (state_.compare_exchange_weak(current, next)) {
      if (counted != nullptr && (was_busy || !becomes_busy))
        counted->remove_busy();
      if (was_busy && !becomes_busy && scheduler != nullptr)
        scheduler->remove_busy();
      return current;
    }
  }
}

std::uint32_t BaseDispatcher::store_status(Status status, std::uint32_t clear) {
  return change_state([status, clear](std::uint32_t state) {
    return (state & ~(kStatusBits | clear)) | static_cast<std::uint32_t>(status);
  });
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
  (void)store_status(status);
}

// A trigger raises the flag in the state word without a lock, so a producer never waits for a
// loop that is busy or just woke. None is lost: the loop raises `kSleeping` in the state word
// before it tests the flag, and the trigger raises the flag and reads `kSleeping` in the same
// step, so either the loop sees the flag or the trigger sees the loop asleep and posts it. A
// flag that was already set has been (or is being) posted by whoever set it, and the loop has
// not consumed it yet. A trigger on a dispatcher that sleeps makes it busy; the trigger adds its
// count before (see `change_state`), while the producer that triggers is still busy itself.
void BaseDispatcher::trigger() {
  if (is_triggered())
    return;
  std::uint32_t const before = change_state([](std::uint32_t state) { return state | kTriggered; });
  if ((before & kTriggered) == 0 && (before & kSleeping) != 0)
    parker_.post();
}

void BaseDispatcher::notify() {
  // A sleeping loop wakes, finds nothing new and sleeps again; a loop that is awake needs no
  // post (it tests its flags before it sleeps), so posts never pile up.
  if ((state_.load() & kSleeping) != 0)
    parker_.post();
}

void BaseDispatcher::request_quit() {
  // The queues are asked first, without this dispatcher's mutex: a producer blocked in one of
  // them holds the queue's mutex order before ours.
  for (BaseNode const* node : nodes_)
    detail::release_inputs(*node);
  {
    MutexLock lock(mutex_);
    if (quit_waker_ != nullptr)
      quit_waker_->wake_for_quit();
  }
  // The scheduler's quit flag is set before this call, so the woken loop sees it.
  parker_.post();
}

// The watched queue and fan-out are only shown in the status dump; the block itself is the
// `kBlocked` flag. Raising it may end the dispatcher's busy stretch (and make the network idle);
// only the thread that makes room ends it, under the mutex the waiting producer holds while it
// tests the room, so the flag is never raised after the room it waits for was made.
void BaseDispatcher::watch_queue(QueueingDataProxy* queue) {
  watched_.store(queue);
  (void)change_state([](std::uint32_t state) { return state | kBlocked; });
}

void BaseDispatcher::unwatch_queue() {
  watched_.store(nullptr);
}

void BaseDispatcher::watch_fanout(ForwardingDataProxy* fanout) {
  watched_fanout_.store(fanout);
  (void)change_state([](std::uint32_t state) { return state | kBlocked; });
}

void BaseDispatcher::unwatch_fanout() {
  watched_fanout_.store(nullptr);
}

void BaseDispatcher::unblock() {
  if (is_blocked())
    (void)change_state([](std::uint32_t state) { return state & ~kBlocked; });
}

bool BaseDispatcher::is_quit_requested() const {
  Scheduler const* const scheduler = scheduler_.load();
  return scheduler != nullptr && scheduler->to_quit();
}

QuitWaker* BaseDispatcher::set_quit_waker(QuitWaker* waker) {
  MutexLock lock(mutex_);
  return std::exchange(quit_waker_, waker);
}

void BaseDispatcher::dump_status(std::ostream& os) const {
  std::uint32_t const state = state_.load();
  auto const status = static_cast<Status>(state & kStatusBits);
  bool const triggered = (state & kTriggered) != 0;
  bool const blocked = (state & kBlocked) != 0;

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
  os << ")";
  {
    // Shown only when asked for, as "priority=fifo 50" and "cpus=2,3", with " refused" when
    // the last start of the thread could not apply it.
    MutexLock lock(mutex_);
    if (thread_settings_ && thread_settings_->priority > 0) {
      os << ", priority=fifo " << thread_settings_->priority;
      if (thread_settings_->priority_refused)
        os << " refused";
    }
    if (thread_settings_ && !thread_settings_->cpus.empty()) {
      os << ", cpus=";
      for (std::size_t k = 0; k < thread_settings_->cpus.size(); ++k)
        os << (k == 0 ? "" : ",") << thread_settings_->cpus[k];
      if (thread_settings_->affinity_refused)
        os << " refused";
    }
  }
  os << ", nodes=[" << std::endl;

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

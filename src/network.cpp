// `NetworkDef` and `Network`: nested networks of nodes, built by a definition's hook and
// executed from end to end.
#include <zelk/network.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

#include <zelk/dataproxy.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/node.h>

#include "active-scheduler.h"
#include "stdout-lock.h"
#include "texts.h"

namespace zelk {

TypedDataProxyFactory<ForwardingDataProxy> _network_input_dataproxy_factory;
TypedDataProxyFactory<ForwardingDataProxy> _network_output_dataproxy_factory;

// The scheduler of the network being executed, null otherwise. Atomic: the SIGUSR1 handler and
// the status watcher read it on other threads while the host thread sets and clears it.
std::atomic<dispatch::Scheduler*> active_scheduler{nullptr};

// The SIGUSR1 disposition in force before the execution began. Written by the executing host
// thread before the library's handler is installed, read by that handler for chaining.
struct sigaction old_sigusr1_handler;

namespace {

constexpr char kDumpByte = 'd';
constexpr char kStopByte = 'q';

// The network holding the process-wide execution slot (the saved disposition, the active
// scheduler, the status watcher). Atomic: claimed with one compare-exchange, so a second
// execution fails at once instead of corrupting the first.
std::atomic<Network*> _executing{nullptr};

// The self-pipe between the SIGUSR1 handler and the status watcher. Created by the first
// execution that succeeds in making it, never closed; both ends are non-blocking, so the handler
// never blocks and stale bytes can be drained. The write end is atomic because the handler reads
// it on whichever thread takes the signal.
std::atomic<int> _status_pipe_write{-1};
int _status_pipe_read = -1;

// The status watcher and the state it shares with the host; owned by the slot holder.
std::thread _status_watcher;
// Atomic: set by the host, read by the watcher when the pipe wakes it.
std::atomic<bool> _watcher_stop{false};
// Whether the library's handler is installed; touched only by the slot holder's host thread.
bool _handler_installed = false;

void _sigusr1_action(int signum, siginfo_t* info, void* context);

// What the handler chains to, taken from `old_sigusr1_handler` before the library's handler is
// installed. Atomic: the handler runs on any thread, also while a later execution saves a new
// disposition, so it reads these lock-free slots and never the saved struct itself.
std::atomic<void (*)(int)> _chain_handler{nullptr};
std::atomic<void (*)(int, siginfo_t*, void*)> _chain_action{nullptr};

// A failure (a full descriptor table) is not remembered: the next execution tries again. Only
// the holder of the `_executing` slot calls this, so executions are serialised and the pipe needs
// no lock of its own; the watcher that reads `_status_pipe_read` starts after it.
void _open_status_pipe() {
  if (_status_pipe_write.load() >= 0)
    return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw RuntimeError("Network::execute: cannot create the status pipe");
  _status_pipe_read = fds[0];
  _status_pipe_write.store(fds[1]);
}

void _drain_status_pipe() {
  char buffer[256];
  for (;;) {
    ssize_t const n = read(_status_pipe_read, buffer, sizeof buffer);
    if (n > 0)
      continue;
    if (n < 0 && errno == EINTR)
      continue;
    return;
  }
}

// Only async-signal-safe work: one byte into the pipe, errno preserved.
void _wake_watcher() {
  if (active_scheduler.load() == nullptr)
    return;
  int const fd = _status_pipe_write.load();
  if (fd < 0)
    return;
  int const saved = errno;
  char const byte = kDumpByte;
  // A full pipe already holds a dump request; losing this byte loses nothing.
  ssize_t const ignored = write(fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

void _chain(int signum, siginfo_t* info, void* context) {
  if (auto const action = _chain_action.load()) {
    siginfo_t local;
    if (info == nullptr) {
      // Called as a one-argument handler: hand the previous handler a minimal record.
      local = siginfo_t();
      local.si_signo = signum;
      local.si_code = SI_USER;
      info = &local;
    }
    action(signum, info, context);
  } else if (auto const handler = _chain_handler.load()) {
    handler(signum);
  }
}

// Only a handler function is chained to: never the default or the ignore disposition, nor the
// library's own handler.
void _publish_chain(struct sigaction const& old) {
  bool const info_form = (old.sa_flags & SA_SIGINFO) != 0;
  _chain_action.store(info_form && old.sa_sigaction != _sigusr1_action ? old.sa_sigaction
                                                                       : nullptr);
  _chain_handler.store(!info_form && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN &&
                               old.sa_handler != sigusr1_handler
                           ? old.sa_handler
                           : nullptr);
}

// The installed action: takes the three-argument form so that a previous SA_SIGINFO handler
// receives the real signal record.
void _sigusr1_action(int signum, siginfo_t* info, void* context) {
  _wake_watcher();
  _chain(signum, info, context);
}

void _install_sigusr1() {
  _open_status_pipe();
  _drain_status_pipe();
  struct sigaction previous;
  sigaction(SIGUSR1, nullptr, &previous);
  old_sigusr1_handler = previous;
  _publish_chain(previous);
  struct sigaction action = {};
  action.sa_sigaction = _sigusr1_action;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) {
    throw RuntimeError("Network::execute: cannot install the SIGUSR1 handler");
  }
  _handler_installed = true;
}

void _restore_sigusr1() {
  if (!_handler_installed)
    return;
  sigaction(SIGUSR1, &old_sigusr1_handler, nullptr);
  _handler_installed = false;
}

// The watcher sleeps in `poll` until the handler (or the host, to stop it) writes a byte. Every
// byte read in one go makes at most one dump, so a burst of signals costs one dump per wake-up.
void _watch_status() {
  pollfd waiting = {};
  waiting.fd = _status_pipe_read;
  waiting.events = POLLIN;
  for (;;) {
    int const ready = poll(&waiting, 1, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    bool dump = false;
    char buffer[64];
    for (;;) {
      ssize_t const n = read(_status_pipe_read, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == kDumpByte)
          dump = true;
      }
    }
    if (_watcher_stop.load())
      return;
    dispatch::Scheduler* scheduler = active_scheduler.load();
    if (!dump || scheduler == nullptr)
      continue;
    try {
      std::ostringstream text;
      scheduler->dump_status(text);
      std::string const composed = text.str();
      MutexLock lock(detail::stdout_mutex());
      std::cout << composed << std::flush;
    } catch (...) {
      // A dump that cannot be composed is skipped; the run goes on.
    }
  }
}

void _start_watcher() {
  _watcher_stop.store(false);
  _status_watcher = std::thread(_watch_status);
}

void _stop_watcher() {
  if (!_status_watcher.joinable())
    return;
  _watcher_stop.store(true);
  char const byte = kStopByte;
  // When the pipe is full the watcher is awake already and sees the flag.
  ssize_t const ignored = write(_status_pipe_write.load(), &byte, 1);
  (void)ignored;
  _status_watcher.join();
}

// ZELK_NO_SIGUSR1 set to anything but "" or "0" opts every network of the process out of the
// status handler.
bool _status_signal_vetoed() {
  char const* const value = std::getenv("ZELK_NO_SIGUSR1");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string _identifier_of(BaseNode const* node) {
  return node != nullptr ? node->get_identifier() : std::string(detail::kNoNode);
}

}  // namespace

void sigusr1_handler(int signum) {
  _wake_watcher();
  _chain(signum, nullptr, nullptr);
}

// --- NetworkDef ----------------------------------------------------------------------------------

NetworkDef::NetworkDef() : NodeDef("Network") {}

NetworkDef::NetworkDef(std::string const& name) : NodeDef(name) {}

NetworkDef::~NetworkDef() = default;

bool NetworkDef::operator()(unsigned long, DataSourceMap&, DataSinkMap&) {
  throw RuntimeError("NetworkDef::operator() is unexpectedly called.");
}

void NetworkDef::reset() {}

void NetworkDef::build_p(Network* network, DataSourceMap* inputs, DataSinkMap* outputs) {
  build(*network, *inputs, *outputs);
}

// --- Network -------------------------------------------------------------------------------------

Network::Network(NetworkDef* def, std::string const& name)
    : BaseNode(def, nullptr, name, _network_input_dataproxy_factory,
               _network_output_dataproxy_factory),
      network_def_(def) {
  def->build(*this, inputs_->as_datasource_map(), outputs_->as_datasink_map());
}

// Members go in reverse order: the scheduler first, then the inner nodes in creation order.
Network::~Network() {
  if (_executing.load() == this) {
    try {
      wind_down();
    } catch (...) {
    }
  }
}

Node* Network::create_node(NodeDef* def, dispatch::BaseDispatcher* dispatcher,
                           std::string const& name) {
  auto node = std::make_unique<Node>(def, dispatcher, name);
  Node* const created = node.get();
  nodes_.push_back(std::move(node));
  return created;
}

Network* Network::create_network(NetworkDef* def, dispatch::BaseDispatcher*,
                                 std::string const& name) {
  auto network = std::make_unique<Network>(def, name);
  Network* const created = network.get();
  nodes_.push_back(std::move(network));
  return created;
}

DataSource& Network::operator[](std::string const& name) {
  return outputs_->as_datasource_map().query(name);
}

Network& Network::operator<<(Input&& input) {
  add_input(std::move(input));
  return *this;
}

void Network::reset() {
  for (auto const& node : nodes_)
    node->reset();
}

void Network::initialize() {
  scheduler_.initialize();
  inputs_->set_running(true);
  outputs_->set_running(true);
  for (auto const& node : nodes_)
    node->initialize();
}

void Network::finalize() {
  for (auto const& node : nodes_)
    node->finalize();
  inputs_->set_running(false);
  outputs_->set_running(false);
  scheduler_.finalize();
}

void Network::dump_graph(std::ostream& os, bool top) const {
  if (top)
    os << "digraph {" << std::endl;
  for (auto const& node : nodes_)
    node->dump_graph(os, false);
  if (top)
    os << "}" << std::endl;
}

bool Network::try_process() {
  return false;
}

std::string Network::get_identifier() const {
  std::ostringstream text;
  text << "Network:" << network_def_->name() << ":" << name_ << ":"
       << static_cast<void const*>(this);
  return text.str();
}

NetworkStructure Network::dump_structure() const {
  NetworkStructure structure;
  structure.identifier = get_identifier();
  structure.is_network = true;
  structure.definition = name_;
  structure.name = name_;
  structure.inputs = get_input_names();
  structure.outputs = get_output_names();
  for (auto const& node : nodes_)
    structure.children.push_back(node->get_identifier());

  for (std::string const& name : structure.inputs) {
    DataProxy* proxy = inputs_->query(name);
    DataSource const* upstream = proxy->get_upstream();
    structure.input_sources[name] =
        NetworkInput{_identifier_of(upstream != nullptr ? upstream->get_node() : nullptr), name};
    auto& targets = structure.inner_input_targets[name];
    for (DataSink const* sink : proxy->get_downstream()) {
      targets.push_back(NetworkOutput{_identifier_of(sink->get_node()), sink->name()});
    }
  }
  for (std::string const& name : structure.outputs) {
    DataProxy* proxy = outputs_->query(name);
    auto& targets = structure.output_targets[name];
    for (DataSink const* sink : proxy->get_downstream()) {
      targets.push_back(NetworkOutput{_identifier_of(sink->get_node()), sink->name()});
    }
    DataSource const* upstream = proxy->get_upstream();
    BaseNode const* producer = upstream != nullptr ? upstream->get_node() : nullptr;
    // Without a producer node the feeder's own name is the best name left, if anything feeds.
    std::string producer_name;
    if (producer != nullptr)
      producer_name = producer->name();
    else if (upstream != nullptr)
      producer_name = upstream->name();
    structure.inner_output_sources[name] = NetworkInput{_identifier_of(producer), producer_name};
  }
  return structure;
}

std::vector<NetworkStructure> Network::dump_structures() const {
  std::vector<NetworkStructure> result;
  result.push_back(dump_structure());
  std::string const identifier = result.front().identifier;
  for (auto const& node : nodes_) {
    for (NetworkStructure& structure : node->dump_structures()) {
      if (structure.parent.empty())
        structure.parent = identifier;
      result.push_back(std::move(structure));
    }
  }
  return result;
}

BaseNode* Network::query_node(std::string const& name) const {
  for (auto const& node : nodes_) {
    if (node->name() == name)
      return node.get();
    if (auto const* network = dynamic_cast<Network const*>(node.get())) {
      if (BaseNode* found = network->query_node(name))
        return found;
    }
  }
  return nullptr;
}

void Network::dispatch() {}

void Network::schedule(dispatch::Scheduler& scheduler) {
  for (auto const& node : nodes_) {
    if (auto* network = dynamic_cast<Network*>(node.get())) {
      network->schedule(scheduler);
    } else if (auto* plain = dynamic_cast<Node*>(node.get())) {
      if (plain->get_dispatcher() != nullptr)
        scheduler.add_dispatcher(plain->get_dispatcher());
      else
        scheduler.add_undriven_node(plain);
    } else {
      throw RuntimeError("Unexpected BaseNode object.");
    }
  }
}

// A stop counts for the execution that is entering or holds the slot when the stop takes the
// mutex. The request is forgotten only at the end of an execution, never at its start, so a stop
// that comes while `execute` claims the slot is kept; a stop while no execution is under way has
// no effect on the next one.
void Network::stop() {
  MutexLock lock(execution_mutex_);
  if (_executing.load() != this && entering_.load() == 0)
    return;
  stop_requested_ = true;
  if (threads_started_)
    scheduler_.request_quit(true);
}

bool Network::is_executing() const {
  return _executing.load() == this;
}

void Network::execute() {
  execute_prepare();
  execute_finish();
}

void Network::execute_prepare() {
  // From here on a stop counts (see `stop`).
  entering_.fetch_add(1);
  {
    MutexLock lock(execution_mutex_);
    entering_.fetch_sub(1);
    Network* expected = nullptr;
    if (!_executing.compare_exchange_strong(expected, this)) {
      // A stop made meanwhile belongs to a run of this network that is under way, if any; kept
      // for no run at all, it would end the next one at once.
      if (expected != this && entering_.load() == 0)
        stop_requested_ = false;
      throw RuntimeError(expected == this
                             ? "Network::execute: the network is already executing"
                             : "Network::execute: another network is already executing");
    }
    threads_started_ = false;
  }
  try {
    // The last run's quit flag goes now rather than when the threads start, so that from the
    // claim on `scheduler().to_quit()` tells whether this run has been asked to quit (as
    // `StopOnSignals` reads it). No stop is lost: until the threads run, a stop is only recorded.
    scheduler_.request_quit(false);
    // Without the status signal neither the handler nor the watcher: the host's SIGUSR1
    // disposition stays as it is.
    bool const status_signal = status_signal_ && !_status_signal_vetoed();
    if (status_signal)
      _install_sigusr1();
    initialize();
    reset();
    active_scheduler.store(&scheduler_);
    schedule(scheduler_);
    if (status_signal)
      _start_watcher();
    scheduler_.start_dispatchers();
    // A stop that came while the threads started is seen here; from now on `stop` reaches the
    // running dispatchers itself. The mutex is not held while the threads start, so a node that
    // stops the network from its first firing does not wait for the others to be created.
    MutexLock lock(execution_mutex_);
    threads_started_ = true;
    if (stop_requested_)
      scheduler_.request_quit(true);
  } catch (...) {
    wind_down();
    throw;
  }
}

void Network::execute_finish() {
  if (_executing.load() != this) {
    throw RuntimeError("Network::execute_finish: the network is not executing");
  }
  try {
    scheduler_.wait_for_idle();
  } catch (...) {
    wind_down();
    throw;
  }
  wind_down();
}

void Network::start() {
  execute_prepare();
}

void Network::wait() {
  execute_finish();
}

// As `execute_finish`, with a deadline on the idle wait: a run that is not idle by then is left
// running, untouched.
bool Network::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (_executing.load() != this) {
    throw RuntimeError("Network::wait_for: the network is not executing");
  }
  try {
    if (!scheduler_.wait_for_idle_until(deadline))
      return false;
  } catch (...) {
    wind_down();
    throw;
  }
  wind_down();
  return true;
}

// Every step runs whatever happened before, so a failed or finished execution leaves the
// network ready to execute again: quit requested, threads joined, the slot released, the nodes
// finalised and SIGUSR1 restored. A failure to finalise passes on after everything else is done.
void Network::wind_down() {
  {
    MutexLock lock(execution_mutex_);
    scheduler_.request_quit(true);
    threads_started_ = false;
  }
  scheduler_.join();
  active_scheduler.store(nullptr);
  _stop_watcher();
  std::exception_ptr failure;
  try {
    for (dispatch::BaseDispatcher* dispatcher : scheduler_.dispatchers())
      dispatcher->finalize();
    finalize();
  } catch (...) {
    failure = std::current_exception();
  }
  _restore_sigusr1();
  {
    MutexLock lock(execution_mutex_);
    // A stop that comes after this belongs to the next execution only if it is entering then.
    stop_requested_ = false;
    _executing.store(nullptr);
  }
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace zelk

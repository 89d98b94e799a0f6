// The extension module `zelk._zelk`: networks, nodes, wiring, runs, the registry and network
// files. The package `zelk` re-exports it (python/zelk/__init__.py).
//
// The GIL is released in every call that can block or runs the network (`execute`, `start`,
// `wait`, `wait_for`, `stop`, pushes and takes); Python nodes take it back only inside their
// steps. The library's errors come to Python as `zelk.Error` (a `zelk.FileError` for a fault in a
// network file) with the library's text, unchanged.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/registry.h>
#include <zelk/stop-signals.h>

#ifdef ZELK_PYTHON_FILES
#include <zelk/files/network-file.h>
#endif
#ifdef ZELK_PYTHON_AUDIO
#include <zelk/audio/registry.h>
#endif
#ifdef ZELK_PYTHON_DDS
#include <zelk/dds/registry.h>
#endif

#include "handles.h"
#include "records.h"
#include "values.h"

namespace zelk_python {

// Python's interrupt (KeyboardInterrupt at its next check); no GIL needed.
void set_python_interrupt() {
#if PY_VERSION_HEX >= 0x030A0000
  PyErr_SetInterruptEx(SIGINT);
#else
  PyErr_SetInterrupt();
#endif
}

Winder::~Winder() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable())
    thread_.join();
  guard_.reset();
}

bool Winder::active() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  return thread_.joinable();
}

void Winder::arm(zelk::Network& network, bool guard_signals) {
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = false;
    error_ = nullptr;
    interrupted_ = false;
  }
  if (guard_signals) {
    try {
      guard_ = std::make_unique<zelk::StopOnSignals>(network, std::vector<int>{SIGINT},
                                                     [this](int) { on_interrupt(); });
    } catch (zelk::RuntimeError const&) {
      // The host guards the process itself (one guard lives at a time).
    }
  }
}

void Winder::disarm() {
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  guard_.reset();
}

void Winder::watch(zelk::Network& network) {
  std::lock_guard<std::mutex> thread_lock(thread_mutex_);
  if (thread_.joinable())
    throw zelk::RuntimeError("a run of network '" + network.name() + "' is under way");
  // The host's signals go to Python's threads, as they do past the library's own threads.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int const signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
    sigaddset(&blocked, signum);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  try {
    thread_ = std::thread([this, &network] {
      std::exception_ptr error;
      try {
        network.wait();
      } catch (...) {
        error = std::current_exception();
      }
      bool interrupted = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        error_ = error;
        interrupted = std::exchange(interrupted_, false);
      }
      // After the threads have been joined, as `execute` raises it.
      if (interrupted)
        set_python_interrupt();
      ended_changed_.notify_all();
    });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Before the guard stops the run. A run wound down already raises at once; one under way
// raises once the winding down is over (see `watch`).
void Winder::on_interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      interrupted_ = true;
      return;
    }
  }
  set_python_interrupt();
}

bool Winder::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (deadline == std::chrono::steady_clock::time_point::max())
    ended_changed_.wait(lock, [this] { return ended_; });
  else
    ended_changed_.wait_until(lock, deadline, [this] { return ended_; });
  return ended_;
}

void Winder::finish() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> thread_lock(thread_mutex_);
    if (!thread_.joinable())
      return;
    // The thread has ended its run already: this join is short.
    thread_.join();
    guard_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    error = std::exchange(error_, nullptr);
  }
  if (error)
    std::rethrow_exception(error);
}

void Root::wind_down() {
  if (!network)
    return;
  try {
    network->stop();
    if (winder.active()) {
      winder.wait_until(std::chrono::steady_clock::time_point::max());
      winder.finish();
    } else if (network->is_executing()) {
      network->wait();
    }
  } catch (std::exception const&) {
    // Nobody is left to hand the run's error to.
  }
}

Root::~Root() {
  if (PyGILState_Check()) {
    py::gil_scoped_release released;
    wind_down();
    network.reset();
  } else {
    wind_down();
    network.reset();
  }
}

namespace {

// Roots whose last reference went on a dispatcher thread: kept, their runs asked to stop, until
// `destroy_orphans` runs on a thread of Python's own. Guarded by `orphans_mutex`, which is held
// only to move roots in and out (with or without the GIL) and nests with no other lock.
std::mutex orphans_mutex;
std::vector<std::unique_ptr<Root>> orphans;

// The deleter of every root's shared pointer.
void destroy_root(Root* root) noexcept {
  if (zelk::dispatch::_dispatcher == nullptr) {
    delete root;
    return;
  }
  // A Python step dropped the last reference: winding the run down here would wait for this
  // very thread to end. The run is asked to stop now and wound down later, elsewhere.
  try {
    root->network->stop();
  } catch (std::exception const&) {
    // Stopping a run that is over already has nothing to do.
  }
  std::lock_guard<std::mutex> lock(orphans_mutex);
  orphans.emplace_back(root);
}

// Winds down and destroys the roots left by `destroy_root`; with the GIL held or not, never on
// a dispatcher thread. A run that is asked to stop ends once its Python steps return.
void destroy_orphans() {
  if (zelk::dispatch::_dispatcher != nullptr)
    return;
  std::vector<std::unique_ptr<Root>> taken;
  {
    std::lock_guard<std::mutex> lock(orphans_mutex);
    taken.swap(orphans);
  }
  // `~Root` winds each run down without the GIL.
  taken.clear();
}

}  // namespace

std::shared_ptr<Root> make_root(std::unique_ptr<zelk::Network> network) {
  return std::shared_ptr<Root>(new Root(std::move(network)), &destroy_root);
}

namespace {

// The root of the last run started from Python; touched only with the GIL held. One network
// executes at a time in a process, so one is enough.
std::weak_ptr<Root> last_started;

// At the interpreter's exit (an `atexit` hook, before the interpreter is torn down): a run still
// under way is stopped and wound down while its threads can still take the GIL, instead of
// meeting a finalised interpreter in the middle of a Python step.
void wind_down_at_exit() {
#ifdef ZELK_PYTHON_STUDIO
  // First: a studio's server thread reads the network and may call into Python.
  stop_studios();
#endif
  stop_change_callbacks();
  destroy_orphans();
  std::shared_ptr<Root> const root = last_started.lock();
  if (!root)
    return;
  py::gil_scoped_release released;
  root->wind_down();
}

// A network made in Python: its terminals are declared when it is made, its nodes are added and
// wired afterwards, through the network's own maps, so its build hook has nothing to do.
class PythonNetworkDef : public zelk::NetworkDef {
 public:
  PythonNetworkDef(std::string const& definition, std::vector<std::string> const& inputs,
                   std::vector<std::string> const& outputs)
      : NetworkDef(definition) {
    for (auto const& name : inputs)
      *this << zelk::Terminal::in(name, "");
    for (auto const& name : outputs)
      *this >> zelk::Terminal::out(name, "");
  }
  void build(zelk::Network&, zelk::DataSourceMap&, zelk::DataSinkMap&) override {}
};

// The Python object for a node of `root`: a `Network` for a nested network, a `Node` otherwise.
py::object node_object(std::shared_ptr<Root> const& root, zelk::BaseNode* node) {
  if (dynamic_cast<zelk::Network*>(node) != nullptr)
    return py::cast(NetworkRef{{root, node}});
  return py::cast(NodeRef{root, node});
}

// The path of `node` inside `network` ("stage/inner"), found by identity.
std::string path_in(zelk::Network const& network, zelk::BaseNode const& node,
                    std::string const& prefix = "") {
  for (auto const& inner : network.nodes()) {
    std::string const path = prefix + inner->name();
    if (inner.get() == &node)
      return path;
    if (auto const* const nested = dynamic_cast<zelk::Network const*>(inner.get())) {
      std::string const found = path_in(*nested, node, path + "/");
      if (!found.empty())
        return found;
    }
  }
  return "";
}

std::string joined(std::vector<std::string> const& names) {
  std::string out;
  for (auto const& name : names)
    out += (out.empty() ? "" : ", ") + name;
  return out.empty() ? "none" : out;
}

// Before a run a node's maps make any name on demand, so a name that is no input of the node's
// kind is refused here, before anything is wired.
void check_input(zelk::BaseNode const& node, std::string const& terminal) {
  zelk::NodeDef const* def = node.get_nodedef();
  if (def == nullptr || def->input_terminals().count(terminal) != 0)
    return;
  std::vector<std::string> names;
  for (auto const& entry : def->input_terminals())
    names.push_back(entry.first);
  throw zelk::RuntimeError("unknown input '" + terminal + "' of node '" + node.name() + "' (kind " +
                           def->name() + "; its inputs: " + joined(names) + ")");
}

// A network file refuses a second node of one name in a network, and so does Python: paths
// (`net.node("stage/inner")`), structure records and messages name nodes by their names.
void check_fresh_name(zelk::Network const& network, std::string const& name) {
  for (auto const& node : network.nodes())
    if (node->name() == name)
      throw zelk::RuntimeError("a second node named '" + name + "' in network '" + network.name() +
                               "'");
}

void check_same_network(std::shared_ptr<Root> const& a, SourceRef const& source) {
  if (a != source.root)
    throw py::value_error("the source " + source.text + " belongs to another network");
}

std::vector<zelk::Input> settings_of(zelk::NodeDef const& def, std::string const& node,
                                     py::object const& settings) {
  std::vector<zelk::Input> inputs;
  if (settings.is_none())
    return inputs;
  for (auto const& item : settings.cast<py::dict>()) {
    std::string const terminal = item.first.cast<std::string>();
    if (def.input_terminals().count(terminal) == 0) {
      std::vector<std::string> names;
      for (auto const& entry : def.input_terminals())
        names.push_back(entry.first);
      throw zelk::RuntimeError("unknown input '" + terminal + "' of node '" + node + "' (kind " +
                               def.name() + "; its inputs: " + joined(names) + ")");
    }
    inputs.emplace_back(terminal, from_python(item.second));
  }
  return inputs;
}

// Creates a node of `kind` (a registered kind's name, or a `zelk.NodeDef` instance) with a
// dispatcher of that kind (None: no dispatcher) and its settings. Everything is made and checked
// before the node joins the network, so a refusal leaves nothing behind.
py::object add_node(NetworkRef const& net, py::object const& kind, std::string const& name,
                    py::object const& dispatcher, py::object const& settings) {
  check_fresh_name(net.network(), name);
  zelk::Registry& registry = zelk::Registry::global();
  std::unique_ptr<zelk::NodeDef> def(py::isinstance<py::str>(kind)
                                         ? registry.make_node(kind.cast<std::string>())
                                         : make_python_definition(kind));
  std::vector<zelk::Input> inputs = settings_of(*def, name, settings);
  std::unique_ptr<zelk::dispatch::BaseDispatcher> made;
  if (!dispatcher.is_none())
    made.reset(registry.make_dispatcher(dispatcher.cast<std::string>(), ""));
  zelk::Node* node = net.network().create_node(def.release(), made.release(), name);
  for (auto& input : inputs)
    node->add_input(std::move(input));
  return py::cast(NodeRef{net.root, node});
}

// The node at `path` ("features/level"); KeyError when there is none.
py::object find(NetworkRef const& net, std::string const& path) {
  zelk::Network* network = &net.network();
  std::size_t begin = 0;
  while (true) {
    std::size_t const slash = path.find('/', begin);
    std::string const name =
        path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    zelk::BaseNode* found = nullptr;
    for (auto const& node : network->nodes())
      if (node->name() == name)
        found = node.get();
    if (found == nullptr)
      throw py::key_error("network '" + net.node->name() + "' has no node '" + path + "'");
    if (slash == std::string::npos)
      return node_object(net.root, found);
    network = dynamic_cast<zelk::Network*>(found);
    if (network == nullptr)
      throw py::key_error("network '" + net.node->name() + "' has no node '" + path + "'");
    begin = slash + 1;
  }
}

// The network a run-control call runs: only the outermost one runs; a nested network's nodes
// run in its enclosing network's run.
zelk::Network& outermost(NetworkRef const& net) {
  if (net.node != net.root->network.get())
    throw py::value_error("network '" + net.node->name() +
                          "' is nested: only the outermost network runs (" +
                          net.root->network->name() + ")");
  return net.network();
}

// A run that `start` began and that has ended since, without a `wait` or `wait_for` that saw
// its end: finished now, before the next run, its error raised here (it is not dropped).
void finish_ended_run(Root& root) {
  // A run under way is left alone: starting another one fails with the library's error.
  if (!root.winder.active() || root.network->is_executing())
    return;
  py::gil_scoped_release released;
  // The run has ended, so its thread is about to record that: a short wait.
  root.winder.wait_until(std::chrono::steady_clock::time_point::max());
  root.winder.finish();
}

bool python_handles_sigint() {
  py::module_ const threading = py::module_::import("threading");
  py::object const main_ident = threading.attr("main_thread")().attr("ident");
  if (!main_ident.equal(threading.attr("get_ident")()))
    return false;
  py::object const handler = py::module_::import("signal").attr("getsignal")(SIGINT);
  return PyCallable_Check(handler.ptr()) != 0;
}

// Waits for the end of a run with the GIL released. On the main thread, while Python handles
// SIGINT, a Ctrl-C stops the run (`Network::stop`, through the library's signal guard): the wait
// returns once the threads are joined, and the signal is then handed to Python's handler, which
// raises KeyboardInterrupt by default. Off the main thread Python never sees the signal, so no
// guard is installed.
template <typename Wait>
void wait_interruptibly(zelk::Network& network, Wait&& wait) {
  // Set by the guard's notice, which comes before the guard stops the run: a wait that the stop
  // ended finds it set, where the guard's own count may still lag behind the stop. Atomic: set
  // on the guard's thread, read here once that thread has been joined.
  std::atomic<bool> signalled{false};
  std::unique_ptr<zelk::StopOnSignals> guard;
  if (python_handles_sigint()) {
    try {
      guard = std::make_unique<zelk::StopOnSignals>(network, std::vector<int>{SIGINT},
                                                    [&signalled](int) { signalled.store(true); });
    } catch (zelk::RuntimeError const&) {
      // The host guards the process itself (one guard lives at a time).
    }
  }
  // Removes the guard; true when it turned a signal into the stop, which is then made pending
  // for Python's handler.
  auto const remove_guard = [&] {
    if (!guard)
      return false;
    guard.reset();
    bool const taken = signalled.load();
    if (taken)
      set_python_interrupt();
    return taken;
  };
  try {
    py::gil_scoped_release released;
    wait();
  } catch (...) {
    // A node's error wins over the signal: it is raised now, and Python's handler runs at the
    // next check of the interpreter.
    remove_guard();
    throw;
  }
  if (remove_guard() && PyErr_CheckSignals() != 0)
    throw py::error_already_set();
}

std::string graph(NetworkRef const& net, bool clustered) {
  std::ostringstream text;
  if (clustered)
    net.network().dump_clustered_graph(text);
  else
    net.network().dump_graph(text, true);
  return text.str();
}

py::list problems(NetworkRef const& net) {
  py::list out;
  for (auto const& p : net.network().check()) {
    py::dict problem;
    problem["node"] = p.node;
    problem["terminal"] = p.terminal;
    problem["text"] = p.text;
    out.append(problem);
  }
  return out;
}

py::list kind_summaries(std::vector<zelk::KindSummary> const& kinds) {
  py::list out;
  for (auto const& k : kinds) {
    py::dict kind;
    kind["name"] = k.name;
    kind["description"] = k.description;
    kind["origin"] = k.origin;
    out.append(kind);
  }
  return out;
}

py::dict describe(std::string const& kind) {
  zelk::KindInfo const info = zelk::Registry::global().describe(kind);
  py::list terminals;
  for (auto const& t : info.terminals) {
    py::dict terminal;
    terminal["name"] = t.name;
    terminal["direction"] = t.direction == zelk::Terminal::In ? "in" : "out";
    terminal["default"] = t.has_default ? py::object(py::make_tuple(t.default_text, t.default_type))
                                        : py::object(py::none());
    terminal["synchronous"] = t.synchronous;
    terminal["description"] = t.description;
    terminals.append(terminal);
  }
  py::dict out;
  out["name"] = info.name;
  out["description"] = info.description;
  out["origin"] = info.origin;
  out["terminals"] = terminals;
  return out;
}

// A kind written in Python, registered by name: its factory makes a fresh instance (the class
// itself, usually) on whichever thread asks, taking the GIL for it. The registry lives as long
// as the process, after the interpreter too, so the factory is never released.
void register_kind(std::string const& name, py::object factory, std::string const& description) {
  PyObject* const callable = factory.release().ptr();
  zelk::Registry::global().add_node_kind(name, description, [callable]() -> zelk::NodeDef* {
    py::gil_scoped_acquire gil;
    py::object const instance = py::reinterpret_borrow<py::object>(callable)();
    return make_python_definition(instance);
  });
}

#ifdef ZELK_PYTHON_FILES
zelk::files::LoadOptions load_options(py::object const& settings, std::string const& plugin_path) {
  zelk::files::LoadOptions options;
  options.plugin_path = plugin_path;
  if (!settings.is_none())
    for (auto const& item : settings.cast<py::dict>())
      options.settings.push_back(
          {item.first.cast<std::string>(), py::str(item.second).cast<std::string>()});
  return options;
}

NetworkRef own(std::unique_ptr<zelk::Network> network) {
  auto root = make_root(std::move(network));
  zelk::BaseNode* node = root->network.get();
  return NetworkRef{{std::move(root), node}};
}
#endif

// The library's exception types, as Python types; made once, alive as long as the process.
PyObject* error_type = nullptr;
PyObject* file_error_type = nullptr;

void translate(std::exception_ptr thrown) {
  try {
    if (thrown)
      std::rethrow_exception(thrown);
#ifdef ZELK_PYTHON_FILES
  } catch (zelk::files::FileError const& error) {
    py::object const raised = py::reinterpret_borrow<py::object>(file_error_type)(error.what());
    raised.attr("file") = error.file();
    raised.attr("line") = error.line();
    raised.attr("column") = error.column();
    raised.attr("message") = error.message();
    PyErr_SetObject(file_error_type, raised.ptr());
#endif
  } catch (zelk::base_error const& error) {
    PyErr_SetString(error_type, error.what());
  }
}

}  // namespace

}  // namespace zelk_python

PYBIND11_MODULE(_zelk, module) {
  using namespace zelk_python;
  module.doc() = "zelk: dataflow networks of node threads (the compiled part of the package).";

  error_type = PyErr_NewExceptionWithDoc("zelk.Error",
                                         "An error of the zelk library; its text "
                                         "is the library's own.",
                                         PyExc_Exception, nullptr);
  file_error_type = PyErr_NewExceptionWithDoc(
      "zelk.FileError", "A fault in a network file: `file`, `line`, `column` and `message`.",
      error_type, nullptr);
  module.add_object("Error", py::handle(error_type));
  module.add_object("FileError", py::handle(file_error_type));
  py::register_exception_translator(translate);

  bind_values(module);
  bind_pynode(module);

  py::class_<SourceRef>(module, "Source",
                        "The producing end of a connection: `node[\"OUTPUT\"]`, or "
                        "`network.inner_input(\"NAME\")` inside a network.")
      .def("__repr__", [](SourceRef const& s) { return "<zelk.Source " + s.text + ">"; });

  py::class_<NodeRef>(module, "Node", "A node of a network (owned by the network).")
      .def_property_readonly("name", [](NodeRef const& n) { return n.node->name(); })
      .def_property_readonly(
          "kind",
          [](NodeRef const& n) {
            return n.node->get_nodedef() != nullptr ? n.node->get_nodedef()->name() : "";
          },
          "The definition's name.")
      .def_property_readonly("inputs", [](NodeRef const& n) { return n.node->get_input_names(); })
      .def_property_readonly("outputs", [](NodeRef const& n) { return n.node->get_output_names(); })
      .def(
          "__getitem__",
          [](NodeRef const& n, std::string const& output) {
            return SourceRef{n.root, &(*n.node)[output], n.node->name() + "." + output};
          },
          py::arg("output"), "The output of that name, to wire into inputs.")
      .def(
          "set",
          [](NodeRef const& n, std::string const& terminal, py::handle value) {
            check_input(*n.node, terminal);
            zelk::Network& root = *n.root->network;
            if (!root.is_executing()) {
              n.node->add_input(zelk::Input(terminal, from_python(value)));
              return;
            }
            // While the network runs, the node's dispatcher reads its inputs: the value goes
            // through the live settings, which the node takes at its next firing.
            std::string const path = path_in(root, *n.node);
            zelk::data const converted = from_python(value);
            py::gil_scoped_release released;
            root.set_setting(path + "." + terminal, converted);
          },
          py::arg("input"), py::arg("value"),
          "Binds an input to a fixed value (a setting); while the network runs, replaces the "
          "setting's value from the node's next firing on (as `Network.set`).")
      .def(
          "connect",
          [](NodeRef const& n, std::string const& terminal, SourceRef const& source) {
            check_same_network(n.root, source);
            check_input(*n.node, terminal);
            n.node->add_input(zelk::Input(terminal, *source.source));
          },
          py::arg("input"), py::arg("source"), "Wires `source` into the input of that name.")
      .def(
          "loop_condition",
          [](NodeRef const& n, SourceRef const& source) {
            check_same_network(n.root, source);
            n.node->loop_condition(zelk::LoopCondition(*source.source));
          },
          py::arg("source"), "Feeds the dispatcher's loop flag from `source`.")
      .def("structure", [](NodeRef const& n) { return structure_record(n.node->dump_structure()); })
      .def("__eq__", [](NodeRef const& a, NodeRef const& b) { return a.node == b.node; })
      .def("__hash__", [](NodeRef const& n) { return std::hash<void const*>()(n.node); })
      .def("__repr__", [](NodeRef const& n) {
        return "<zelk.Node " + n.node->name() + " (" +
               (n.node->get_nodedef() != nullptr ? n.node->get_nodedef()->name() : "") + ")>";
      });

  py::class_<NetworkRef, NodeRef> network_class(module, "Network",
                                                "A network of nodes. The outermost one runs; "
                                                "nested ones are made with `add_network`.");
  network_class
      .def(py::init([](std::string const& name, std::string const& definition,
                       std::vector<std::string> const& inputs,
                       std::vector<std::string> const& outputs) {
             auto root = make_root(std::make_unique<zelk::Network>(
                 new PythonNetworkDef(definition, inputs, outputs), name));
             zelk::BaseNode* node = root->network.get();
             return NetworkRef{{std::move(root), node}};
           }),
           py::arg("name") = "network", py::arg("definition") = "Network",
           py::arg("inputs") = std::vector<std::string>(),
           py::arg("outputs") = std::vector<std::string>())
      .def("add", &add_node, py::arg("kind"), py::arg("name"),
           py::arg("dispatcher") = "TriggeredOneShot", py::arg("settings") = py::none(),
           "Creates a node of `kind` (a registered kind's name or a zelk.NodeDef instance) on a "
           "dispatcher of that kind (None: none) with its settings ({input: value}).")
      .def(
          "add_network",
          [](NetworkRef const& net, std::string const& name, std::string const& definition,
             std::vector<std::string> const& inputs, std::vector<std::string> const& outputs) {
            check_fresh_name(net.network(), name);
            zelk::Network* made = net.network().create_network(
                new PythonNetworkDef(definition, inputs, outputs), nullptr, name);
            return NetworkRef{{net.root, made}};
          },
          py::arg("name"), py::arg("definition") = "Network",
          py::arg("inputs") = std::vector<std::string>(),
          py::arg("outputs") = std::vector<std::string>(),
          "Creates a nested network with those input and output terminals.")
      .def(
          "inner_input",
          [](NetworkRef const& net, std::string const& input) {
            return SourceRef{net.root, &net.network().input_map().as_datasource_map()[input],
                             net.node->name() + "." + input + " (inside)"};
          },
          py::arg("input"), "The network's input as a source for its inner nodes.")
      .def(
          "connect_output",
          [](NetworkRef const& net, std::string const& output, SourceRef const& source) {
            check_same_network(net.root, source);
            net.network().output_map().as_datasink_map()[output] << *source.source;
          },
          py::arg("output"), py::arg("source"),
          "Wires an inner `source` to the network's output of that name.")
      .def("node", &find, py::arg("path"), "The node at `path` (\"features/level\").")
      .def_property_readonly("nodes",
                             [](NetworkRef const& net) {
                               py::list out;
                               for (auto const& node : net.network().nodes())
                                 out.append(node_object(net.root, node.get()));
                               return out;
                             })
      .def(
          "execute",
          [](NetworkRef const& net) {
            zelk::Network& network = outermost(net);
            destroy_orphans();
            finish_ended_run(*net.root);
            last_started = net.root;
            wait_interruptibly(network, [&] { network.execute(); });
          },
          "Runs the network to its end; Ctrl-C (on the main thread) stops it and raises "
          "KeyboardInterrupt once the threads are joined.")
      .def(
          "start",
          [](NetworkRef const& net) {
            zelk::Network& network = outermost(net);
            destroy_orphans();
            finish_ended_run(*net.root);
            last_started = net.root;
            bool const guard_signals = python_handles_sigint();
            py::gil_scoped_release released;
            Winder& winder = net.root->winder;
            // A run under way: the library refuses the start with its own message.
            if (winder.active())
              network.start();
            winder.arm(network, guard_signals);
            try {
              network.start();
            } catch (...) {
              winder.disarm();
              throw;
            }
            winder.watch(network);
          },
          "Starts a run and returns; push and take meanwhile, then `wait`. The run is wound "
          "down when its nodes are done, so a collector's iteration ends then, whether or not "
          "the script waits; `wait` raises the run's error.")
      .def(
          "wait",
          [](NetworkRef const& net) {
            zelk::Network& network = outermost(net);
            Winder& winder = net.root->winder;
            if (!winder.active()) {
              // No run was started here: the library's own answer.
              py::gil_scoped_release released;
              network.wait();
              return;
            }
            // The run's own guard (see `start`) stops it on Ctrl-C and sets Python's interrupt,
            // raised here; a run started on another thread has none, and this wait guards it.
            wait_interruptibly(network, [&] {
              winder.wait_until(std::chrono::steady_clock::time_point::max());
              winder.finish();
            });
            if (PyErr_CheckSignals() != 0)
              throw py::error_already_set();
          },
          "Waits for the end of the run and winds it down; raises the first error of a node.")
      .def(
          "wait_for",
          [](NetworkRef const& net, double timeout) {
            zelk::Network& network = outermost(net);
            py::gil_scoped_release released;
            Winder& winder = net.root->winder;
            if (!winder.active())
              return network.wait_for(std::chrono::duration<double>(timeout));
            // Beyond a century the wait has no deadline, as the library's own.
            auto deadline = std::chrono::steady_clock::time_point::max();
            if (timeout < 3.0e9)
              deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(std::max(timeout, 0.0)));
            if (!winder.wait_until(deadline))
              return false;
            winder.finish();
            return true;
          },
          py::arg("timeout"), "As `wait`, at most `timeout` seconds: False while the run goes on.")
      .def(
          "stop",
          [](NetworkRef const& net) {
            zelk::Network& network = outermost(net);
            py::gil_scoped_release released;
            network.stop();
          },
          "Ends a run under way; `execute` or `wait` then return normally. Any thread.")
      .def_property_readonly("is_executing",
                             [](NetworkRef const& net) { return net.network().is_executing(); })
      .def_property(
          "status_signal", [](NetworkRef const& net) { return net.network().status_signal(); },
          [](NetworkRef const& net, bool on) { net.network().set_status_signal(on); })
      .def(
          "set_trace_file",
          [](NetworkRef const& net, std::string const& path) {
            return net.network().set_trace_file(path);
          },
          py::arg("path"))
      .def("check", &problems, "What the wiring makes certain: [{node, terminal, text}].")
      .def(
          "metrics", [](NetworkRef const& net) { return metrics_record(net.network().metrics()); },
          "The counters of every node for the last run, as plain dicts and lists.")
      .def(
          "structures", [](NetworkRef const& net) { return structure_records(*net.node); },
          "The structure records of the network and all its nodes, in pre-order.")
      .def(
          "dump_graph", [](NetworkRef const& net) { return graph(net, false); },
          "The wiring as DOT text.")
      .def(
          "dump_clustered_graph", [](NetworkRef const& net) { return graph(net, true); },
          "The whole data flow as one DOT digraph with a cluster per nested network.")
      .def("__repr__",
           [](NetworkRef const& net) { return "<zelk.Network " + net.node->name() + ">"; });
  bind_settings(module, network_class);
#ifdef ZELK_PYTHON_STUDIO
  bind_studio(module, network_class);
  module.attr("has_studio") = true;
#else
  module.attr("has_studio") = false;
#endif

  bind_bridges(module);
  py::module_::import("atexit").attr("register")(py::cpp_function(&wind_down_at_exit));

  module.def(
      "node_kinds", [] { return kind_summaries(zelk::Registry::global().node_kinds()); },
      "The registered node kinds: [{name, description, origin}].");
  module.def(
      "dispatcher_kinds",
      [] { return kind_summaries(zelk::Registry::global().dispatcher_kinds()); },
      "The registered dispatcher kinds.");
  module.def("describe", &describe, py::arg("kind"), "A kind with its terminals.");
  module.def("register_kind", &register_kind, py::arg("name"), py::arg("factory"),
             py::arg("description") = "",
             "Registers a Python kind: `factory()` makes a fresh zelk.NodeDef instance.");
  module.def(
      "load_plugin",
      [](std::string const& path) { return zelk::Registry::global().load_plugin(path); },
      py::arg("path"), "Loads a plugin's kinds; False when it is loaded already.");
#ifdef ZELK_PYTHON_AUDIO
  zelk::audio::register_kinds(zelk::Registry::global());
  module.attr("has_audio") = true;
#else
  module.attr("has_audio") = false;
#endif
#ifdef ZELK_PYTHON_DDS
  zelk::dds::register_kinds(zelk::Registry::global());
  module.attr("has_dds") = true;
#else
  module.attr("has_dds") = false;
#endif
#ifdef ZELK_PYTHON_FILES
  module.def(
      "load_network",
      [](std::string const& path, py::object const& settings, std::string const& plugin_path) {
        return own(zelk::files::load_network(path, load_options(settings, plugin_path)));
      },
      py::arg("path"), py::arg("settings") = py::none(), py::arg("plugin_path") = "",
      "Reads and builds a network file; `settings` as zelk-launch --set ({\"node.INPUT\": "
      "\"value\"}).");
  module.def(
      "parse_network",
      [](std::string const& text, std::string const& name, py::object const& settings,
         std::string const& plugin_path) {
        return own(zelk::files::NetworkFile::parse(text, name, load_options(settings, plugin_path))
                       .build());
      },
      py::arg("text"), py::arg("name") = "network", py::arg("settings") = py::none(),
      py::arg("plugin_path") = "", "As load_network, for a text in memory.");
  module.attr("has_files") = true;
#else
  module.attr("has_files") = false;
#endif
}

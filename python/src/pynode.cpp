// Node kinds written in Python: a subclass of `zelk.NodeDef` declares its terminals in its
// `__init__` and implements `step(count, inputs, outputs)`. The node's dispatcher thread holds
// the GIL only inside `step` (and inside `reset`, when the class has one); it waits, and pushes
// into full queues downstream, without it, so a slow or blocked Python node holds back only its
// own node.
#include <pybind11/stl.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

#include "handles.h"
#include "values.h"

namespace zelk_python {

namespace {

struct TerminalDeclaration {
  std::string name;
  std::string description;
  py::object default_value;
  bool synchronous = true;
  std::size_t capacity = 0;
};

// The C++ side of `zelk.NodeDef`: the name and the terminals a Python kind declares.
struct NodeDeclaration {
  explicit NodeDeclaration(std::string name) : name(std::move(name)) {}
  std::string name;
  std::vector<TerminalDeclaration> inputs;
  std::vector<TerminalDeclaration> outputs;
  // A definition serves one node; set when a node takes this instance.
  bool taken = false;
};

// What `step` reads its inputs through; valid only during the step.
struct StepInputs {
  zelk::DataSourceMap* map = nullptr;
  zelk::DataSource& get(std::string const& name) {
    if (map == nullptr)
      throw py::value_error("the inputs of a step are read only during the step");
    return (*map)[name];
  }
};

// What `step` pushes its outputs through; valid only during the step.
struct StepOutputs {
  zelk::DataSinkMap* map = nullptr;
  zelk::DataSink& get(std::string const& name) {
    if (map == nullptr)
      throw py::value_error("the outputs of a step are written only during the step");
    return (*map)[name];
  }
};

// The text of the Python exception being handled, with its traceback.
std::string traceback_text(py::error_already_set& error) {
  try {
    py::object const lines =
        py::module_::import("traceback")
            .attr("format_exception")(error.type(), error.value(), error.trace());
    std::string text = py::str("").attr("join")(lines).cast<std::string>();
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  } catch (py::error_already_set const&) {
    return error.what();
  }
}

// The Python thread state of a dispatcher thread, made on its first Python step and kept until
// the thread ends (at the end of its run), so that a step only takes and gives back the GIL.
// Making and deleting a thread state on every step would cost more than a small step does.
class DispatcherThreadState {
 public:
  DispatcherThreadState() = default;
  DispatcherThreadState(DispatcherThreadState const&) = delete;
  DispatcherThreadState& operator=(DispatcherThreadState const&) = delete;
  // The thread ends: its state is cleared and deleted with the GIL held (the host thread waits
  // for the end of the run without it).
  ~DispatcherThreadState() {
    if (state_ == nullptr)
      return;
    PyEval_RestoreThread(state_);
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();
  }
  // Takes the GIL for this thread.
  void enter() {
    if (state_ == nullptr)
      state_ = PyThreadState_New(PyInterpreterState_Main());
    PyEval_RestoreThread(state_);
  }
  // Gives the GIL back.
  void leave() { PyEval_SaveThread(); }

 private:
  PyThreadState* state_ = nullptr;
};

// Holds the GIL on a dispatcher thread for one step.
class StepGil {
 public:
  StepGil() : state_(thread_state()) { state_.enter(); }
  StepGil(StepGil const&) = delete;
  StepGil& operator=(StepGil const&) = delete;
  ~StepGil() { state_.leave(); }

 private:
  static DispatcherThreadState& thread_state() {
    thread_local DispatcherThreadState state;
    return state;
  }
  DispatcherThreadState& state_;
};

// The definition of a node whose kind is written in Python. It holds the Python instance for
// the node's life; every Python object it holds is dropped with the GIL held.
class PythonDefinition : public zelk::NodeDef {
 public:
  explicit PythonDefinition(py::object instance)
      : NodeDef(instance.cast<NodeDeclaration&>().name), instance_(std::move(instance)) {
    NodeDeclaration& declared = instance_.cast<NodeDeclaration&>();
    if (declared.taken)
      throw py::value_error("the NodeDef '" + declared.name +
                            "' serves a node already: every node needs an instance of its own");
    for (TerminalDeclaration const& t : declared.inputs) {
      zelk::Terminal terminal = zelk::Terminal::in(t.name, t.description);
      if (!t.default_value.is_none())
        terminal.def(from_python(t.default_value));
      terminal.async(!t.synchronous).capacity(t.capacity);
      *this << terminal;
    }
    for (TerminalDeclaration const& t : declared.outputs)
      *this >> zelk::Terminal::out(t.name, t.description);
    step_ = instance_.attr("step");
    if (py::hasattr(instance_, "reset"))
      reset_ = instance_.attr("reset");
    inputs_ = py::cast(StepInputs{});
    outputs_ = py::cast(StepOutputs{});
    declared.taken = true;
  }

  ~PythonDefinition() override {
    py::gil_scoped_acquire gil;
    step_ = py::object();
    reset_ = py::object();
    inputs_ = py::object();
    outputs_ = py::object();
    instance_ = py::object();
  }

  // Called on the node's dispatcher thread only, never on a thread of Python's own.
  bool operator()(std::size_t count, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    StepGil gil;
    StepInputs& inputs = inputs_.cast<StepInputs&>();
    StepOutputs& outputs = outputs_.cast<StepOutputs&>();
    inputs.map = &in;
    outputs.map = &out;
    std::string failure;
    bool stepped = true;
    try {
      py::object const result = step_(count, inputs_, outputs_);
      // Only None, True and False say what a step did: a number or a text is a mistake of the
      // step (a value meant for an output), not a truth to guess from.
      if (result.is_none())
        stepped = true;
      else if (PyBool_Check(result.ptr()))
        stepped = result.ptr() == Py_True;
      else
        failure = "step returned a value of type " + std::string(Py_TYPE(result.ptr())->tp_name) +
                  "; a step returns None or True (a step taken), or False (none)";
    } catch (py::error_already_set& error) {
      failure = traceback_text(error);
    }
    inputs.map = nullptr;
    outputs.map = nullptr;
    if (!failure.empty())
      throw zelk::RuntimeError(failure);
    return stepped;
  }

  void reset() override {
    py::gil_scoped_acquire gil;
    if (!reset_)
      return;
    try {
      reset_();
    } catch (py::error_already_set& error) {
      std::string const failure = traceback_text(error);
      throw zelk::RuntimeError(failure);
    }
  }

 private:
  py::object instance_;
  py::object step_;
  py::object reset_;
  // The objects `step` gets, made once: a step costs no allocation for them.
  py::object inputs_;
  py::object outputs_;
};

}  // namespace

zelk::NodeDef* make_python_definition(py::object instance) {
  if (!py::isinstance<NodeDeclaration>(instance))
    throw py::type_error(
        "a Python node kind is a zelk.NodeDef (did its __init__ call "
        "super().__init__(name)?)");
  return new PythonDefinition(std::move(instance));
}

void bind_pynode(py::module_& module) {
  py::class_<NodeDeclaration>(module, "NodeDef", py::dynamic_attr(),
                              R"(The base of node kinds written in Python.

A subclass calls ``super().__init__(name)``, declares its terminals with ``input`` and ``output``
and implements ``step(self, count, inputs, outputs)``: read ``inputs["NAME"]``, push with
``outputs.push("NAME", value)``; return None or True for a step taken, False for none (the same
count is offered again on the next event); any other return value is the node's error.
``reset(self)``, when defined, runs before every run. An exception in ``step`` is the node's
error, with the traceback's text. Each node needs an instance of its own.)")
      .def(py::init<std::string>(), py::arg("name"))
      .def_property_readonly("name", [](NodeDeclaration const& s) { return s.name; })
      .def(
          "input",
          [](NodeDeclaration& s, std::string const& name, py::object default_value,
             std::string const& description, bool synchronous, std::size_t capacity) {
            s.inputs.push_back(TerminalDeclaration{name, description, std::move(default_value),
                                                   synchronous, capacity});
          },
          py::arg("name"), py::arg("default") = py::none(), py::arg("description") = "",
          py::arg("synchronous") = true, py::arg("capacity") = 0,
          "Declares an input; with a default it is a setting until something is wired to it.")
      .def(
          "output",
          [](NodeDeclaration& s, std::string const& name, std::string const& description) {
            s.outputs.push_back(TerminalDeclaration{name, description, py::none(), true, 0});
          },
          py::arg("name"), py::arg("description") = "", "Declares an output.");

  py::class_<StepInputs>(module, "StepInputs", "The inputs of a step, by terminal name.")
      .def("__getitem__",
           [](StepInputs& s, std::string const& name) { return to_python(s.get(name).last()); })
      .def(
          "relative",
          [](StepInputs& s, std::string const& name, int offset) {
            return to_python(s.get(name).relative(offset));
          },
          py::arg("name"), py::arg("offset"), "The value `offset` steps from the current one.")
      .def(
          "at",
          [](StepInputs& s, std::string const& name, std::size_t index) {
            return to_python(s.get(name).at(index));
          },
          py::arg("name"), py::arg("index"), "The value with this absolute index.")
      .def(
          "set_look_window",
          [](StepInputs& s, std::string const& name, long back, long ahead) {
            s.get(name).set_look_window(back, ahead);
          },
          py::arg("name"), py::arg("look_back"), py::arg("look_ahead"),
          "Keeps `look_back` earlier values and waits for `look_ahead` later ones (on the first "
          "step).");

  py::class_<StepOutputs>(module, "StepOutputs", "The outputs of a step, by terminal name.")
      .def(
          "push",
          [](StepOutputs& s, std::string const& name, py::handle value) {
            zelk::DataSink& sink = s.get(name);
            zelk::data const converted = from_python(value);
            // A push into a full queue waits for its consumer without the GIL.
            py::gil_scoped_release released;
            sink.push(converted);
          },
          py::arg("name"), py::arg("value"))
      .def(
          "close", [](StepOutputs& s, std::string const& name) { s.get(name).close(); },
          py::arg("name"), "Ends the output's stream.")
      .def(
          "ready",
          [](StepOutputs& s, std::string const& name) { return s.get(name).is_sink_ready(); },
          py::arg("name"), "Whether a push now would not wait.");
}

}  // namespace zelk_python

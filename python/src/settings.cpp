// Parameters and live settings from Python: a network's parameters and settings as plain dicts,
// `set` and `get` by path, parameters declared and bound in a network built in Python, and change
// callbacks.
//
// Callbacks run on the thread that made the change, which may be a thread of the library (a C++
// node, a host thread) without the GIL, or a Python thread that called `set`. `set` and the
// removal of a callback release the GIL before they enter the library: the library calls the
// callbacks with none of its locks held, and the removal waits for the calls under way, which
// need the GIL to end. A Python exception in a callback goes to `sys.unraisablehook` (printed
// with its traceback by default), as any exception Python cannot hand to a caller; the change
// itself has been made and stands.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelk/error.h>
#include <zelk/network.h>
#include <zelk/parameters.h>

#include "handles.h"
#include "values.h"

namespace zelk_python {

namespace {

// Set by the interpreter's exit hook: from then on a callback is neither called nor released
// (its interpreter may be gone by the time a network is destroyed). Atomic: read on any thread
// that makes a change or destroys a network.
std::atomic<bool> interpreter_exiting{false};

// What a callback receives.
struct Change {
  std::string path;
  py::object value;
  bool is_parameter = false;
  std::uint64_t sequence = 0;
};

// A Python callable held by the library's callback list, which may drop it on any thread.
class PythonCallback {
 public:
  explicit PythonCallback(py::object callable) : callable_(callable.release().ptr()) {}
  PythonCallback(PythonCallback const&) = delete;
  PythonCallback& operator=(PythonCallback const&) = delete;
  ~PythonCallback() {
    if (interpreter_exiting.load() || Py_IsInitialized() == 0)
      return;  // left to the process's end
    py::gil_scoped_acquire gil;
    Py_DECREF(callable_);
  }

  void operator()(zelk::SettingChange const& change) const {
    if (interpreter_exiting.load())
      return;
    py::gil_scoped_acquire gil;
    py::handle const callable(callable_);
    try {
      callable(Change{change.path, to_python(change.value), change.is_parameter, change.sequence});
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable(py::reinterpret_borrow<py::object>(callable));
    } catch (std::exception const& error) {
      // A value with no Python form, or the like: reported as Python's own faults are.
      PyErr_SetString(PyExc_RuntimeError, error.what());
      PyErr_WriteUnraisable(callable.ptr());
    }
  }

 private:
  // Owned: one reference, released with the GIL.
  PyObject* callable_;
};

// The handle `on_change` returns. It shares the callable with the library's list, so that the
// list's copy, which `remove_change_callback` drops with the library's settings lock held, is
// never the last one: the last one goes with the GIL held (the handle's own end), or when the
// network goes, with no lock of the library held. Taking the GIL under that lock could deadlock
// with a Python thread that holds the GIL and waits for the lock (`parameters()`, `structures()`).
struct CallbackHandle {
  std::shared_ptr<Root> root;
  zelk::Network* network = nullptr;
  std::uint64_t id = 0;
  std::shared_ptr<PythonCallback> callable;
};

py::object optional_number(std::optional<double> const& value) {
  return value ? py::object(py::float_(*value)) : py::object(py::none());
}

py::list choice_list(std::vector<zelk::data> const& choices) {
  py::list out;
  for (auto const& choice : choices)
    out.append(to_python(choice));
  return out;
}

// The keys a rule gives to both kinds of record.
void put_rule(py::dict& out, zelk::ValueRule const& rule) {
  out["min"] = optional_number(rule.min);
  out["max"] = optional_number(rule.max);
  out["choices"] = choice_list(rule.choices);
  out["unit"] = rule.unit;
}

py::dict parameter_record(zelk::ParameterInfo const& info) {
  py::dict out;
  out["path"] = info.path;
  out["type"] = zelk::parameter_type_name(info.type);
  out["value"] = to_python(info.value);
  out["default"] = to_python(info.default_value);
  put_rule(out, info.rule);
  out["description"] = info.description;
  out["bound"] = info.bound;
  return out;
}

py::dict setting_record(zelk::SettingInfo const& info) {
  py::dict out;
  out["path"] = info.path;
  // The type a new value is converted to: the terminal's default's; None when any value goes.
  out["type"] = info.default_value.is_empty()
                    ? py::object(py::none())
                    : py::object(py::str(zelk::readable_typename(info.default_value.get_type())));
  out["value"] = to_python(info.value);
  out["default"] = to_python(info.default_value);
  put_rule(out, info.rule);
  out["description"] = info.rule.help;
  out["bound"] =
      info.parameter.empty() ? py::object(py::none()) : py::object(py::str(info.parameter));
  return out;
}

// A network built in Python declares its parameters and binds them before any run, as a build
// hook does; during a run the tables the nodes read would change under them.
void check_not_running(NetworkRef const& net, char const* what) {
  if (net.root->network->is_executing())
    throw zelk::RuntimeError("network '" + net.node->name() + "': " + what +
                             " while the network runs");
}

zelk::ParameterType type_of(std::string const& name, py::handle type, zelk::data const& value) {
  zelk::ParameterType out = zelk::ParameterType::Float;
  if (!type.is_none()) {
    std::string const text = type.cast<std::string>();
    if (!zelk::parameter_type_from_name(text, out))
      throw py::value_error("parameter '" + name + "': unknown type '" + text +
                            "' (bool, int, float or text)");
    return out;
  }
  // Without a type the default's own decides, as in a network file.
  if (value.is_type<bool>())
    return zelk::ParameterType::Bool;
  if (value.is_type<long>())
    return zelk::ParameterType::Int;
  if (value.is_type<double>())
    return zelk::ParameterType::Float;
  if (value.is_type<std::string>())
    return zelk::ParameterType::Text;
  throw py::type_error("parameter '" + name +
                       "': a default is a bool, an int, a float or a str (or give `type`)");
}

void add_parameter(NetworkRef const& net, std::string const& name, py::handle default_value,
                   py::handle type, py::handle min, py::handle max, py::handle choices,
                   std::string const& unit, std::string const& description) {
  check_not_running(net, "parameters are declared before a run, not");
  zelk::data const value = from_python(default_value);
  zelk::Parameter parameter(name, type_of(name, type, value), value);
  if (!choices.is_none() && (!min.is_none() || !max.is_none()))
    throw py::value_error("parameter '" + name + "': choices go without min and max");
  if (!min.is_none())
    parameter.min(min.cast<double>());
  if (!max.is_none())
    parameter.max(max.cast<double>());
  if (!choices.is_none()) {
    std::vector<zelk::data> list;
    for (py::handle choice : choices)
      list.push_back(from_python(choice));
    parameter.choices(std::move(list));
  }
  parameter.unit(unit).description(description);
  net.network().add_parameter(parameter);
}

void bind_parameter(NetworkRef const& net, std::string const& parameter, NodeRef const& node,
                    std::string const& input) {
  if (node.root != net.root)
    throw py::value_error("the node '" + node.node->name() + "' belongs to another network");
  check_not_running(net, "parameters are bound before a run, not");
  net.network().bind_parameter(parameter, *node.node, input);
}

}  // namespace

void stop_change_callbacks() {
  interpreter_exiting.store(true);
}

void bind_settings(py::module_& module, py::class_<NetworkRef, NodeRef>& network) {
  py::class_<Change>(module, "Change",
                     "A change of a parameter or a setting, as an `on_change` callback receives "
                     "it: `path` (from the network the callback was added to), `value`, "
                     "`is_parameter` and `sequence` (greater for a later change).")
      .def_readonly("path", &Change::path)
      .def_readonly("value", &Change::value)
      .def_readonly("is_parameter", &Change::is_parameter)
      .def_readonly("sequence", &Change::sequence)
      .def("__repr__", [](Change const& c) {
        return "<zelk.Change " + c.path + " = " + py::repr(c.value).cast<std::string>() + ">";
      });

  py::class_<CallbackHandle>(module, "ChangeCallback",
                             "What `on_change` returns: `remove()` ends the calls.")
      .def_readonly("id", &CallbackHandle::id)
      .def(
          "remove",
          [](CallbackHandle const& handle) {
            py::gil_scoped_release released;
            handle.network->remove_change_callback(handle.id);
          },
          "No call begins after it returns, and none is under way (unless the callback removes "
          "itself). Removing twice does nothing.")
      .def("__repr__", [](CallbackHandle const& handle) {
        return "<zelk.ChangeCallback " + std::to_string(handle.id) + " of " +
               handle.network->name() + ">";
      });

  network
      .def(
          "parameters",
          [](NetworkRef const& net) {
            py::list out;
            for (auto const& info : net.network().parameters())
              out.append(parameter_record(info));
            return out;
          },
          "Every parameter of the tree: [{path, type, value, default, min, max, choices, unit, "
          "description, bound}].")
      .def(
          "settings",
          [](NetworkRef const& net) {
            py::list out;
            for (auto const& info : net.network().settings())
              out.append(setting_record(info));
            return out;
          },
          "Every literal input of the tree: [{path, type, value, default, min, max, choices, unit, "
          "description, bound}] (`bound`: the parameter that sets it, or None).")
      .def(
          "set",
          [](NetworkRef const& net, std::string const& path, py::handle value) {
            zelk::Network& network = net.network();
            zelk::data const converted = from_python(value);
            py::gil_scoped_release released;
            network.set(path, converted);
          },
          py::arg("path"), py::arg("value"),
          "Sets a parameter (\"threshold\", \"low.threshold\") or a setting "
          "(\"low/gt.INPUT2\"), before or during a run: a node takes it at its first firing "
          "that begins after the call returns. Paths are taken from this network.")
      .def(
          "get",
          [](NetworkRef const& net, std::string const& path) {
            zelk::data value;
            {
              py::gil_scoped_release released;
              value = net.network().value_of(path);
            }
            return to_python(value);
          },
          py::arg("path"), "The value a parameter or a setting holds now.")
      .def(
          "on_change",
          [](NetworkRef const& net, py::object callable) {
            if (PyCallable_Check(callable.ptr()) == 0)
              throw py::type_error("on_change takes a callable");
            auto held = std::make_shared<PythonCallback>(std::move(callable));
            std::uint64_t const id = net.network().add_change_callback(
                [held](zelk::SettingChange const& change) { (*held)(change); });
            return CallbackHandle{net.root, &net.network(), id, std::move(held)};
          },
          py::arg("callback"),
          "Calls `callback(change)` (a zelk.Change) after every change of a parameter or a "
          "setting of the tree, on the thread that made it; returns a handle with `remove()`.")
      .def("add_parameter", &add_parameter, py::arg("name"), py::arg("default"),
           py::arg("type") = py::none(), py::arg("min") = py::none(), py::arg("max") = py::none(),
           py::arg("choices") = py::none(), py::arg("unit") = "", py::arg("description") = "",
           "Declares a parameter of this network (before any run); `type` is \"bool\", \"int\", "
           "\"float\" or \"text\", or the default's own type when None.")
      .def("bind_parameter", &bind_parameter, py::arg("parameter"), py::arg("node"),
           py::arg("input"),
           "Makes the parameter set `input` of `node` (a node of this network's tree), or the "
           "parameter `input` of a nested network (before any run).");
}

}  // namespace zelk_python

// The host bridges from Python: pushing into a `PublishData` and taking from a `CollectData`.
// Both are safe from several Python threads at once: the GIL is released while a push waits on
// the publisher's bound and while a take waits for a value, so other Python threads run on.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <zelk/node/CollectData.h>
#include <zelk/node/PublishData.h>

#include "handles.h"
#include "values.h"

namespace zelk_python {

namespace {

struct Publisher {
  std::shared_ptr<Root> root;
  // Not owned: the definition of a node of `root`'s network.
  zelk::node::PublishData* publisher = nullptr;
};

struct Collector {
  std::shared_ptr<Root> root;
  // Not owned, as above.
  zelk::node::CollectData* collector = nullptr;
};

// The next value, or nothing when the run is over and drained (or the time ran out). A Ctrl-C
// that stopped the run meanwhile is raised here (KeyboardInterrupt), not at the next value.
std::optional<zelk::data> take(Collector const& c, py::object const& timeout) {
  std::optional<zelk::data> value;
  if (timeout.is_none()) {
    py::gil_scoped_release released;
    value = c.collector->take();
  } else {
    std::chrono::duration<double> const wait(timeout.cast<double>());
    py::gil_scoped_release released;
    value = c.collector->take_for(wait);
  }
  // The stream ended with its run: returned once the run has been wound down, so the end of an
  // iteration comes after what the winding down hands to Python (a Ctrl-C that stopped it).
  if (!value && c.collector->finished() && c.root->winder.active()) {
    py::gil_scoped_release released;
    c.root->winder.wait_until(std::chrono::steady_clock::time_point::max());
  }
  if (PyErr_CheckSignals() != 0)
    throw py::error_already_set();
  return value;
}

template <typename Def>
Def& definition_of(NodeRef const& ref, char const* kind) {
  if (auto* def = dynamic_cast<Def*>(ref.node->get_nodedef()))
    return *def;
  std::string const has =
      ref.node->get_nodedef() != nullptr ? ref.node->get_nodedef()->name() : "network";
  throw py::type_error("node '" + ref.node->name() + "' is a " + has + ", not a " + kind);
}

}  // namespace

void bind_bridges(py::module_& module) {
  py::class_<Publisher>(module, "Publisher",
                        "Pushes values into a running network through a PublishData node.")
      .def(py::init([](NodeRef const& node) {
             return Publisher{node.root,
                              &definition_of<zelk::node::PublishData>(node, "PublishData")};
           }),
           py::arg("node"))
      .def(
          "push",
          [](Publisher const& p, py::handle value) {
            zelk::data converted = from_python(value);
            py::gil_scoped_release released;
            return p.publisher->push(std::move(converted));
          },
          py::arg("value"),
          "Appends a value for the run; True when it is kept. With a capacity, waits (without "
          "the GIL) while the capacity's worth of values wait; False, the value dropped, once the "
          "run has been asked to end or has ended.")
      .def(
          "close", [](Publisher const& p) { p.publisher->close(); },
          "No more values: the stream ends once the values pushed are emitted.")
      .def_property(
          "capacity", [](Publisher const& p) { return p.publisher->capacity(); },
          [](Publisher const& p, std::size_t capacity) { p.publisher->set_capacity(capacity); },
          "How many values may wait before push blocks; 0 (the default) is unbounded.")
      .def_property_readonly("size", [](Publisher const& p) { return p.publisher->size(); })
      .def_property_readonly("blocked_pushes",
                             [](Publisher const& p) { return p.publisher->blocked_pushes(); });

  py::class_<Collector>(module, "Collector",
                        "Takes the values a CollectData node received, in order; iterating ends "
                        "when the run has ended and every value has been taken.")
      .def(py::init([](NodeRef const& node) {
             return Collector{node.root,
                              &definition_of<zelk::node::CollectData>(node, "CollectData")};
           }),
           py::arg("node"))
      .def(
          "take",
          [](Collector const& c, py::object timeout, py::object otherwise) -> py::object {
            std::optional<zelk::data> const value = take(c, timeout);
            return value ? to_python(*value) : otherwise;
          },
          py::arg("timeout") = py::none(), py::arg("default") = py::none(),
          "The next value, waiting (without the GIL) at most `timeout` seconds (None: until one "
          "comes or the run has ended). `default` when none came; `finished` tells the end of "
          "the run from a timeout.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](Collector const& c) -> py::object {
             std::optional<zelk::data> const value = take(c, py::none());
             if (!value)
               throw py::stop_iteration();
             return to_python(*value);
           })
      .def_property_readonly("size", [](Collector const& c) { return c.collector->size(); })
      .def_property_readonly("finished",
                             [](Collector const& c) { return c.collector->finished(); });
}

}  // namespace zelk_python

// `_zelk_reference`: what the Python tests compare the module with, written in C++: a network
// built by a C++ build hook, a C++ kind whose values have no Python mapping, and changes made
// from threads of C++ that never hold the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/dispatch.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/registry.h>

#include "handles.h"
#include "records.h"

namespace {

namespace py = pybind11;

// A value the module does not map: it reaches Python as a zelk.Value.
struct Point {
  int x = 0;
  int y = 0;
};
std::ostream& operator<<(std::ostream& os, Point const& p) {
  return os << "(" << p.x << ", " << p.y << ")";
}

// Definition "PointSource": on its one firing pushes the points (0, 0), (1, 2), (2, 4).
class PointSource : public zelk::NodeDef {
 public:
  PointSource() : NodeDef("PointSource") { *this >> zelk::Terminal::out("OUTPUT", "points"); }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    for (int i = 0; i < 3; ++i)
      out["OUTPUT"].push(Point{i, 2 * i});
    out["OUTPUT"].close();
    return true;
  }
};

// The nested network of the shape below.
class Stage : public zelk::NetworkDef {
 public:
  Stage() : NetworkDef("Stage") {
    *this << zelk::Terminal::in("IN", "");
    *this >> zelk::Terminal::out("OUT", "");
  }
  void build(zelk::Network& net, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    auto& kinds = zelk::Registry::global();
    zelk::Node* gate = net.create_node(kinds.make_node("Greater"),
                                       kinds.make_dispatcher("TriggeredOneShot", ""), "gate");
    *gate << zelk::Input("INPUT2", 0.5);
    *gate << zelk::Input("INPUT1", in["IN"]);
    out["OUT"] << (*gate)["OUTPUT"];
  }
};

// The shape the tests build in Python and read from python/tests/shape.yaml.
class Shape : public zelk::NetworkDef {
 public:
  Shape() : NetworkDef("Shape") {}
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    auto& kinds = zelk::Registry::global();
    zelk::Node* src =
        net.create_node(kinds.make_node("PublishData"), kinds.make_dispatcher("Repeat", ""), "src");
    zelk::Network* stage = net.create_network(new Stage, nullptr, "stage");
    zelk::Node* sink = net.create_node(kinds.make_node("CollectData"),
                                       kinds.make_dispatcher("TriggeredOneShot", ""), "sink");
    *stage << zelk::Input("IN", (*src)["OUTPUT"]);
    *sink << zelk::Input("INPUT", (*stage)["OUT"]);
  }
};

}  // namespace

PYBIND11_MODULE(_zelk_reference, module) {
  zelk::Registry::global().try_add_node_kind<PointSource>("pushes three points, then closes");
  module.def("shape_structures", [] {
    zelk::Network network(new Shape, "shape");
    return zelk_python::structure_records(network);
  });
  // Sets `path` of a zelk.Network to each of `values` in turn, on each of `threads` threads of
  // C++ at once, and joins them; the first error of a set is raised after the join.
  module.def(
      "set_from_threads",
      [](zelk_python::NetworkRef const& net, std::string const& path,
         std::vector<double> const& values, int threads) {
        zelk::Network& network = net.network();
        py::gil_scoped_release released;
        std::mutex mutex;  // guards `error`
        std::exception_ptr error;
        std::vector<std::thread> started;
        for (int t = 0; t < threads; ++t) {
          started.emplace_back([&] {
            try {
              for (double value : values)
                network.set(path, zelk::data(value));
            } catch (...) {
              std::lock_guard<std::mutex> lock(mutex);
              if (!error)
                error = std::current_exception();
            }
          });
        }
        for (auto& thread : started)
          thread.join();
        if (error)
          std::rethrow_exception(error);
      },
      py::arg("network"), py::arg("path"), py::arg("values"), py::arg("threads") = 1);
}

// `Network.serve` and `zelk.Studio`: a studio serving a network to web pages from a Python
// script (built when zelk-studio is, ZELK_BUILD_STUDIO).
//
// A `Studio` object holds the network's root, so the network lives while the studio serves it.
// The studio ends with `stop()`, at the end of a `with` block, when its object goes, or at the
// interpreter's exit (before the runs are wound down). Its server thread may take the GIL (a
// parameter the page sets calls the change callbacks of Python), so every stop is made with the
// GIL released.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zelk/error.h>
#include <zelk/network.h>
#include <zelk/studio/studio.h>

#include "handles.h"

namespace zelk_python {

namespace {

// A started studio and the root of the network it serves. The root goes after the studio.
struct Served {
  Served(std::shared_ptr<Root> served_root, zelk::studio::StudioOptions options)
      : root(std::move(served_root)),
        studio(std::make_unique<zelk::studio::Studio>(*root->network, std::move(options))) {}
  Served(Served const&) = delete;
  Served& operator=(Served const&) = delete;
  ~Served() {
    if (PyGILState_Check()) {
      py::gil_scoped_release released;
      studio.reset();
    } else {
      studio.reset();
    }
  }
  // Idempotent; with or without the GIL (released here when held).
  void stop() {
    if (PyGILState_Check()) {
      py::gil_scoped_release released;
      studio->stop();
    } else {
      studio->stop();
    }
  }
  std::shared_ptr<Root> root;
  std::unique_ptr<zelk::studio::Studio> studio;
};

// Every studio started from Python that may still serve, for the interpreter's exit. Guarded by
// `served_mutex`, held only to add, sweep and copy the list (never while a studio stops, so a
// stop on the server thread's behalf cannot wait for it); nests with no other lock.
std::mutex served_mutex;
std::vector<std::weak_ptr<Served>> served;

}  // namespace

void stop_studios() {
  std::vector<std::shared_ptr<Served>> alive;
  {
    std::lock_guard<std::mutex> lock(served_mutex);
    for (auto const& weak : served)
      if (auto strong = weak.lock())
        alive.push_back(std::move(strong));
    served.clear();
  }
  for (auto const& studio : alive)
    studio->stop();
}

void bind_studio(py::module_& module, py::class_<NetworkRef, NodeRef>& network) {
  py::class_<Served, std::shared_ptr<Served>>(
      module, "Studio",
      "A web page's view of a network: its picture, live states and metrics, parameters, scopes "
      "and run control, served while the object lives (`Network.serve`). A context manager.")
      .def_property_readonly(
          "url", [](Served const& s) { return s.studio->url(); },
          "http://ADDR:PORT/?token=TOKEN: the page, with its token")
      .def_property_readonly(
          "port", [](Served const& s) { return s.studio->port(); }, "The port it listens on.")
      .def_property_readonly(
          "token", [](Served const& s) { return s.studio->token(); },
          "The token every request must carry.")
      .def_property_readonly(
          "serving", [](Served const& s) { return s.studio->serving(); }, "False once stopped.")
      .def_property_readonly(
          "pages", [](Served const& s) { return s.studio->pages(); },
          "How many pages are connected now.")
      .def("stop", &Served::stop,
           "Closes every page and ends the server; the network is left as it is. Idempotent.")
      .def("__enter__", [](std::shared_ptr<Served> const& s) { return s; })
      .def("__exit__", [](Served& s, py::args const&) { s.stop(); })
      .def("__repr__", [](Served const& s) {
        return "<zelk.Studio " +
               (s.studio->serving() ? s.studio->url() : std::string("(stopped)")) + ">";
      });

  network.def(
      "serve",
      [](NetworkRef const& net, int port, std::string const& address, py::object const& token) {
        if (net.node != net.root->network.get())
          throw zelk::RuntimeError("serve the outermost network ('" + net.root->network->name() +
                                   "'); a studio shows its whole tree");
        zelk::studio::StudioOptions options;
        options.port = port;
        options.address = address;
        if (!token.is_none())
          options.token = token.cast<std::string>();
        // The page's Start has no host loop to wake in a script: it is left disabled.
        std::shared_ptr<Served> made;
        {
          // The studio registers a change callback, under the lock that a setter on another
          // thread may hold while a Python change callback waits for the GIL.
          py::gil_scoped_release released;
          made = std::make_shared<Served>(net.root, std::move(options));
          made->studio->start();
        }
        std::lock_guard<std::mutex> lock(served_mutex);
        served.erase(std::remove_if(served.begin(), served.end(),
                                    [](std::weak_ptr<Served> const& w) { return w.expired(); }),
                     served.end());
        served.push_back(made);
        return made;
      },
      py::arg("port") = 0, py::arg("address") = "127.0.0.1", py::arg("token") = py::none(),
      "Serves the network to web pages while the returned zelk.Studio lives: on `address` "
      "(loopback by default; any other address is warned of) and `port` (0: a free one), with "
      "`token` (None: a random one). Its URL is printed on the standard error and is "
      "`studio.url`. Serve a network once it is built: its nodes and wiring must not change "
      "while it is served. Runs may start and end meanwhile.");
}

}  // namespace zelk_python

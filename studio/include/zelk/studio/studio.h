// `Studio`: a web page served by a running program, that shows one network live (its picture,
// the states and metrics of its nodes, scopes on its outputs) and steers it through its
// parameters and settings.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <iostream>
#include <memory>
#include <string>

#include <zelk/export.h>
#include <zelk/studio/export.h>

namespace zelk {
class Network;
namespace studio {

struct ZELK_STUDIO_API StudioOptions {
  // Where to listen. Loopback by default; any other address prints a warning when the studio
  // starts: "zelk studio: listening on ADDR: whoever can reach this port and holds the token can
  // steer the run".
  std::string address = "127.0.0.1";
  // 0: a free port the system picks (see `Studio::port`).
  int port = 0;
  // Empty: a random one (32 hex digits from std::random_device).
  std::string token;
  // State and metrics pushes per second to every page (1 to 50).
  double rate_hz = 10;
  // Values one scope keeps between two pushes; older ones are dropped and counted.
  std::size_t scope_capacity = 512;
  // Pages connected at once; one more gets HTTP 503.
  std::size_t max_pages = 16;
  // Where `start` writes the URL line and warnings; null: nowhere.
  std::ostream* log = &std::cerr;
  // Called on the server thread when a page asks to start the run again. Unset, the page's
  // Start button is disabled. The host wakes its own loop here (it must not call
  // `Network::start` on the server thread: runs belong to the host thread).
  std::function<void()> on_start;
};

// Serves one network to web pages: the picture, live states and metrics, parameters, scopes,
// run control. Construct it after the network is built; the network must outlive it and its
// structure must not change while it serves. Runs may begin and end while it serves.
//
// Threads: construction, `start`, `stop` and destruction belong to one thread (the host's); the
// getters are safe from any thread. The studio runs one server thread of its own, from `start`
// to `stop`; it never waits for a page, and a run never waits for the studio (a scope's tap only
// copies a value handle into a bounded ring).
class ZELK_STUDIO_API Studio {
 public:
  // Reads the network's structure (nodes, edges); host thread. Throws RuntimeError for options
  // out of range (a rate outside 1 to 50, a zero scope capacity or page limit).
  Studio(Network& network, StudioOptions options = {});
  ~Studio();  // stop()
  Studio(Studio const&) = delete;
  Studio& operator=(Studio const&) = delete;
  // Binds and starts the server thread; writes "zelk studio: <url>" to the log. RuntimeError
  // "zelk studio: cannot listen on ADDR:PORT: <reason>" when it cannot bind. Twice: no effect.
  // After `stop` it may start again (on a port the system picks anew when `port` is 0).
  void start();
  // Closes every page, ends the server thread and removes every tap; idempotent.
  void stop();
  bool serving() const;
  int port() const;  // the bound port (0 before start)
  std::string const& token() const;
  std::string url() const;    // "http://ADDR:PORT/?token=TOKEN"
  std::size_t pages() const;  // pages connected now (WebSocket sessions)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace studio
}  // namespace zelk

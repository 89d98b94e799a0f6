// The studio's server: one io_context, run by the one server thread that `Studio::start` starts
// and `Studio::stop` joins. Everything here but the atomics belongs to that thread (or to the
// host thread while the server thread does not run).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zelk/studio/studio.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "json.h"
#include "scopes.h"
#include "snapshot.h"

namespace zelk {
class ForwardingDataProxy;
}

namespace zelk::studio::detail {

class HttpConnection;
class Page;

// What `Studio` holds (its `Impl` is this).
struct Server {
  Server(Network& network, StudioOptions options);

  // A tap on one output, shared by every scope of every page on it.
  struct Tap {
    std::shared_ptr<OutputRing> ring;
    std::size_t scopes = 0;
  };

  // Server thread: the outputs' taps, made by the first scope on an output and removed with the
  // last one.
  std::shared_ptr<OutputRing> open_tap(ForwardingDataProxy* proxy);
  void close_tap(ForwardingDataProxy* proxy);
  // Host thread, after the server thread has ended: removes every tap.
  void remove_taps();

  // Server thread: a page's socket is open (the tick runs while a page is connected) or closed.
  void page_opened(std::shared_ptr<Page> const& page);
  void page_closed(Page* page);
  // Server thread: the 50 Hz tick (timeline samples, state pushes, scope pushes).
  void arm_tick();
  void tick();
  // Server thread: a change of a parameter or setting, to every page.
  void broadcast_change(Json const& change);
  // Server thread: closes the acceptor, every page and every connection.
  void shut_down();
  void accept();

  Network& network;
  StudioOptions const options;
  std::string token;
  // Read once by the constructor (host thread); constant afterwards.
  Structure const structure;
  std::string address_text;

  std::unique_ptr<boost::asio::io_context> io;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> timer;
  std::thread thread;
  std::optional<Sampler> sampler;
  std::chrono::steady_clock::time_point next_state{};
  std::chrono::steady_clock::time_point next_scopes{};
  bool ticking = false;
  bool closing = false;
  std::set<std::shared_ptr<Page>> page_set;
  std::set<HttpConnection*> connections;
  std::map<ForwardingDataProxy*, Tap> taps;
  std::uint64_t change_callback = 0;
  bool has_callback = false;

  // Atomic: read by the getters on any thread, written by the host thread (`serving`, `port`)
  // and by the server thread (`pages`, counting the sockets accepted or being accepted).
  std::atomic<bool> serving{false};
  std::atomic<int> port{0};
  std::atomic<std::size_t> pages{0};
};

}  // namespace zelk::studio::detail

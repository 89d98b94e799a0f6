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
#include <vector>

#include <zelk/studio/studio.h>
#include <zelk/threads.h>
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

  // Constant from the constructor on (the host thread makes them before any server thread).
  Network& network;
  StudioOptions const options;
  std::string const token;
  Structure const structure;
  std::string const address_text;

  // Made by `Studio::start` and let go by `Studio::stop` on the host thread, while no server
  // thread runs; used only by the server thread in between.
  std::unique_ptr<boost::asio::io_context> io;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  // The tick's timer, and the close's deadline once `closing`.
  std::optional<boost::asio::steady_timer> timer;
  // The server thread, named "zelk-studio"; started by `Studio::start`, joined by `Studio::stop`.
  std::unique_ptr<Thread> thread;
  std::optional<Sampler> sampler;

  // The server thread's own (the host thread's only while no server thread runs).
  std::chrono::steady_clock::time_point next_state{};
  std::chrono::steady_clock::time_point next_scopes{};
  // Whether the tick runs: while a page is connected.
  bool ticking = false;
  // Raised when the ticks start again after a pause (see `arm_tick`).
  std::uint64_t tick_chain = 0;
  // The server is stopping: nothing new is accepted, answered or ticked.
  bool closing = false;
  // The pages whose WebSocket is open; a page leaves it when its socket is done.
  std::set<std::shared_ptr<Page>> page_set;
  // Not owned: the HTTP connections alive (each is kept by its pending operation's handler).
  std::set<HttpConnection*> connections;
  // The outputs watched, each with its ring and the scopes on it.
  std::map<ForwardingDataProxy*, Tap> taps;

  // The network's change callback, registered by `start` and removed by `stop` (host thread).
  std::uint64_t change_callback = 0;
  bool has_callback = false;

  // Atomic: read by the getters on any thread, written by the host thread (`serving`, `port`)
  // and by the server thread (`pages`, counting the sockets accepted or being accepted).
  std::atomic<bool> serving{false};
  std::atomic<int> port{0};
  std::atomic<std::size_t> pages{0};
};

}  // namespace zelk::studio::detail

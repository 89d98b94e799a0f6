// The connections of the studio's server, all on the server thread: an HTTP connection reads
// requests (bounded) and answers them, or hands a WebSocket upgrade to a `Page`, which speaks
// the studio's protocol with one page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http.h"
#include "json.h"
#include "protocol.h"
#include "server.h"

namespace zelk::studio::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Limits of what a client may send or make the server hold.
inline constexpr std::size_t kMaxHeader = 8 * 1024;
inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kMaxQueued = 64;
inline constexpr std::size_t kMaxScopes = 8;
inline constexpr std::size_t kMaxConnections = 64;

// One TCP connection's HTTP requests, one at a time (keep-alive), each read within a time-out and
// bounded (headers of at most `kMaxHeader`, no body), answered by `answer` or handed over as a
// WebSocket. Kept alive by the handler of its pending operation.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Server& impl, boost::asio::ip::tcp::socket socket);
  ~HttpConnection();
  void run();
  // Ends the connection at once (the server is stopping).
  void close();

 private:
  void read();
  void on_read(beast::error_code error);
  void write(Response response, bool then_close);

  Server& impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxHeader * 2};
  std::optional<http::request_parser<http::empty_body>> parser_;
  // The answer being written; kept alive until the write ends.
  std::shared_ptr<Response> response_;
};

// One page's WebSocket: the hello, its requests and replies, the pushes of state, changes and
// scopes through a bounded queue that drops the oldest pushes when the page reads too slowly.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(Server& impl, beast::tcp_stream&& stream);
  // Completes the upgrade; the page counts in `pages` from the upgrade decision to `finish`.
  void accept(Request request);
  void send_state(Json state);
  void send_change(std::string const& path, std::string text);
  void push_scopes();
  // The server is stopping: a close frame when nothing is being written, else the socket is
  // closed at once.
  void close();

 private:
  enum class Kind { Reply, State, Scope, Change };
  struct Out {
    Kind kind;
    std::string text;
    std::string path;  // of a change, which replaces an earlier one of the same path
  };
  struct Scope {
    ForwardingDataProxy* proxy;
    std::shared_ptr<OutputRing> ring;
    std::uint64_t next;
    std::uint64_t dropped;
  };

  void read();
  void on_read(beast::error_code error);
  void handle(std::string const& text);
  Json answer(Message const& request);
  void reply(Json const& message);
  void enqueue(Out out);
  void write_next();
  void on_write(beast::error_code error);
  // The socket is done: its scopes close, it no longer counts as a page.
  void finish();

  Server& impl_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<Out> out_;
  // The front of `out_` is being written.
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  // Reading waits while this many replies are queued: a page that sends and never reads cannot
  // make the server hold more.
  bool read_paused_ = false;
  std::size_t replies_ = 0;
  std::uint64_t lost_ = 0;
  std::map<long, Scope> scopes_;
  long next_scope_ = 0;
  std::vector<data> drained_;
};

}  // namespace zelk::studio::detail

/*
 * Serves the studio's clients with asynchronous Beast operations, first as HTTP and then, after an
 * accepted upgrade, as a WebSocket. A connection alternates read and write until an error, a
 * closing answer or an upgrade, which moves its socket into a new page. A page reads and writes
 * side by side: requests go through handle and answer, while replies and pushes share one queue
 * that is written one message at a time. Handlers hold a shared pointer to their object, which
 * keeps it alive while an operation is pending. A page ends through finish, whatever the cause.
 */
#include "session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <zelk/basenode.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/network.h>

namespace zelk::studio::detail {

namespace asio = boost::asio;

namespace {

// A request's headers must come within this time, and an idle keep-alive connection ends after it.
constexpr auto kRequestTimeout = std::chrono::seconds(10);

}  // namespace

// Must be owned by a shared_ptr before run, because read calls shared_from_this. The server's set
// holds plain pointers, so the destructor has to undo this insert or a dangling one would stay.
HttpConnection::HttpConnection(Server& impl, asio::ip::tcp::socket socket)
    : impl_(impl), stream_(std::move(socket)) {
  impl_.connections.insert(this);
}

HttpConnection::~HttpConnection() {
  impl_.connections.erase(this);
}

void HttpConnection::run() {
  read();
}

// The pending operation completes with an error later, and its handler drops the last reference.
// The server's set is therefore not changed during this call.
void HttpConnection::close() {
  stream_.close();
}

void HttpConnection::read() {
  // A Beast parser takes one message only, so each request gets a fresh one. The buffer stays,
  // since it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kMaxHeader);
  // No request carries a body: a Content-Length or chunked body is refused by the parser.
  parser_->body_limit(0);
  stream_.expires_after(kRequestTimeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
}

void HttpConnection::on_read(beast::error_code error) {
  if (impl_.closing)
    return;
  if (error == http::error::end_of_stream || error == asio::error::operation_aborted ||
      error == beast::error::timeout || error == asio::error::connection_reset) {
    stream_.close();
    return;
  }
  if (error == http::error::header_limit) {
    // No complete request was parsed, so the version is given as 11, Beast's number for HTTP/1.1.
    write(text_response(http::status::request_header_fields_too_large, "headers too large\n", 11,
                        false),
          true);
    return;
  }
  if (error) {
    write(text_response(http::status::bad_request, "bad request\n", 11, false), true);
    return;
  }
  Request request = parser_->release();
  if (websocket::is_upgrade(request)) {
    http::status const status = check_upgrade(request, impl_.token);
    if (status != http::status::ok) {
      write(
          text_response(
              status, status == http::status::forbidden ? "a valid token is needed\n" : "refused\n",
              request.version(), false),
          true);
      return;
    }
    // The count includes upgrades still under way. Load and increment need not be one step, as
    // only the server thread changes it.
    if (impl_.pages.load() >= impl_.options.max_pages) {
      write(text_response(http::status::service_unavailable, "too many pages\n", request.version(),
                          false),
            true);
      return;
    }
    // From here on finish must run exactly once to give the place back.
    impl_.pages.fetch_add(1);
    // The WebSocket stream has its own time-outs; the HTTP deadline, if left set, would cut the
    // page off.
    stream_.expires_never();
    auto page = std::make_shared<Page>(impl_, std::move(stream_));
    page->accept(std::move(request));
    return;
  }
  Response response = answer(request, impl_.token);
  // Read before the move, which leaves the response unusable here.
  bool const keep = response.keep_alive();
  write(std::move(response), !keep);
}

// async_write only refers to the message, so the member owns it until the handler runs. The next
// read waits for the end of the write, which keeps answers in the order of their requests.
void HttpConnection::write(Response response, bool then_close) {
  response_ = std::make_shared<Response>(std::move(response));
  stream_.expires_after(kRequestTimeout);
  http::async_write(stream_, *response_,
                    [self = shared_from_this(), then_close](beast::error_code error, std::size_t) {
                      self->response_.reset();
                      if (error || then_close || self->impl_.closing) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                        ignored);
                        self->stream_.close();
                        return;
                      }
                      self->read();
                    });
}

Page::Page(Server& impl, beast::tcp_stream&& stream) : impl_(impl), ws_(std::move(stream)) {}

void Page::accept(Request request) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "zelk-studio");
  }));
  ws_.read_message_max(kMaxMessage);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
    // A failed handshake also ends in finish, which calls page_closed although page_opened never
    // ran, so page_closed has to accept a page it does not know.
    if (error || self->impl_.closing) {
      self->finish();
      return;
    }
    self->impl_.page_opened(self);
    Json hello =
        hello_message(self->impl_.structure, self->impl_.network, self->impl_.options.rate_hz,
                      static_cast<bool>(self->impl_.options.on_start));
    hello["run"] = self->impl_.sampler->run();
    // The hello counts in replies_ until it is written. It is queued before the first read, so no
    // answer can precede it.
    self->reply(hello);
    self->read();
  });
}

void Page::read() {
  ws_.async_read(in_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->on_read(error);
  });
}

void Page::on_read(beast::error_code error) {
  if (error) {
    // A message over the bound ends the connection: the socket closes with 1009 (too big).
    finish();
    return;
  }
  if (!ws_.got_text())
    reply(reply_error(nullptr, "malformed message: binary frames are not read"));
  else
    handle(beast::buffers_to_string(in_.data()));
  // Without this the next message would be appended to the one just handled.
  in_.consume(in_.size());
  if (finished_ || closing_)
    return;
  // Each message read adds one reply, so the count stops at 64 with no read pending. When a
  // written reply brings it to 63, on_write starts reading again.
  if (replies_ >= kMaxQueued)
    read_paused_ = true;
  else
    read();
}

// Gives one reply per message, errors included. An exception from answer, for example out of the
// host's on_start, becomes an error reply instead of unwinding through the io_context.
void Page::handle(std::string const& text) {
  Message const request = read_message(text);
  if (!request.error.empty()) {
    reply(reply_error(request.id, request.error));
    return;
  }
  Json answered;
  try {
    answered = answer(request);
  } catch (std::exception const& e) {
    answered = reply_error(request.id, e.what());
  }
  reply(answered);
}

Json Page::answer(Message const& request) {
  Network& network = impl_.network;
  if (request.type == "set") {
    try {
      network.set(request.path, request.value);
    } catch (std::exception const& e) {
      return reply_error(request.id, e.what());
    }
    Json ok = reply_ok(request.id);
    ok["path"] = request.path;
    ok["value"] = value_json(network.value_of(request.path));
    return ok;
  }
  if (request.type == "subscribe") {
    BaseNode* const node = network.find_node(request.path);
    if (node == nullptr)
      return reply_error(request.id, "no node '" + request.path + "'");
    std::vector<std::string> const outputs = node->get_output_names();
    ForwardingDataProxy* proxy = nullptr;
    // An unknown name and a proxy of another type both leave the pointer null and get the same
    // error.
    if (std::find(outputs.begin(), outputs.end(), request.output) != outputs.end())
      proxy = dynamic_cast<ForwardingDataProxy*>(node->get_output_proxy(request.output));
    if (proxy == nullptr)
      return reply_error(request.id,
                         "node '" + request.path + "' has no output '" + request.output + "'");
    // Tested before open_tap, so a refused request leaves no tap behind.
    if (scopes_.size() >= kMaxScopes)
      return reply_error(request.id,
                         "a page has at most " + std::to_string(kMaxScopes) + " scopes");
    std::shared_ptr<OutputRing> ring = impl_.open_tap(proxy);
    long const id = next_scope_++;
    // The scope starts at the ring's head, even when other scopes already share the ring. Head and
    // kind are taken first because the ring pointer is moved into the scope below.
    std::uint64_t const head = ring->head();
    char const* kind = value_kind(ring->first());
    scopes_.emplace(id, Scope{proxy, std::move(ring), head, 0});
    Json ok = reply_ok(request.id);
    ok["scope"] = id;
    ok["kind"] = kind;
    return ok;
  }
  if (request.type == "unsubscribe") {
    auto const found = scopes_.find(request.scope);
    if (found == scopes_.end())
      return reply_error(request.id, "no scope " + std::to_string(request.scope));
    // The proxy pointer is stored in the entry, so the tap is closed before the entry is erased.
    impl_.close_tap(found->second.proxy);
    scopes_.erase(found);
    return reply_ok(request.id);
  }
  if (request.type == "stop") {
    network.stop();
    return reply_ok(request.id);
  }
  if (request.type == "start") {
    if (!impl_.options.on_start)
      return reply_error(request.id, "the host does not start runs from the page");
    if (network.is_executing())
      return reply_error(request.id, "a run is under way");
    // Runs on the server thread, so no page is served until the host's function returns.
    impl_.options.on_start();
    return reply_ok(request.id);
  }
  // status
  Json ok = reply_ok(request.id);
  ok["text"] = status_text(impl_.structure, network);
  return ok;
}

void Page::reply(Json const& message) {
  ++replies_;
  enqueue({Kind::Reply, to_text(message), {}});
}

void Page::send_state(Json state) {
  // Replaces the zero set by Sampler::state. The count belongs to this page and is never reset, so
  // it is a running total.
  state["lost"] = lost_;
  enqueue({Kind::State, to_text(state), {}});
}

void Page::send_change(std::string const& path, std::string text) {
  // A change not yet written is replaced by a later one of the same path: what waits for a slow
  // page stays bounded by the number of paths.
  std::size_t const first = writing_ ? 1 : 0;
  // The new text goes to the tail, not into the old place: with changes of a and b waiting,
  // another change of a leaves b, a.
  for (std::size_t i = first; i < out_.size(); ++i) {
    if (out_[i].kind == Kind::Change && out_[i].path == path) {
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  enqueue({Kind::Change, std::move(text), path});
}

void Page::push_scopes() {
  for (auto& [id, scope] : scopes_) {
    drained_.clear();
    std::uint64_t const lost = scope.ring->read(scope.next, drained_);
    scope.dropped += lost;
    // A loss is reported even without new values. The scope's dropped counts values missed in the
    // ring, while lost_ counts whole messages removed from the queue.
    if (drained_.empty() && lost == 0)
      continue;
    Json values = Json::array();
    for (data const& value : drained_)
      values.push_back(scope_value(value));
    drained_.clear();
    Json message = {{"type", "scope"},
                    {"scope", id},
                    {"dropped", scope.dropped},
                    {"values", std::move(values)}};
    enqueue({Kind::Scope, to_text(message), {}});
  }
}

void Page::enqueue(Out out) {
  if (finished_)
    return;
  out_.push_back(std::move(out));
  // Over the bound, the oldest state or scope push goes (never the one being written, never a
  // reply, the hello or a change), and the page hears of it in the next state's "lost".
  if (out_.size() > kMaxQueued) {
    std::size_t const first = writing_ ? 1 : 0;
    for (std::size_t i = first; i < out_.size(); ++i) {
      // With 64 entries held, a 65th removes one push, which may be the new one itself. If only
      // replies and changes wait, nothing is removed and the queue grows past 64.
      if (out_[i].kind == Kind::State || out_[i].kind == Kind::Scope) {
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i));
        ++lost_;
        break;
      }
    }
  }
  write_next();
}

void Page::write_next() {
  // Beast allows one write at a time, and its text must live until the write completes, so the
  // entry is popped in on_write. Once closing_ is set, whatever is still queued is not sent.
  if (writing_ || closing_ || finished_ || out_.empty())
    return;
  writing_ = true;
  ws_.text(true);
  ws_.async_write(
      asio::buffer(out_.front().text),
      [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_write(error); });
}

void Page::on_write(beast::error_code error) {
  writing_ = false;
  // The queue can be empty here, because finish may have cleared it while the write was pending.
  if (!out_.empty()) {
    if (out_.front().kind == Kind::Reply && replies_ > 0)
      --replies_;
    out_.pop_front();
  }
  if (error) {
    finish();
    return;
  }
  if (closing_) {
    close();
    return;
  }
  if (read_paused_ && replies_ < kMaxQueued) {
    read_paused_ = false;
    read();
  }
  write_next();
}

void Page::close() {
  if (finished_)
    return;
  closing_ = true;
  if (writing_)
    return;  // `on_write` comes back here
  // The result is ignored: the socket is closed whether or not the client answered the close
  // frame.
  ws_.async_close(websocket::close_code::going_away,
                  [self = shared_from_this()](beast::error_code) {
                    beast::get_lowest_layer(self->ws_).close();
                    self->finish();
                  });
}

void Page::finish() {
  if (finished_)
    return;
  // Read, write and close handlers can all fail on the same socket. Setting the flag first lets
  // one of them clean up, so the page count drops once and each tap is closed once.
  finished_ = true;
  beast::get_lowest_layer(ws_).close();
  for (auto& [id, scope] : scopes_)
    impl_.close_tap(scope.proxy);
  scopes_.clear();
  out_.clear();
  impl_.pages.fetch_sub(1);
  // Comes last, as it takes the page out of the server's set; the handler that led here still
  // holds the page until it returns.
  impl_.page_closed(this);
}

}  // namespace zelk::studio::detail

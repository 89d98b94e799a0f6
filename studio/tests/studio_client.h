// A client of the studio for its tests: raw HTTP requests and a WebSocket page, each operation
// bounded by a deadline (an operation that does not finish in time fails the test, never hangs).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace studio_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
// Ordered, as the studio writes its messages ("type" first).
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs `io` until `done` or the deadline; false at the deadline.
inline bool run_until(asio::io_context& io, bool const& done,
                      std::chrono::milliseconds timeout = 10s) {
  io.restart();
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    auto const now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    io.run_one_for(deadline - now);
  }
  return true;
}

struct HttpAnswer {
  int status = 0;
  std::string text;  // the whole response, headers and body
  bool has(std::string const& part) const { return text.find(part) != std::string::npos; }
};

// Sends `request` as it is on a new connection and reads until the server closes it.
inline HttpAnswer raw_http(int port, std::string const& request,
                           std::chrono::milliseconds timeout = 10s) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(socket, asio::buffer(request));
  std::string text;
  char chunk[4096];
  bool done = false;
  std::function<void()> next = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](beast::error_code error, std::size_t n) {
      text.append(chunk, n);
      if (error)
        done = true;
      else
        next();
    });
  };
  next();
  HttpAnswer answer;
  if (!run_until(io, done, timeout)) {
    ADD_FAILURE() << "no end of the HTTP answer to: " << request.substr(0, 200);
    return answer;
  }
  answer.text = text;
  if (text.rfind("HTTP/1.1 ", 0) == 0 && text.size() >= 12)
    answer.status = std::stoi(text.substr(9, 3));
  return answer;
}

// "GET TARGET HTTP/1.1" with a Host and `extra` header lines, closed after the answer.
inline HttpAnswer get(int port, std::string const& target, std::string const& extra = "",
                      std::string const& method = "GET") {
  return raw_http(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\n" + extra + "Connection: close\r\n\r\n");
}

// One page: a WebSocket to the studio.
class Page {
 public:
  // Opens "/ws" with `query` ("?token=T") and optional extra headers; `error` holds why the
  // handshake failed, and `status` the HTTP status of a refusal.
  Page(int port, std::string const& query, std::string const& origin = "",
       std::string const& cookie = "")
      : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws_.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& r) {
      if (!origin.empty())
        r.set(http::field::origin, origin);
      if (!cookie.empty())
        r.set(http::field::cookie, cookie);
    }));
    ws_.read_message_max(64 << 20);
    bool done = false;
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), "/ws" + query,
                        [&](beast::error_code e) {
                          error = e;
                          done = true;
                        });
    if (!run_until(io_, done))
      error = asio::error::timed_out;
    status = static_cast<int>(response_.result_int());
    open = !error;
  }

  void send(std::string const& text, bool binary = false) {
    ws_.binary(binary);
    bool done = false;
    beast::error_code e;
    ws_.async_write(asio::buffer(text), [&](beast::error_code w, std::size_t) {
      e = w;
      done = true;
    });
    if (!run_until(io_, done))
      ADD_FAILURE() << "the page could not send";
    if (e)
      write_error = e;
  }
  void send(Json const& message) { send(message.dump()); }

  // The next message, or nothing at the deadline or when the socket closed (`read_error`).
  std::optional<Json> read(std::chrono::milliseconds timeout = 10s) {
    if (reading_) {
      if (!run_until(io_, read_done_, timeout))
        return std::nullopt;
    } else {
      reading_ = true;
      read_done_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](beast::error_code e, std::size_t) {
        read_error = e;
        read_done_ = true;
      });
      if (!run_until(io_, read_done_, timeout))
        return std::nullopt;
    }
    reading_ = false;
    if (read_error)
      return std::nullopt;
    return Json::parse(beast::buffers_to_string(buffer_.data()));
  }
  // The next message of `type` (others are skipped), or nothing by the deadline.
  std::optional<Json> read_type(std::string const& type, std::chrono::milliseconds timeout = 10s) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<Json> message = read(left);
      if (!message)
        return std::nullopt;
      if ((*message)["type"] == type)
        return message;
    }
    return std::nullopt;
  }
  // The reply to the request with `id`.
  std::optional<Json> request(Json message, std::chrono::milliseconds timeout = 10s) {
    Json const id = message["id"];
    send(message);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<Json> reply = read_type("reply", left);
      if (!reply)
        return std::nullopt;
      if ((*reply)["id"] == id)
        return reply;
    }
    return std::nullopt;
  }
  void close() {
    if (!open)
      return;
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run_until(io_, done, 5s);
    open = false;
  }
  // The close code the server sent, once a read failed with `closed`.
  websocket::close_reason reason() const { return ws_.reason(); }

  beast::error_code error;
  beast::error_code read_error;
  beast::error_code write_error;
  int status = 0;
  bool open = false;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
};

}  // namespace studio_test

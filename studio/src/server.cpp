#include "server.h"

#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <boost/asio/ip/address.hpp>

#include "session.h"

namespace zelk::studio::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long the pages have to answer the close frame when the studio stops.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
constexpr auto kTick = std::chrono::milliseconds(20);
// Scope pushes per second, at most.
constexpr double kScopeRate = 30;

std::string random_token() {
  std::random_device device;
  std::ostringstream text;
  char const* const digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i)
    text << digits[device() % 16];
  return text.str();
}

// A token is sent in URLs and a cookie as it is: only characters that need no escaping there.
bool token_fits(std::string const& token) {
  if (token.size() > 256)
    return false;
  for (char const c : token) {
    bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (!plain)
      return false;
  }
  return true;
}

// The address as a URL names it: an IPv6 address in brackets.
std::string url_host(std::string const& text) {
  boost::system::error_code error;
  asio::ip::address const address = asio::ip::make_address(text, error);
  if (error)
    return text;
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

StudioOptions checked(StudioOptions options) {
  if (!(options.rate_hz >= 1 && options.rate_hz <= 50))
    throw RuntimeError("zelk studio: rate_hz must be 1 to 50");
  if (options.scope_capacity == 0)
    throw RuntimeError("zelk studio: scope_capacity must be at least 1");
  if (options.max_pages == 0)
    throw RuntimeError("zelk studio: max_pages must be at least 1");
  if (options.port < 0 || options.port > 65535)
    throw RuntimeError("zelk studio: port must be 0 to 65535");
  if (!token_fits(options.token))
    throw RuntimeError(
        "zelk studio: a token holds at most 256 letters, digits, '-', '_', '.' and '~'");
  return options;
}

}  // namespace

Server::Server(Network& network_, StudioOptions options_)
    : network(network_),
      options(checked(std::move(options_))),
      token(options.token.empty() ? random_token() : options.token),
      structure(read_structure(network_)),
      address_text(url_host(options.address)) {}

std::shared_ptr<OutputRing> Server::open_tap(ForwardingDataProxy* proxy) {
  Tap& tap = taps[proxy];
  if (!tap.ring) {
    tap.ring = std::make_shared<OutputRing>(options.scope_capacity);
    std::shared_ptr<OutputRing> ring = tap.ring;
    proxy->set_tap([ring](data const& value) { ring->push(value); });
  }
  ++tap.scopes;
  return tap.ring;
}

void Server::close_tap(ForwardingDataProxy* proxy) {
  auto const found = taps.find(proxy);
  if (found == taps.end())
    return;
  if (--found->second.scopes == 0) {
    proxy->set_tap({});
    taps.erase(found);
  }
}

void Server::remove_taps() {
  for (auto& [proxy, tap] : taps)
    proxy->set_tap({});
  taps.clear();
}

void Server::page_opened(std::shared_ptr<Page> const& page) {
  page_set.insert(page);
  if (!ticking) {
    ticking = true;
    ++tick_chain;
    Clock::time_point const now = Clock::now();
    next_state = now;
    next_scopes = now;
    timer->expires_at(now);
    arm_tick();
  }
}

void Server::page_closed(Page* page) {
  for (auto it = page_set.begin(); it != page_set.end(); ++it) {
    if (it->get() == page) {
      page_set.erase(it);
      break;
    }
  }
  if (page_set.empty()) {
    // With no page the server thread sleeps: nothing samples an idle run.
    ticking = false;
    if (!closing)
      timer->cancel();
    else
      io->stop();
  }
}

void Server::arm_tick() {
  // A tick that had come due as the last page left belongs to a chain that ended: a later page's
  // chain must not run twice.
  timer->async_wait([this, chain = tick_chain](boost::system::error_code error) {
    if (error || !ticking || closing || chain != tick_chain)
      return;
    tick();
    // On a fixed schedule; a late tick does not push the next ones back, nor bunch them up.
    Clock::time_point next = timer->expiry() + kTick;
    if (next < Clock::now())
      next = Clock::now() + kTick;
    timer->expires_at(next);
    arm_tick();
  });
}

void Server::tick() {
  sampler->sample();
  Clock::time_point const now = Clock::now();
  if (now >= next_state) {
    next_state += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.rate_hz));
    if (next_state < now)
      next_state = now;
    Json const state = sampler->state(now);
    for (std::shared_ptr<Page> const& page : page_set)
      page->send_state(state);
  }
  if (now >= next_scopes) {
    next_scopes += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / kScopeRate));
    if (next_scopes < now)
      next_scopes = now;
    for (std::shared_ptr<Page> const& page : page_set)
      page->push_scopes();
  }
}

void Server::broadcast_change(Json const& change) {
  std::string const text = to_text(change);
  std::string const path = change["path"].get<std::string>();
  for (std::shared_ptr<Page> const& page : page_set)
    page->send_change(path, text);
}

void Server::accept() {
  acceptor->async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
    if (closing || error == asio::error::operation_aborted)
      return;
    if (!error) {
      if (connections.size() >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<HttpConnection>(*this, std::move(socket))->run();
      }
    }
    accept();
  });
}

void Server::shut_down() {
  closing = true;
  boost::system::error_code ignored;
  acceptor->close(ignored);
  timer->cancel();
  // Each closes its socket; the connection goes when its handlers have run.
  std::vector<HttpConnection*> const open(connections.begin(), connections.end());
  for (HttpConnection* connection : open)
    connection->close();
  if (page_set.empty()) {
    io->stop();
    return;
  }
  for (std::shared_ptr<Page> const& page : page_set)
    page->close();
  // Pages that do not answer the close frame in time are cut off with the io_context.
  timer->expires_after(kCloseGrace);
  timer->async_wait([this](boost::system::error_code) { io->stop(); });
}

}  // namespace zelk::studio::detail

/*
 * Serves a network to web pages from one thread of its own: start() binds the port and launches
 * the thread, and stop() ends and joins it. In between, one timer chain drives the pushes: each
 * tick takes a sample and, when due, sends every page the state or its scope data. The chain runs
 * only while a page is open. Setting changes arrive on whichever thread made them and are posted
 * to the io_context, so broadcasts stay on the server thread. start() builds the io_context,
 * timer, acceptor and sampler anew, so a stopped studio can start again with the same token and
 * structure.
 */
#include <zelk/studio/studio.h>

#include <ostream>
#include <random>
#include <sstream>
#include <utility>

#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/network.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "server.h"
#include "session.h"

namespace zelk::studio {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long the pages have to answer the close frame when the studio stops.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
// Has to equal detail::Sampler::kPeriod (0.02 s), the spacing the sampler gives for its timeline
// samples.
constexpr auto kTick = std::chrono::milliseconds(20);
// Scope pushes per second, at most.
constexpr double kScopeRate = 30;

// 32 digits of 4 bits each make 128 random bits; 16 divides the range of `unsigned int`, so the
// remainder favours no digit.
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
  // An empty token passes; the Server constructor then puts a random one in its place.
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
  // Text that is no address passes through unchanged here; start() parses it again and reports the
  // error.
  if (error)
    return text;
  // "::1" becomes "[::1]", so its colons cannot be taken for the one before the port.
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

StudioOptions checked(StudioOptions options) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The upper bound of 50 matches the 20 ms tick, as states go out on ticks only.
  if (!(options.rate_hz >= 1 && options.rate_hz <= 50))
    throw RuntimeError("zelk studio: rate_hz must be 1 to 50");
  if (options.scope_capacity == 0)
    throw RuntimeError("zelk studio: scope_capacity must be at least 1");
  if (options.max_pages == 0)
    throw RuntimeError("zelk studio: max_pages must be at least 1");
  // This range makes the cast to `unsigned short` in start() lossless; with 0 the system picks the
  // port.
  if (options.port < 0 || options.port > 65535)
    throw RuntimeError("zelk studio: port must be 0 to 65535");
  if (!token_fits(options.token))
    throw RuntimeError(
        "zelk studio: a token holds at most 256 letters, digits, '-', '_', '.' and '~'");
  return options;
}

}  // namespace

struct Studio::Impl : detail::Server {
  using Server::Server;
};

// Members are initialised in the order the class declares them, so `options` has to be declared
// ahead of `token` and `address_text`, which read it.
detail::Server::Server(Network& network_, StudioOptions options_)
    : network(network_),
      options(checked(std::move(options_))),
      token(options.token.empty() ? random_token() : options.token),
      structure(detail::read_structure(network_)),
      address_text(url_host(options.address)) {}

// All scopes on one proxy share one ring and one tap: a second call only raises the count to 2.
// Each call needs its own close_tap().
std::shared_ptr<detail::OutputRing> detail::Server::open_tap(ForwardingDataProxy* proxy) {
  Tap& tap = taps[proxy];
  if (!tap.ring) {
    tap.ring = std::make_shared<detail::OutputRing>(options.scope_capacity);
    std::shared_ptr<detail::OutputRing> ring = tap.ring;
    // The tap holds its own reference to the ring, so the ring outlives the map entry for as long
    // as the tap function exists.
    proxy->set_tap([ring](data const& value) { ring->push(value); });
  }
  ++tap.scopes;
  return tap.ring;
}

void detail::Server::close_tap(ForwardingDataProxy* proxy) {
  auto const found = taps.find(proxy);
  if (found == taps.end())
    return;
  if (--found->second.scopes == 0) {
    proxy->set_tap({});
    taps.erase(found);
  }
}

// Drops the taps whatever their scope counts; stop() calls it once the server thread has been
// joined.
void detail::Server::remove_taps() {
  for (auto& [proxy, tap] : taps)
    proxy->set_tap({});
  taps.clear();
}

void detail::Server::page_opened(std::shared_ptr<detail::Page> const& page) {
  page_set.insert(page);
  if (!ticking) {
    ticking = true;
    ++tick_chain;
    Clock::time_point const now = Clock::now();
    next_state = now;
    next_scopes = now;
    // Due at once, so the first page gets a state without waiting out a period.
    timer->expires_at(now);
    arm_tick();
  }
}

void detail::Server::page_closed(detail::Page* page) {
  for (auto it = page_set.begin(); it != page_set.end(); ++it) {
    if (it->get() == page) {
      page_set.erase(it);
      break;
    }
  }
  if (page_set.empty()) {
    // With no page the server thread sleeps: nothing samples an idle run.
    ticking = false;
    // While closing, the timer is counting the grace period, and the last page to leave ends the
    // run early instead.
    if (!closing)
      timer->cancel();
    else
      io->stop();
  }
}

void detail::Server::arm_tick() {
  // A tick that had come due as the last page left belongs to a chain that ended: a later page's
  // chain must not run twice.
  timer->async_wait([this, chain = tick_chain](boost::system::error_code error) {
    // cancel() cannot recall a handler that is already queued with success, hence the checks
    // beyond `error`.
    if (error || !ticking || closing || chain != tick_chain)
      return;
    tick();
    // On a fixed schedule; a late tick does not push the next ones back, nor bunch them up.
    Clock::time_point next = timer->expiry() + kTick;
    // A tick due at 100 ms that ends at 105 is followed by one at 120; if it ends at 130, the next
    // is at 150.
    if (next < Clock::now())
      next = Clock::now() + kTick;
    timer->expires_at(next);
    arm_tick();
  });
}

void detail::Server::tick() {
  // Sampling comes first, so a state sent on this tick includes this tick's letters.
  sampler->sample();
  Clock::time_point const now = Clock::now();
  if (now >= next_state) {
    next_state += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.rate_hz));
    if (next_state < now)
      next_state = now;
    // Composed once for all pages: state() forgets the samples it hands out, so a call per page
    // would leave the later ones an empty timeline.
    Json const state = sampler->state(now);
    for (std::shared_ptr<detail::Page> const& page : page_set)
      page->send_state(state);
  }
  if (now >= next_scopes) {
    // Counted from the last due time, not from now: due times 0, 33, 67 and 100 ms fall on ticks
    // 0, 40, 80 and 100. Counting from now would give one push per 40 ms, 25 a second.
    next_scopes += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / kScopeRate));
    if (next_scopes < now)
      next_scopes = now;
    for (std::shared_ptr<detail::Page> const& page : page_set)
      page->push_scopes();
  }
}

void detail::Server::broadcast_change(Json const& change) {
  std::string const text = detail::to_text(change);
  std::string const path = change["path"].get<std::string>();
  for (std::shared_ptr<detail::Page> const& page : page_set)
    page->send_change(path, text);
}

void detail::Server::accept() {
  acceptor->async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
    // These two cases end the accept chain; after another error the next accept is still armed.
    if (closing || error == asio::error::operation_aborted)
      return;
    if (!error) {
      if (connections.size() >= detail::kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<detail::HttpConnection>(*this, std::move(socket))->run();
      }
    }
    accept();
  });
}

void detail::Server::shut_down() {
  // Set before anything is closed, so that handlers finishing later neither accept again nor tick.
  closing = true;
  boost::system::error_code ignored;
  acceptor->close(ignored);
  timer->cancel();
  // Each closes its socket; the connection goes when its handlers have run.
  std::vector<detail::HttpConnection*> const open(connections.begin(), connections.end());
  // Runs over a copy, so a connection leaving `connections` meanwhile cannot upset the loop.
  for (detail::HttpConnection* connection : open)
    connection->close();
  if (page_set.empty()) {
    io->stop();
    return;
  }
  for (std::shared_ptr<detail::Page> const& page : page_set)
    page->close();
  // Pages that do not answer the close frame in time are cut off with the io_context.
  timer->expires_after(kCloseGrace);
  timer->async_wait([this](boost::system::error_code) { io->stop(); });
}

Studio::Studio(Network& network, StudioOptions options)
    : impl_(std::make_unique<Impl>(network, std::move(options))) {}

Studio::~Studio() {
  stop();
}

void Studio::start() {
  Impl& impl = *impl_;
  if (impl.serving.load())
    return;
  impl.io = std::make_unique<asio::io_context>(1);
  impl.closing = false;
  impl.ticking = false;
  impl.sampler.emplace(impl.structure, impl.network, static_cast<bool>(impl.options.on_start));
  impl.timer.emplace(*impl.io);
  impl.acceptor.emplace(*impl.io);
  std::string const where = impl.options.address + ":" + std::to_string(impl.options.port);
  boost::system::error_code error;
  // Each step below runs only if those before it succeeded, so `error` keeps the first failure.
  asio::ip::address const address = asio::ip::make_address(impl.options.address, error);
  asio::ip::tcp::endpoint const endpoint(address, static_cast<unsigned short>(impl.options.port));
  if (!error)
    impl.acceptor->open(endpoint.protocol(), error);
  if (!error)
    impl.acceptor->set_option(asio::socket_base::reuse_address(true), error);
  if (!error)
    impl.acceptor->bind(endpoint, error);
  if (!error)
    impl.acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    // The acceptor and the timer refer to the io_context and must go before it. `serving` is still
    // false, so start() may be tried again.
    impl.acceptor.reset();
    impl.timer.reset();
    impl.io.reset();
    throw RuntimeError("zelk studio: cannot listen on " + where + ": " + error.message());
  }
  // Read back from the socket, because a configured port of 0 is replaced by the one the system
  // chose.
  impl.port.store(impl.acceptor->local_endpoint().port());

  // Changes come on the setter's thread; the pages hear of them on the server thread.
  impl.change_callback = impl.network.add_change_callback([&impl](SettingChange const& change) {
    detail::Json message = {{"type", "changed"},
                            {"path", change.path},
                            {"parameter", change.is_parameter},
                            {"value", detail::value_json(change.value)}};
    asio::post(*impl.io, [&impl, message = std::move(message)] { impl.broadcast_change(message); });
  });
  impl.has_callback = true;
  // Must precede the thread: run() returns at once when the io_context has no work, and the
  // pending accept is that work while no page is open.
  impl.accept();
  impl.thread = std::make_unique<Thread>([&impl] { impl.io->run(); });
  impl.thread->set_name("zelk-studio");
  impl.serving.store(true);

  if (impl.options.log != nullptr) {
    std::ostream& log = *impl.options.log;
    if (!address.is_loopback())
      log << "zelk studio: listening on " << impl.address_text
          << ": whoever can reach this port and holds the token can steer the run\n";
    log << "zelk studio: " << url() << "\n" << std::flush;
  }
}

void Studio::stop() {
  Impl& impl = *impl_;
  if (!impl.serving.load())
    return;
  // After this no change is posted to the io_context.
  if (impl.has_callback) {
    impl.network.remove_change_callback(impl.change_callback);
    impl.has_callback = false;
  }
  // Posted, so the acceptor, timer and pages are closed on the thread that uses them; join()
  // returns once shut_down() or the last page has stopped the io_context.
  asio::post(*impl.io, [&impl] { impl.shut_down(); });
  impl.thread->join();
  impl.thread.reset();
  // The server thread is gone: what its handlers held is let go here, on the host thread.
  impl.page_set.clear();
  impl.remove_taps();
  impl.acceptor.reset();
  impl.timer.reset();
  impl.io.reset();
  impl.connections.clear();
  impl.pages.store(0);
  impl.port.store(0);
  impl.serving.store(false);
}

bool Studio::serving() const {
  return impl_->serving.load();
}

int Studio::port() const {
  return impl_->port.load();
}

std::string const& Studio::token() const {
  return impl_->token;
}

std::string Studio::url() const {
  return "http://" + impl_->address_text + ":" + std::to_string(port()) + "/?token=" + impl_->token;
}

std::size_t Studio::pages() const {
  return impl_->pages.load();
}

}  // namespace zelk::studio

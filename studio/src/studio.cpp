#include <zelk/studio/studio.h>

#include <memory>
#include <ostream>
#include <utility>

#include <zelk/error.h>
#include <zelk/network.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "protocol.h"
#include "server.h"

namespace zelk::studio {

namespace asio = boost::asio;

struct Studio::Impl : detail::Server {
  using Server::Server;
};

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
    impl.acceptor.reset();
    impl.timer.reset();
    impl.io.reset();
    throw RuntimeError("zelk studio: cannot listen on " + where + ": " + error.message());
  }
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

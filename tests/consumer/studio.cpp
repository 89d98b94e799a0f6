// Builds against an installed zelk-studio (which needs no Boost of its users): a studio serves a
// network of one node on a free loopback port, and stops.
#include <zelk/studio/studio.h>
#include <zelk/zelk-lib.h>

#include <iostream>
#include <memory>
#include <sstream>

namespace {

class Empty : public zelk::NetworkDef {
 public:
  Empty() : NetworkDef("Empty") {}
  void build(zelk::Network& network, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    network.create_node(new zelk::node::NOP, new zelk::dispatch::OneShot, "nop");
  }
};

}  // namespace

int main() {
  zelk::Network network(new Empty, "empty");
  std::ostringstream log;
  zelk::studio::StudioOptions options;
  options.log = &log;
  zelk::studio::Studio studio(network, options);
  studio.start();
  if (studio.port() <= 0 || log.str() != "zelk studio: " + studio.url() + "\n") {
    std::cerr << "consumer-studio: the studio did not start: " << log.str();
    return 1;
  }
  studio.stop();
  std::cout << "consumer-studio: served on a free port and stopped\n";
  return 0;
}

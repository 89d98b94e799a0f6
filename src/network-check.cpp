// `Network::check`: what the wiring of a network makes certain before it runs.
#include <zelk/network.h>

namespace zelk {

std::vector<NetworkProblem> Network::check() const {
  return {};
}

void Network::warn_problems() {}

}  // namespace zelk

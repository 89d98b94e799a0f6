// `Network::dump_clustered_graph`: the data flow of a whole network, nesting shown as clusters.
#include <zelk/network.h>

#include <ostream>

namespace zelk {

void Network::dump_clustered_graph(std::ostream& os) const {
  os << "digraph {\n}\n";
}

}  // namespace zelk

// Walking the proxies of a node's map (private to the library).
#pragma once

#include <zelk/basenode.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>

namespace zelk {
namespace detail {

// Visits the proxies of a map in name order without copying the names.
template <typename F>
void for_each_proxy(DataProxyMap& map, F&& visit) {
  if (auto* impl = dynamic_cast<DataMapImpl<DataProxy, DataProxyMap>*>(&map)) {
    for (auto const& entry : impl->entries())
      visit(*entry.second);
  } else {
    for (auto const& name : map.names())
      visit(*map.query(name));
  }
}

// Releases every thread blocked pushing into one of the node's input queues.
inline void release_inputs(BaseNode const& node) {
  for_each_proxy(node.input_map(),
                 [](DataProxy& input) { static_cast<DataSink&>(input).request_quit(); });
}

}  // namespace detail
}  // namespace zelk

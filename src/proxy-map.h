// Making a node's proxy maps inside the library (private to the library): the owning form of
// the public `DataProxyMap::create`, which hands its caller a raw pointer.
#pragma once

#include <memory>

#include <zelk/dataproxy-map.h>

namespace zelk {
namespace detail {

// A new map of `factory`'s proxies for `node` (which may be null).
std::unique_ptr<DataProxyMap> make_proxy_map(DataProxyFactory& factory, BaseNode* node);

}  // namespace detail
}  // namespace zelk

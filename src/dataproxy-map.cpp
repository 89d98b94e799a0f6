// Proxy maps: the named proxies of one side of one node, their factories, and the two views
// through which a node definition reads its inputs and writes its outputs.
#include <zelk/dataproxy-map.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>

#include <zelk/basenode.h>
#include <zelk/error.h>

#include "proxy-map.h"
#include "texts.h"

namespace zelk {

namespace {

// A map may belong to no node, so a null pointer yields placeholder text and the error messages
// below can still be composed.
std::string node_name(BaseNode const* node) {
  return node != nullptr ? node->name() : std::string(detail::kNoNode);
}

// `what` is the only part of the text that tells the callers apart: `query` passes "Data" and
// `get` passes "DataSource/Sink".
[[noreturn]] void throw_not_found(char const* what, std::string const& name, BaseNode const* node) {
  std::ostringstream message;
  message << what << " with name '" << name << "' not found in node '" << node_name(node) << "'.";
  throw RuntimeError(message.str());
}

}  // namespace

DataProxyFactory::~DataProxyFactory() = default;

DataProxyMap::~DataProxyMap() = default;

DataSourceMap::~DataSourceMap() = default;

DataSinkMap::~DataSinkMap() = default;

// The public form: the caller takes the new map over.
DataProxyMap* DataProxyMap::create(DataProxyFactory& factory, BaseNode* node) {
  return detail::make_proxy_map(factory, node).release();
}

std::unique_ptr<DataProxyMap> detail::make_proxy_map(DataProxyFactory& factory, BaseNode* node) {
  return std::make_unique<DataProxyMapImpl>(factory, node);
}

// --- the owning map -------------------------------------------------------------------------

template <typename T, typename B>
std::vector<std::string> DataMapImpl<T, B>::names() const {
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (auto const& entry : entries_)
    result.push_back(entry.first);
  return result;
}

// `entries_` is kept sorted by name, which this binary search relies on. It returns the first
// entry whose name is not less than `name`, or the end. With entries "a" and "c", the key "b"
// gives the position of "c", which is also where "b" has to be inserted.
template <typename T, typename B>
typename DataMapImpl<T, B>::Entries::const_iterator DataMapImpl<T, B>::lower_bound(
    std::string const& name) const {
  return std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [](Entry const& entry, std::string const& key) { return entry.first < key; });
}

template <typename T, typename B>
typename DataMapImpl<T, B>::Entries::const_iterator DataMapImpl<T, B>::find(
    std::string const& name) const {
  auto it = lower_bound(name);
  // The lower bound may be a neighbour of the wanted name, so equality is tested too: with "a" and
  // "c", looking for "b" lands on "c" and must give the end.
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

template <typename T, typename B>
T* DataMapImpl<T, B>::add(std::string const& name) {
  // Made first and discarded when the name is taken: the entry already stored stays.
  std::unique_ptr<T> made(this->factory_.create(node_, name));
  auto it = lower_bound(name);
  if (it != entries_.end() && it->first == name)
    return it->second.get();
  // Inserting at the lower bound keeps the names sorted for later searches. The map owns the
  // proxy; the caller gets a plain pointer, which stays valid when later insertions shift the
  // entries, because only the owning pointers move.
  return entries_.emplace(it, name, std::move(made))->second.get();
}

// Never creates an entry: an unknown name throws, whether the map is running or not.
template <typename T, typename B>
T* DataMapImpl<T, B>::query(std::string const& name) {
  auto it = find(name);
  if (it == entries_.end())
    throw_not_found("Data", name, node_);
  return it->second.get();
}

template <typename T, typename B>
T* DataMapImpl<T, B>::get(std::string const& name) {
  auto it = find(name);
  if (it != entries_.end())
    return it->second.get();
  // Names already present are returned in either state; only creation depends on it. Before the
  // run an unknown name makes a new proxy, while during the run it is an error, so this call
  // cannot change the set of entries then.
  if (this->is_running())
    throw_not_found("DataSource/Sink", name, node_);
  return add(name);
}

template class DataMapImpl<DataProxy, DataProxyMap>;

// --- the proxy map and its views ------------------------------------------------------------

DataProxyMapImpl::DataProxyMapImpl(DataProxyFactory& factory, BaseNode* node)
    : DataMapImpl<DataProxy, DataProxyMap>(factory, node), source_view_(this), sink_view_(this) {}

DataProxyMapImpl::~DataProxyMapImpl() = default;

std::size_t DataProxyMapImpl::count_ready_source() const {
  std::size_t ready = 0;
  for (auto const& entry : entries_) {
    if (entry.second->is_source_ready())
      ++ready;
  }
  return ready;
}

std::size_t DataProxyMapImpl::count_ready_sink() const {
  std::size_t ready = 0;
  for (auto const& entry : entries_) {
    if (entry.second->is_sink_ready())
      ++ready;
  }
  return ready;
}

// An empty map answers false, although "all closed" would hold trivially: a node without inputs
// must not look like one whose inputs have all ended. Otherwise one open source is enough for
// false.
bool DataProxyMapImpl::is_all_source_closed() const {
  if (entries_.empty())
    return false;
  for (auto const& entry : entries_) {
    if (!entry.second->is_source_closed())
      return false;
  }
  return true;
}

// Follows the same rule as the source side, including false for an empty map.
bool DataProxyMapImpl::is_all_sink_closed() const {
  if (entries_.empty())
    return false;
  for (auto const& entry : entries_) {
    if (!entry.second->is_sink_closed())
      return false;
  }
  return true;
}

// The map counts as running when its own flag is set or when at least one proxy runs. One running
// proxy is therefore enough to make `get` refuse unknown names.
bool DataProxyMapImpl::is_running() const {
  if (running_)
    return true;
  for (auto const& entry : entries_) {
    if (entry.second->is_running())
      return true;
  }
  return false;
}

// The views hold no entries of their own. Both forward to the same map, so a proxy added through
// one view is visible, and counted, in the other.
template <typename E, typename M>
std::size_t DataProxyMapImplWrapper<E, M>::count() const {
  return map_->count();
}

template <typename E, typename M>
std::vector<std::string> DataProxyMapImplWrapper<E, M>::names() const {
  return map_->names();
}

template <typename E, typename M>
E& DataProxyMapImplWrapper<E, M>::add(std::string const& name) {
  return *map_->add(name);
}

template <typename E, typename M>
bool DataProxyMapImplWrapper<E, M>::has(std::string const& name) const {
  return map_->has(name);
}

template <typename E, typename M>
E& DataProxyMapImplWrapper<E, M>::get(std::string const& name) {
  return *map_->get(name);
}

template <typename E, typename M>
E& DataProxyMapImplWrapper<E, M>::query(std::string const& name) {
  // The sink view's `query` is its `get` (it may create before the node runs).
  if constexpr (std::is_same<E, DataSink>::value) {
    return *map_->get(name);
  } else {
    // A source view is stricter: reading an input that was never added throws even before the run.
    return *map_->query(name);
  }
}

// The element type of the view selects which end of each shared proxy is asked, so the two views
// of one map can give different counts.
template <typename E, typename M>
std::size_t DataProxyMapImplWrapper<E, M>::count_ready() const {
  if constexpr (std::is_same<E, DataSink>::value) {
    return map_->count_ready_sink();
  } else {
    return map_->count_ready_source();
  }
}

template <typename E, typename M>
bool DataProxyMapImplWrapper<E, M>::is_all_closed() const {
  if constexpr (std::is_same<E, DataSink>::value) {
    return map_->is_all_sink_closed();
  } else {
    return map_->is_all_source_closed();
  }
}

// The running state belongs to the whole map, so both views give the same answer.
template <typename E, typename M>
bool DataProxyMapImplWrapper<E, M>::is_map_running() const {
  return map_->is_running();
}

// The member templates are defined in this source file, so other translation units can link only
// against the instantiations named here.
template class DataProxyMapImplWrapper<DataSource, DataSourceMap>;
template class DataProxyMapImplWrapper<DataSink, DataSinkMap>;

}  // namespace zelk

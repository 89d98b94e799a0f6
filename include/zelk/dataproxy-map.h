// Proxy maps: the named proxies of one side of one node, their factories, and the two views
// through which a node definition reads its inputs and writes its outputs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dataproxy.h>
#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

class BaseNode;
class QueueingDataProxy;
class ForwardingDataProxy;

// Makes the proxies of a map. `create` returns a new proxy owned by the caller.
class ZELK_API DataProxyFactory : public object {
 public:
  ~DataProxyFactory() override;
  virtual DataProxy* create(BaseNode* node, std::string const& name) = 0;
};

template <typename T>
class TypedDataProxyFactory : public DataProxyFactory {
 public:
  DataProxy* create(BaseNode* node, std::string const& name) override { return new T(node, name); }
};

class DataSourceMap;
class DataSinkMap;

// The proxies of one side of one node, keyed by terminal name (byte order). While the map is not
// running, `get` and `operator[]` create missing entries on demand; while it runs a missing name
// fails. The map runs from its owner's `initialize` to its `finalize` (`set_running`), and also
// while any of its proxies runs, so an empty map knows it too.
// No lock: entries change only while the network is built, lookups during a run happen on the
// owner node's dispatcher thread.
class ZELK_API DataProxyMap {
 public:
  explicit DataProxyMap(DataProxyFactory& factory) : factory_(factory) {}
  DataProxyMap(DataProxyMap const&) = delete;
  DataProxyMap& operator=(DataProxyMap const&) = delete;
  virtual ~DataProxyMap();

  virtual std::size_t count() const = 0;
  virtual std::vector<std::string> names() const = 0;
  // Creates and stores a proxy under `name`, or returns the one already stored.
  virtual DataProxy* add(std::string const& name) = 0;
  virtual bool has(std::string const& name) const = 0;
  // `get(name)`.
  virtual DataProxy* operator[](std::string const& name) = 0;
  // The stored proxy; never creates. A missing name fails with
  // "Data with name '<name>' not found in node '<node>'.".
  virtual DataProxy* query(std::string const& name) = 0;
  virtual DataSinkMap& as_datasink_map() = 0;
  virtual DataSourceMap& as_datasource_map() = 0;
  virtual std::size_t count_ready_source() const = 0;
  virtual std::size_t count_ready_sink() const = 0;
  // False for an empty map.
  virtual bool is_all_source_closed() const = 0;
  virtual bool is_all_sink_closed() const = 0;
  // Whether the map was set running or any of its proxies runs.
  virtual bool is_running() const = 0;
  // Set by the owner's `initialize` (true) and `finalize` (false), on the host thread while no
  // dispatcher thread runs.
  virtual void set_running(bool running) = 0;

  // A new map of `factory`'s proxies for `node`; the caller owns it.
  static DataProxyMap* create(DataProxyFactory& factory, BaseNode* node);

 protected:
  DataProxyFactory& factory_;
};

// The source side of a map: what a definition reads its inputs through.
class ZELK_API DataSourceMap {
 public:
  virtual ~DataSourceMap();
  virtual std::size_t count() const = 0;
  virtual std::vector<std::string> names() const = 0;
  virtual DataSource& add(std::string const& name) = 0;
  virtual bool has(std::string const& name) const = 0;
  DataSource& operator[](std::string const& name) { return get(name); }
  // The stored proxy; before the node runs a missing name is created, while it runs it fails
  // with "DataSource/Sink with name '<name>' not found in node '<node>'.".
  virtual DataSource& get(std::string const& name) = 0;
  // Never creates; a missing name fails with "Data with name ...".
  virtual DataSource& query(std::string const& name) = 0;
  virtual std::size_t count_ready() const = 0;
  virtual bool is_all_closed() const = 0;
  // Whether the map this view shows is running (`DataProxyMap::is_running`).
  bool is_running() const { return is_map_running(); }

 private:
  virtual bool is_map_running() const = 0;
};

// The sink side of a map: what a definition writes its outputs through.
class ZELK_API DataSinkMap {
 public:
  virtual ~DataSinkMap();
  virtual std::size_t count() const = 0;
  virtual std::vector<std::string> names() const = 0;
  virtual DataSink& add(std::string const& name) = 0;
  virtual bool has(std::string const& name) const = 0;
  DataSink& operator[](std::string const& name) { return get(name); }
  virtual DataSink& get(std::string const& name) = 0;
  // Same as `get` (may create before the node runs).
  virtual DataSink& query(std::string const& name) = 0;
  virtual std::size_t count_ready() const = 0;
  virtual bool is_all_closed() const = 0;
  // Whether the map this view shows is running (`DataProxyMap::is_running`).
  bool is_running() const { return is_map_running(); }

 private:
  virtual bool is_map_running() const = 0;
};

// The ordered, owning map from names to elements that `DataProxyMapImpl` builds on. The entries
// are a vector sorted by name: a node has a proxy or two per side, and a tree node per proxy
// would cost more than the whole vector. An `object`, as its views are (they write "object").
template <typename T, typename B>
class DataMapImpl : public B, public object {
 public:
  using Entry = std::pair<std::string, std::unique_ptr<T>>;
  using Entries = std::vector<Entry>;

  DataMapImpl(DataProxyFactory& factory, BaseNode* node) : B(factory), node_(node) {}
  // The elements go in name order, before the map itself.
  ~DataMapImpl() override {
    for (auto& entry : entries_)
      entry.second.reset();
  }

  std::size_t count() const override { return entries_.size(); }
  std::vector<std::string> names() const override;
  T* add(std::string const& name) override;
  bool has(std::string const& name) const override { return find(name) != entries_.end(); }
  T* operator[](std::string const& name) override { return get(name); }
  T* query(std::string const& name) override;
  // The stored element; created on demand while the map is not running.
  T* get(std::string const& name);

  BaseNode* get_node() const { return node_; }
  Entries const& entries() const { return entries_; }

 protected:
  // The first entry not named before `name`: its place in the sorted entries.
  typename Entries::const_iterator lower_bound(std::string const& name) const;
  // The entry named `name`, or the end.
  typename Entries::const_iterator find(std::string const& name) const;

  // Not owned: the node whose side this map is (it owns the map); may be null.
  BaseNode* node_;
  Entries entries_;
};

extern template class ZELK_API DataMapImpl<DataProxy, DataProxyMap>;

class DataProxyMapImpl;

// A view of a `DataProxyMapImpl` as a map of one of the two ends of its proxies.
template <typename E, typename M>
class DataProxyMapImplWrapper : public M, public object {
 public:
  explicit DataProxyMapImplWrapper(DataProxyMapImpl* map) : map_(map) {}
  std::size_t count() const override;
  std::vector<std::string> names() const override;
  E& add(std::string const& name) override;
  bool has(std::string const& name) const override;
  E& get(std::string const& name) override;
  E& query(std::string const& name) override;
  std::size_t count_ready() const override;
  bool is_all_closed() const override;

 private:
  bool is_map_running() const override;

  // Not owned: the map this view shows, which holds the view as a member.
  DataProxyMapImpl* map_;
};

class ZELK_API DataProxyMapImpl : public DataMapImpl<DataProxy, DataProxyMap> {
 public:
  DataProxyMapImpl(DataProxyFactory& factory, BaseNode* node);
  ~DataProxyMapImpl() override;

  DataSinkMap& as_datasink_map() override { return sink_view_; }
  DataSourceMap& as_datasource_map() override { return source_view_; }
  std::size_t count_ready_source() const override;
  std::size_t count_ready_sink() const override;
  bool is_all_source_closed() const override;
  bool is_all_sink_closed() const override;
  bool is_running() const override;
  void set_running(bool running) override { running_ = running; }

 private:
  DataProxyMapImplWrapper<DataSource, DataSourceMap> source_view_;
  DataProxyMapImplWrapper<DataSink, DataSinkMap> sink_view_;
  // Written by the owner's `initialize` and `finalize` on the host thread while no dispatcher
  // thread runs, read during the run on the owner's dispatcher thread: the start and the join
  // of the threads order the two, so it needs no atomic.
  bool running_ = false;
};

// The factories of the library's proxies.
extern ZELK_API TypedDataProxyFactory<QueueingDataProxy> _input_dataproxy_factory;
extern ZELK_API TypedDataProxyFactory<ForwardingDataProxy> _output_dataproxy_factory;
extern ZELK_API TypedDataProxyFactory<ForwardingDataProxy> _network_input_dataproxy_factory;
extern ZELK_API TypedDataProxyFactory<ForwardingDataProxy> _network_output_dataproxy_factory;

}  // namespace zelk

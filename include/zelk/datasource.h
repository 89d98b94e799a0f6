// `DataSource`: the producing end of a connection.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <zelk/connection-end.h>
#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

class BaseNode;
class DataSink;

// The producing end of a connection. It knows every sink it feeds, in connection order, without
// duplicates and without owning them. Reads (`last`, `at`, `relative`, `window`) and `pop` are
// made by the owner node's dispatcher thread.
class ZELK_API DataSource : public object, public virtual ConnectionEnd {
 public:
  DataSource(BaseNode* node, std::string const& name);
  ~DataSource() override;

  virtual void clear() = 0;
  // The current value and its whole look-ahead are available.
  virtual bool is_source_ready() const = 0;
  virtual bool is_source_closed() const = 0;
  // The value with this absolute index can be read.
  virtual bool is_available_at(std::size_t index) const = 0;
  virtual void set_synchronous(bool synchronous) = 0;
  virtual bool is_synchronous() const = 0;
  // (look-back, look-ahead)
  virtual std::pair<long, long> get_look_window() const = 0;
  virtual void set_look_window(long look_back, long look_ahead) = 0;
  virtual void set_extra_window(std::size_t extra) = 0;
  virtual void set_delay(std::size_t delay) = 0;
  // Total delay seen at this end.
  virtual std::size_t get_delay() const = 0;
  // The current value.
  virtual data last() = 0;
  // The value with an absolute index.
  virtual data at(std::size_t index) = 0;
  // The value at an offset from the current one.
  virtual data relative(int offset) = 0;
  // Consumes one value: advances past the current one.
  virtual data pop() = 0;
  // The values at the offsets [start, end) from the current one.
  virtual std::vector<data> window(int start, int end) = 0;
  virtual void notify_send_data() = 0;
  virtual bool is_running() const;
  virtual void set_running(bool running);

  // Appends `sink` to the sink list; a sink already listed is refused with
  // "DataSource <name> is already connected to DataSink <sink's name>.".
  void connect_to(DataSink* sink);
  std::string name() const { return name_; }
  std::vector<DataSink*> const& get_sinks() const { return sinks_; }
  BaseNode* get_node() const { return node_; }

 protected:
  friend ZELK_API void operator<<(DataSink& sink, DataSource& source);
  friend class BaseNode;
  // Removes `sink` from the sink list (undoes a `connect_to` whose partner refused).
  void disconnect_to(DataSink* sink);

  // Not owned: the connected sinks. The owner node, the name and the running flag are kept by
  // `ConnectionEnd`.
  std::vector<DataSink*> sinks_;
};

}  // namespace zelk

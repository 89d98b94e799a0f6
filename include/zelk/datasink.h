// `DataSink`: the consuming end of a connection, and `FunctionalDataSink`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <zelk/connection-end.h>
#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

class BaseNode;
class DataSource;

// The consuming end of a connection. It knows the one source that feeds it (not owned) and the
// node it belongs to (may be null). What each operation means for a real end is decided by the
// proxies; connecting happens while a network is built, before any thread runs.
class ZELK_API DataSink : public object, public virtual ConnectionEnd {
 public:
  DataSink(BaseNode* node, std::string const& name);
  ~DataSink() override;

  // Records the feeding source; a sink that already has one (the same one included) refuses with
  // "DataSink <name> is already connected from DataSource <recorded source's name>.".
  virtual void connect_from(DataSource* source);
  virtual void clear() = 0;
  virtual void set_look_window(long look_back, long look_ahead) = 0;
  // (look-back, look-ahead)
  virtual std::pair<long, long> get_look_window() const = 0;
  virtual void set_delay(std::size_t delay) = 0;
  // A push now would not have to wait.
  virtual bool is_sink_ready() const = 0;
  virtual bool is_sink_closed() const = 0;
  virtual void push(data const& value) = 0;
  virtual void close() = 0;
  // Releases anybody waiting in `push`, for good (until the next `clear`).
  virtual void request_quit() = 0;
  virtual void notify_receive_data() = 0;
  virtual bool is_running() const;
  virtual void set_running(bool running);

  std::string name() const { return name_; }
  // The connected source (null until `connect_from` succeeded) and the owner node (may be null).
  DataSource* get_source() const { return source_; }
  BaseNode* get_node() const { return node_; }

 protected:
  // Not owned: the connected source. The owner node, the name and the running flag are kept by
  // `ConnectionEnd`.
  DataSource* source_ = nullptr;
};

// A free-standing sink that hands every pushed value to a callback. Always ready, never closed,
// look window (0, 0); its name is empty and it has no owner node. Dispatchers use one to receive
// their loop condition.
class ZELK_API FunctionalDataSink : public DataSink {
 public:
  explicit FunctionalDataSink(std::function<void(data const&)>&& callback);
  ~FunctionalDataSink() override;

  void clear() override;
  void set_look_window(long look_back, long look_ahead) override;
  std::pair<long, long> get_look_window() const override;
  void set_delay(std::size_t delay) override;
  bool is_sink_ready() const override;
  bool is_sink_closed() const override;
  // Calls the callback; an empty callback throws `std::bad_function_call`.
  void push(data const& value) override;
  void close() override;
  void request_quit() override;
  void notify_receive_data() override;

 private:
  std::function<void(data const&)> callback_;
};

// Connects `source` to `sink`: `source.connect_to(&sink)`, then `sink.connect_from(&source)`.
// When the sink refuses (it already has a source), the source forgets the sink again before the
// error propagates, so a refused wiring never delivers values.
ZELK_API void operator<<(DataSink& sink, DataSource& source);

}  // namespace zelk

// `DataProxy`: the common base of the proxies that sit at node inputs, outputs and network
// boundaries; both ends of a connection at once.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/export.h>

namespace zelk {

// Both ends at once: its upstream is the connected source of its `DataSink` part, its downstream
// sinks are the sink list of its `DataSource` part, and both parts share one owner node and one
// name (one `ConnectionEnd`). Proxies are owned and destroyed by the proxy map of their node.
class ZELK_API DataProxy : public DataSink, public DataSource {
 public:
  DataProxy(BaseNode* node, std::string const& name);
  ~DataProxy() override;

  virtual void set_static(data const& value) = 0;
  virtual bool is_static() const = 0;
  virtual bool is_connected() const = 0;
  bool is_available_at(std::size_t index) const override = 0;
  void set_extra_window(std::size_t extra) override = 0;
  std::size_t get_delay() const override = 0;
  data last() override = 0;
  data at(std::size_t index) override = 0;
  data relative(int offset) override = 0;
  data pop() override = 0;
  std::vector<data> window(int start, int end) override = 0;
  bool is_source_ready() const override = 0;
  bool is_source_closed() const override = 0;
  // One line of diagnostics (no line end), as used by the status dump.
  virtual std::ostream& dump(std::ostream& os) const = 0;

  // The running flag both parts share.
  bool is_running() const override;
  void set_running(bool running) override;

  std::string name() const { return name_; }
  BaseNode* get_node() const { return node_; }
  DataSource* get_upstream() const { return DataSink::source_; }
  std::vector<DataSink*> const& get_downstream() const { return DataSource::sinks_; }
};

}  // namespace zelk

// `IterCount`: emits the iteration count.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "IterCount": inputs "INPUT" and "SYNCHRONOUS" (`bool` false), output "OUTPUT".
// Each firing pushes its iteration count as `unsigned long` (0, 1, 2, ...). When "SYNCHRONOUS"
// holds, the firing first reads the value of its iteration from "INPUT" (and fails when that
// value is not available); otherwise "INPUT" is never read, though it still takes part in the
// node's readiness. The setting is read on the firing with count 0, from a `bool`, a number, or a
// text ("true", "false", "1", "0"), and again when it is changed during the run
// (`Network::set_setting`), for the firings after the change.
//
// The setting lives in the definition and is written by the firings' thread without a lock: one
// definition serves one node.
class ZELK_API IterCount : public NodeDef, public detail::SettingsObserver {
 public:
  IterCount();
  ~IterCount() override;

  using NodeDef::initialize;
  // Reads "SYNCHRONOUS".
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Reads "SYNCHRONOUS" again, before the firing that follows a change during the run.
  void settings_changed(DataSourceMap& in) override;
  // Does nothing: the setting stays until the next firing with count 0.
  void reset() override;

 private:
  bool synchronous_ = false;
};

}  // namespace node
}  // namespace zelk

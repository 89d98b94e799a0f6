// `Iterate`: true for a given number of iterations, then false; a loop condition.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "Iterate": input "MAX_ITER" (`int` 1), output "OUTPUT". Firing k pushes `bool`
// k < MAX_ITER, compared as unsigned 64-bit numbers: with 3 the outputs are true, true, true,
// false, false, ...; with 0 the first is false; a negative maximum becomes a huge unsigned one
// (-1 gives 2^64 - 1), so the outputs stay true. Made to drive a dispatcher's loop condition.
// The setting is read on the firing with count 0, from a number or a text holding a whole
// decimal number, and again when it is changed during the run (`Network::set_setting`): the
// firings after the change compare their own count with the new maximum (a maximum raised above
// the count turns a false back into true).
//
// The setting lives in the definition and is written by the firings' thread without a lock: one
// definition serves one node.
class ZELK_API Iterate : public NodeDef, public detail::SettingsObserver {
 public:
  Iterate();
  ~Iterate() override;

  using NodeDef::initialize;
  // Reads "MAX_ITER".
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Reads "MAX_ITER" again, before the firing that follows a change during the run.
  void settings_changed(DataSourceMap& in) override;
  // Does nothing: the setting stays until the next firing with count 0.
  void reset() override;

 private:
  std::int32_t maximum_ = 1;
};

}  // namespace node
}  // namespace zelk

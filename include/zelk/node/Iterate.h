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
// The setting is read once per run, on the firing with count 0, from a number or a text holding
// a whole decimal number.
//
// The setting lives in the definition and is written by the first firing without a lock: one
// definition serves one node.
class ZELK_API Iterate : public NodeDef {
 public:
  Iterate();
  ~Iterate() override;

  using NodeDef::initialize;
  // Reads "MAX_ITER".
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing: the setting stays until the next firing with count 0.
  void reset() override;

 private:
  std::int32_t maximum_ = 1;
};

}  // namespace node
}  // namespace zelk

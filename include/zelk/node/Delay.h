// `Delay`: shifts a stream by a number of iterations, backwards or forwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "Delay": inputs "INPUT" and "DELAY" (`int` 0), output "OUTPUT". The setting is read
// once per run, on the firing with count 0, from the current value of "DELAY": a number, or a
// text holding a whole decimal number ("2", "-1"). It opens the window on "INPUT" that the reads
// need, and a window cannot grow back over values it has let go, so the registry's rule for
// "DELAY" is fixed during a run: `Network::set_setting` refuses it while the run goes on and
// takes it between runs.
//
// With a delay d > 0 the node opens a look-back window of d values on "INPUT" and pushes d empty
// values first, then input 0, input 1, ...; with d < 0 it opens a look-ahead window of -d values
// and pushes input -d, input -d + 1, ..., each firing waiting until that value has arrived; with
// d = 0 it passes the input on. A firing whose input is not ready yet reports that it did not
// fire.
//
// The setting lives in the definition and is written by the first firing without a lock: one
// definition serves one node.
class ZELK_API Delay : public NodeDef {
 public:
  Delay();
  ~Delay() override;

  using NodeDef::initialize;
  // Reads "DELAY" and opens the window on "INPUT" that the reads need.
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing: the setting stays until the next firing with count 0.
  void reset() override;

 private:
  std::int32_t delay_ = 0;
};

}  // namespace node
}  // namespace zelk

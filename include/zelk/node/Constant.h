// `Constant`: emits the value of its input on every firing.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "Constant": input "VALUE", output "OUTPUT". Each firing pushes the current value of
// "VALUE" (a copy of the handle, sharing what it holds). Bound to a literal, it pushes that
// literal every time. Holds no state.
class ZELK_API Constant : public NodeDef {
 public:
  Constant();
  ~Constant() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing.
  void reset() override;
};

}  // namespace node
}  // namespace zelk

// `IF`: selects one of two inputs by a condition.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "IF": inputs "COND", "THEN" and "ELSE", output "OUTPUT". Each firing reads the
// condition of its iteration as `bool` and pushes the value of the same iteration of "THEN" when
// it is true, of "ELSE" otherwise, unchanged (the same shared value, type included). Only the
// chosen input is read, but both take part in the node's readiness and consumption. Holds no
// state.
class ZELK_API IF : public NodeDef {
 public:
  IF();
  ~IF() override;

  using NodeDef::initialize;
  // Does nothing: the node has no settings.
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing.
  void reset() override;
};

}  // namespace node
}  // namespace zelk

// `SmallerEqual`: whether the first input is smaller than or equal to the second.
#pragma once

#include <cstddef>
#include <functional>

#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "SmallerEqual": inputs "INPUT1" and "INPUT2", output "OUTPUT". Each firing reads the
// values of its iteration and pushes `bool` INPUT1 <= INPUT2. The operands may hold any of the
// eight numeric types, also mixed: the first firing of a run chooses how to compare from the pair
// of types it sees (the same type, two floating, two signed or two unsigned types, or one of the
// mixed pairs, whose operands outside the integer range are settled by a range test), and the
// rest of the run compares every pair that way. Any other type (`bool`, text, empty) fails
// the firing with the conversion error.
//
// The chosen comparison lives in the definition and is written by the first firing without a
// lock: one definition serves one node.
class ZELK_API SmallerEqual : public NodeDef {
 public:
  SmallerEqual();
  ~SmallerEqual() override;

  using NodeDef::initialize;
  // Chooses the comparison from the current values of "INPUT1" and "INPUT2"; called by the
  // firing with count 0.
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing: the choice stays until the next firing with count 0.
  void reset() override;

 private:
  // Empty until the first firing; arguments are the values of "INPUT1" and "INPUT2".
  std::function<bool(data const&, data const&)> comparison_;
};

}  // namespace node
}  // namespace zelk

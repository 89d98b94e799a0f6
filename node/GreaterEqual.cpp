// `GreaterEqual`: whether the first input is greater than or equal to the second.
#include <zelk/node/GreaterEqual.h>

#include "compare.h"

namespace zelk {
namespace node {

GreaterEqual::GreaterEqual() : NodeDef("GreaterEqual") {
  detail::declare_comparison_terminals(*this);
}

GreaterEqual::~GreaterEqual() = default;

void GreaterEqual::initialize(DataSourceMap& in) {
  comparison_ = detail::select_comparison<detail::GreaterEqualOp>(in);
}

bool GreaterEqual::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  return detail::comparison_firing(*this, comparison_, count, in, out);
}

void GreaterEqual::reset() {}

}  // namespace node
}  // namespace zelk

// `Greater`: whether the first input is greater than the second.
#include <zelk/node/Greater.h>

#include "compare.h"

namespace zelk {
namespace node {

Greater::Greater() : NodeDef("Greater") {
  detail::declare_comparison_terminals(*this);
}

Greater::~Greater() = default;

void Greater::initialize(DataSourceMap& in) {
  comparison_ = detail::select_comparison<detail::GreaterOp>(in);
}

bool Greater::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  return detail::comparison_firing(*this, comparison_, count, in, out);
}

void Greater::reset() {}

}  // namespace node
}  // namespace zelk

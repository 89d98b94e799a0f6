// `SmallerEqual`: whether the first input is smaller than or equal to the second.
#include <zelk/node/SmallerEqual.h>

#include "compare.h"

namespace zelk {
namespace node {

SmallerEqual::SmallerEqual() : NodeDef("SmallerEqual") {
  detail::declare_comparison_terminals(*this);
}

SmallerEqual::~SmallerEqual() = default;

void SmallerEqual::initialize(DataSourceMap& in) {
  comparison_ = detail::select_comparison<detail::SmallerEqualOp>(in);
}

bool SmallerEqual::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  return detail::comparison_firing(*this, comparison_, count, in, out);
}

void SmallerEqual::reset() {}

}  // namespace node
}  // namespace zelk

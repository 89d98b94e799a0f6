// `Smaller`: whether the first input is smaller than the second.
#include <zelk/node/Smaller.h>

#include "compare.h"

namespace zelk {
namespace node {

Smaller::Smaller() : NodeDef("Smaller") {
  detail::declare_comparison_terminals(*this);
}

Smaller::~Smaller() = default;

void Smaller::initialize(DataSourceMap& in) {
  comparison_ = detail::select_comparison<detail::SmallerOp>(in);
}

bool Smaller::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  return detail::comparison_firing(*this, comparison_, count, in, out);
}

void Smaller::reset() {}

}  // namespace node
}  // namespace zelk

// `Iterate`: true for a given number of iterations, then false; a loop condition.
#include <zelk/node/Iterate.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

#include "settings.h"

namespace zelk {
namespace node {

Iterate::Iterate() : NodeDef("Iterate") {
  *this << Terminal::in("MAX_ITER", "").def(data(1));
  *this >> Terminal::out("OUTPUT", "");
}

Iterate::~Iterate() = default;

void Iterate::initialize(DataSourceMap& in) {
  maximum_ = detail::int_setting(in["MAX_ITER"].last(), name(), "MAX_ITER");
}

void Iterate::settings_changed(DataSourceMap& in) {
  initialize(in);
}

bool Iterate::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  if (count == 0)
    initialize(in);
  // Sign-extended to 64 bits, then taken as unsigned.
  auto const maximum = static_cast<std::uint64_t>(static_cast<std::int64_t>(maximum_));
  DataSink& output = out["OUTPUT"];
  output.push(data(static_cast<std::uint64_t>(count) < maximum));
  return true;
}

void Iterate::reset() {}

}  // namespace node
}  // namespace zelk

// `Delay`: shifts a stream by a number of iterations, backwards or forwards.
#include <zelk/node/Delay.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

#include "settings.h"

namespace zelk {
namespace node {

Delay::Delay() : NodeDef("Delay") {
  *this << Terminal::in("INPUT", "");
  *this << Terminal::in("DELAY", "").def(data(0));
  *this >> Terminal::out("OUTPUT", "");
}

Delay::~Delay() = default;

void Delay::initialize(DataSourceMap& in) {
  delay_ = detail::int_setting(in["DELAY"].last(), name(), "DELAY");
  DataSource& input = in["INPUT"];
  if (delay_ > 0)
    input.set_look_window(delay_, 0);
  else if (delay_ < 0)
    input.set_look_window(0, -static_cast<long>(delay_));
}

bool Delay::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  if (count == 0)
    initialize(in);
  DataSource& input = in["INPUT"];
  if (!input.is_source_ready())
    return false;
  DataSink& output = out["OUTPUT"];
  if (delay_ >= 0 && count < static_cast<std::size_t>(delay_)) {
    output.push(data());
    return true;
  }
  // count - delay: an earlier value for a positive delay, a later one for a negative delay.
  std::size_t const index = delay_ >= 0
                                ? count - static_cast<std::size_t>(delay_)
                                : count + static_cast<std::size_t>(-static_cast<long>(delay_));
  output.push(input.at(index));
  return true;
}

void Delay::reset() {}

}  // namespace node
}  // namespace zelk

// `IterCount`: emits the iteration count.
#include <zelk/node/IterCount.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

#include "settings.h"

namespace zelk {
namespace node {

IterCount::IterCount() : NodeDef("IterCount") {
  *this << Terminal::in("INPUT", "");
  *this << Terminal::in("SYNCHRONOUS", "").def(data(false));
  *this >> Terminal::out("OUTPUT", "");
}

IterCount::~IterCount() = default;

void IterCount::initialize(DataSourceMap& in) {
  synchronous_ = detail::bool_setting(in["SYNCHRONOUS"].last(), name(), "SYNCHRONOUS");
}

// Firings after the first reuse the stored flag, so a changed SYNCHRONOUS takes effect in mid-run
// only by being read again here.
void IterCount::settings_changed(DataSourceMap& in) {
  initialize(in);
}

bool IterCount::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  if (count == 0)
    initialize(in);
  // Firing n reads element n of INPUT and discards it, so the count goes out only once that read
  // has returned; otherwise INPUT is left untouched.
  if (synchronous_)
    (void)in["INPUT"].at(count);
  DataSink& output = out["OUTPUT"];
  // Counts start at 0: the third firing pushes 2.
  output.push(data(static_cast<unsigned long>(count)));
  return true;
}

void IterCount::reset() {}

}  // namespace node
}  // namespace zelk

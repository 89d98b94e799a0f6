// `NOP`: passes its input on unchanged.
#include <zelk/node/NOP.h>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

NOP::NOP() : NodeDef("NOP") {
  *this << Terminal::in("INPUT", "");
  *this >> Terminal::out("OUTPUT", "");
}

NOP::~NOP() = default;

void NOP::initialize(DataSourceMap&) {}

bool NOP::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  // The terminals are looked up on the first firing of a run (and whenever other maps are
  // passed), in the same order as always, so a missing name fails the same way.
  if (count == 0 || &in != in_map_ || &out != out_map_) {
    in_map_ = nullptr;
    DataSink& output = out["OUTPUT"];
    DataSource& input = in["INPUT"];
    output_ = &output;
    input_ = &input;
    in_map_ = &in;
    out_map_ = &out;
  }
  output_->push(input_->at(count));
  return true;
}

void NOP::reset() {
  in_map_ = nullptr;
  out_map_ = nullptr;
  input_ = nullptr;
  output_ = nullptr;
}

}  // namespace node
}  // namespace zelk

// `SubscribeData`: hands every value that reaches it to host code.
#include <zelk/node/SubscribeData.h>

#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {

SubscribeData::SubscribeData() : NodeDef("SubscribeData") {
  *this << Terminal::in("INPUT", "");
}

SubscribeData::~SubscribeData() = default;

bool SubscribeData::operator()(std::size_t count, DataSourceMap& in, DataSinkMap&) {
  // Looked up on the first firing of a run (and whenever another map is passed).
  if (count == 0 || &in != in_map_) {
    in_map_ = nullptr;
    input_ = &in["INPUT"];
    in_map_ = &in;
  }
  data const value = input_->last();
  receive(value);
  return true;
}

void SubscribeData::reset() {
  in_map_ = nullptr;
  input_ = nullptr;
}

}  // namespace node
}  // namespace zelk

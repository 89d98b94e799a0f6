// A plugin with one node kind, "Crash", whose step writes through a null pointer.
#include <cstdint>

#include <zelk/registry.h>
#include <zelk/zelk-lib.h>

namespace {

class Crash : public zelk::NodeDef {
 public:
  Crash() : NodeDef("Crash") {
    // A node fires when each of its inputs has a value: a default gives one at once.
    *this << zelk::Terminal::in("VALUE", "ignored").def(zelk::data(1));
    *this >> zelk::Terminal::out("OUTPUT", "never pushed");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    // An address in the first page, which is never mapped; volatile, so that the compiler
    // neither knows the address nor drops the store. (Not null: a sanitizer would stop at
    // a store through a null pointer before the fault.)
    std::uintptr_t volatile const address = 16;
    *reinterpret_cast<int volatile*>(address) = 1;
    return true;
  }
};

}  // namespace

ZELK_PLUGIN(registry) {
  registry.add_node_kind<Crash>("faults in its step");
}

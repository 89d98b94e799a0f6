// A plugin with one node kind, "Crash", whose step writes through a null pointer.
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
    // Volatile, both the pointer and what it points to, so that the compiler neither sees the
    // null pointer (and puts a trap in its place) nor drops the store.
    int volatile* volatile nowhere = nullptr;
    *nowhere = 1;
    return true;
  }
};

}  // namespace

ZELK_PLUGIN(registry) {
  registry.add_node_kind<Crash>("faults in its step");
}

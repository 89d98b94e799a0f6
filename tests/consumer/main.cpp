// Builds against an installed zelk and runs a two-node network: a host source feeding a sink.
#include <zelk/zelk-lib.h>

#include <iostream>
#include <string>

namespace {

// Pushes the integers 0, 1 and 2, one per firing, and returns false at count 3 without pushing,
// which lets Repeat settle.
class Count : public zelk::NodeDef {
 public:
  Count() : NodeDef("Count") { *this >> zelk::Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    if (count >= 3)
      return false;
    // The cast makes the held type int instead of std::size_t, the exact type that Sum asks for.
    out["OUTPUT"].push(zelk::data(static_cast<int>(count)));
    return true;
  }
  void reset() override {}
};

class Sum : public zelk::NodeDef {
 public:
  explicit Sum(int& total) : NodeDef("Sum"), total_(total) {
    *this << zelk::Terminal::in("INPUT", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap&) override {
    // Relies on one firing per pushed value: 0, 1 and 2 bring the total to 3. A skipped 1 or 2
    // would change main's exit code.
    total_ += in["INPUT"].last().as<int>();
    return true;
  }
  void reset() override {}

 private:
  int& total_;
};

// Sum writes here through a reference, so the variable has to outlive the network.
int total = 0;

class Pipeline : public zelk::NetworkDef {
 public:
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    auto* count = net.create_node(new Count, new zelk::dispatch::Repeat, "count");
    auto* sum = net.create_node(new Sum(total), new zelk::dispatch::TriggeredOneShot, "sum");
    *sum << zelk::Input("INPUT", (*count)["OUTPUT"]);
  }
};

}  // namespace

int main() {
  zelk::Network net(new Pipeline, "pipeline");
  net.execute();
  std::cout << "zelk " << zelk::version() << ": total " << total << "\n";
  return total == 0 + 1 + 2 ? 0 : 1;
}

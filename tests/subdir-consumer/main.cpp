// Builds zelk as a subdirectory and uses it across the shared library's boundary: a network runs,
// a node's error is caught as the library's exception type, and a proxy made by the library is
// recognised by its dynamic type.
#include <zelk/zelk-lib.h>

#include <cstddef>
#include <iostream>
#include <string>

namespace {

int total = 0;

class Fail : public zelk::NodeDef {
 public:
  Fail() : NodeDef("Fail") { *this << zelk::Terminal::in("INPUT", ""); }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap&) override {
    total += in["INPUT"].last().as<int>();
    throw zelk::RuntimeError("failed on purpose");
  }
  void reset() override {}
};

class Failing : public zelk::NetworkDef {
 public:
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    auto* seven = net.create_node(new zelk::node::Constant, new zelk::dispatch::OneShot, "seven");
    auto* fail = net.create_node(new Fail, new zelk::dispatch::TriggeredOneShot, "fail");
    *seven << zelk::Input("VALUE", 7);
    *fail << zelk::Input("INPUT", (*seven)["OUTPUT"]);
  }
};

}  // namespace

int main() {
  zelk::Network net(new Failing, "failing");
  bool queue = dynamic_cast<zelk::QueueingDataProxy*>(
                   net.query_node("fail")->get_input_proxy("INPUT")) != nullptr;
  std::string error;
  try {
    net.execute();
  } catch (zelk::RuntimeError const& e) {
    error = e.what();
  }
  std::cout << "zelk " << zelk::version() << ": total " << total << ", queue " << queue
            << ", error \"" << error << "\"\n";
  return total == 7 && queue && error.find("failed on purpose") != std::string::npos ? 0 : 1;
}

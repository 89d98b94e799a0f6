// hello: the smallest zelk host. A node kind of our own squares what a Constant sends it, and
// the builtin Print writes the result ("144").
#include <zelk/zelk-lib.h>

using namespace zelk;

class Square : public NodeDef {
 public:
  Square() : NodeDef("Square") {
    *this << Terminal::in("INPUT", "a number");
    *this >> Terminal::out("OUTPUT", "its square");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    long const x = in["INPUT"].last().as<long>();
    out["OUTPUT"].push(x * x);
    return true;  // one step taken
  }
};

class Hello : public NetworkDef {
 public:
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    // A dispatcher made without a name takes its node's name ("twelve", "square", "print").
    Node* twelve = net.create_node(new node::Constant, new dispatch::OneShot, "twelve");
    Node* square = net.create_node(new Square, new dispatch::TriggeredOneShot, "square");
    Node* print = net.create_node(new node::Print, new dispatch::TriggeredOneShot, "print");
    *twelve << Input("VALUE", 12);
    *square << Input("INPUT", (*twelve)["OUTPUT"]);
    *print << Input("INPUT", (*square)["OUTPUT"]);
  }
};

int main() {
  Network hello(new Hello, "hello");
  hello.execute();  // returns once every node is idle
}

// loop: a loop of a fixed number of passes, driven by Iterate through a LoopCondition.
//
// The Iterate node runs on a Repeat dispatcher, which runs pass after pass for as long as a pass
// processes and its loop flag holds. Iterate always processes, so on its own it would loop for
// ever; its output is therefore also its dispatcher's loop condition. Iterate pushes true
// MAX_ITER times and then false: the false value clears the loop flag, the dispatcher stops
// re-triggering itself, and once the last value has been handled the run is idle and `execute`
// returns. Each true value drives one step of Newton's method for the square root of two.
#include <iomanip>
#include <sstream>
#include <string>

#include <zelk/zelk-lib.h>

using namespace zelk;

namespace {

class NewtonStep : public NodeDef {
 public:
  NewtonStep() : NodeDef("NewtonStep") {
    *this << Terminal::in("GO", "true: take one more step");
    *this >> Terminal::out("OUTPUT", "a line of text per pass");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    std::ostringstream line;
    line << std::fixed << std::setprecision(12);
    if (in["GO"].last().as<bool>()) {
      x_ = (x_ + 2.0 / x_) / 2.0;
      line << "pass " << ++passes_ << ": x = " << x_;
    } else {
      line << "loop ended after " << passes_ << " passes";
    }
    out["OUTPUT"].push(line.str());
    return true;
  }
  void reset() override {
    x_ = 1.0;
    passes_ = 0;
  }

 private:
  double x_ = 1.0;
  int passes_ = 0;
};

class Loop : public NetworkDef {
 public:
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    Node* passes = net.create_node(new node::Iterate, new dispatch::Repeat("passes"), "passes");
    *passes << Input("MAX_ITER", 6);
    *passes << LoopCondition((*passes)["OUTPUT"]);
    Node* step =
        net.create_node(new NewtonStep, new dispatch::TriggeredOneShot("newton"), "newton");
    *step << Input("GO", (*passes)["OUTPUT"]);
    Node* print =
        net.create_node(new node::Print, new dispatch::TriggeredOneShot("print"), "print");
    *print << Input("INPUT", (*step)["OUTPUT"]);
  }
};

}  // namespace

int main() {
  Network loop(new Loop, "loop");
  loop.execute();
}

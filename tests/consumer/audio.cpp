// Builds against an installed zelk-audio: a frame record travels through a two-node network.
#include <zelk/audio/zelk-audio.h>
#include <zelk/zelk-lib.h>

#include <iostream>

namespace {

// Emits one frame for each of the counts 0, 1 and 2 and returns false at 3 without pushing. Under
// Repeat that unproductive pass ends the self-triggering, so the run can go idle.
class Tone : public zelk::NodeDef {
 public:
  Tone() : NodeDef("Tone") { *this >> zelk::Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    if (count >= 3)
      return false;
    zelk::audio::Frame frame(2, 160, 16000, count);
    frame.samples.setConstant(0.25f);
    out["OUTPUT"].push(zelk::data(frame));
    return true;
  }
};

class Energy : public zelk::NodeDef {
 public:
  explicit Energy(double& total) : NodeDef("Energy"), total_(total) {
    *this << zelk::Terminal::in("INPUT", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap&) override {
    // A frame holds 2 x 160 samples of 0.25, so each firing adds 320 x 0.0625 = 20 and three
    // firings reach 60. These values are exact in binary, so main can compare with ==.
    total_ += in["INPUT"].last().cast<zelk::audio::Frame>().samples.squaredNorm();
    return true;
  }

 private:
  double& total_;
};

// Energy keeps a reference to this variable, so it must outlive the network in main.
double total = 0;

class Pipeline : public zelk::NetworkDef {
 public:
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    auto* tone = net.create_node(new Tone, new zelk::dispatch::Repeat, "tone");
    auto* energy =
        net.create_node(new Energy(total), new zelk::dispatch::TriggeredOneShot, "energy");
    *energy << zelk::Input("INPUT", (*tone)["OUTPUT"]);
  }
};

}  // namespace

int main() {
  zelk::Network net(new Pipeline, "pipeline");
  net.execute();
  std::cout << "zelk-audio: energy " << total << "\n";
  // 3 frames x 2 channels x 160 samples of 0.25^2.
  return total == 3 * 2 * 160 * 0.0625 ? 0 : 1;
}

// The networks of the live audio tests: capture -> eight pass-through host nodes -> playback, and
// the pass-through node itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zelk/audio/zelk-audio.h>
#include <zelk/zelk-lib.h>

namespace zelk_test {

// Hands every frame on unchanged and keeps the sequence numbers it saw (on its dispatcher thread;
// read after the run).
class PassFrame : public zelk::NodeDef {
 public:
  PassFrame() : NodeDef("PassFrame") {
    *this << zelk::Terminal::in("INPUT", "audio::Frame");
    *this >> zelk::Terminal::out("OUTPUT", "the same frame");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    zelk::data const value = in["INPUT"].last();
    if (value.is_type<zelk::audio::Frame>())
      sequences.push_back(value.cast<zelk::audio::Frame>().sequence);
    out["OUTPUT"].push(value);
    return true;
  }
  void reset() override { sequences.clear(); }

  std::vector<std::uint64_t> sequences;
};

using Settings = std::vector<std::pair<std::string, zelk::data>>;

// "capture" (a Repeat dispatcher) -> "pass1" ... "pass8" -> "play", the pass-through nodes and
// the playback under TriggeredOneShot dispatchers. The definitions stay reachable through the
// pointers (the network owns them).
class LivePipeline : public zelk::NetworkDef {
 public:
  static constexpr int kStages = 8;

  LivePipeline(Settings capture_settings, Settings playback_settings)
      : capture_settings_(std::move(capture_settings)),
        playback_settings_(std::move(playback_settings)) {}

  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    using namespace zelk;
    capture = new audio::AudioCapture;
    playback = new audio::AudioPlayback;
    Node* const source = net.create_node(capture, new dispatch::Repeat, "capture");
    for (auto const& setting : capture_settings_)
      *source << Input(setting.first, setting.second);
    Node* upstream = source;
    for (int i = 1; i <= kStages; ++i) {
      auto* const pass = new PassFrame;
      Node* const node =
          net.create_node(pass, new dispatch::TriggeredOneShot, "pass" + std::to_string(i));
      *node << Input("INPUT", (*upstream)["OUTPUT"]);
      upstream = node;
      last = pass;
    }
    Node* const sink = net.create_node(playback, new dispatch::TriggeredOneShot, "play");
    *sink << Input("INPUT", (*upstream)["OUTPUT"]);
    for (auto const& setting : playback_settings_)
      *sink << Input(setting.first, setting.second);
  }

  zelk::audio::AudioCapture* capture = nullptr;
  zelk::audio::AudioPlayback* playback = nullptr;
  PassFrame* last = nullptr;

 private:
  Settings capture_settings_;
  Settings playback_settings_;
};

// The count `name` of node `path` in a metrics snapshot; -1 when it is not there.
inline long long named_count(zelk::NetworkMetrics const& metrics, std::string const& path,
                             std::string const& name) {
  zelk::NodeMetrics const* const node = metrics.node(path);
  if (node == nullptr)
    return -1;
  for (zelk::NamedCount const& count : node->counts)
    if (count.name == name)
      return static_cast<long long>(count.value);
  return -1;
}

}  // namespace zelk_test

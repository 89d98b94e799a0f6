// The sound-event example, driven through its own code path: synthesised recordings with known
// bursts go through the WAV files and the detector network that the `sound_events` program uses.
#include <gtest/gtest.h>

#ifdef ZELK_HAVE_EXAMPLES

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <zelk/audio/zelk-audio.h>
#include <zelk/error.h>
#include <zelk/zelk-lib.h>

#include "sound_events_lib.h"

namespace {

using sound_events::Burst;
using sound_events::Detector;
using sound_events::Recording;
using sound_events::Settings;
using sound_events::SoundEvent;
using Shape = sound_events::Burst::Shape;

// The process id in the name keeps test processes that run at the same time off each other's
// files. Within one process nothing else separates them, so each test has to pass a name of its
// own.
std::string temp_path(std::string const& name) {
  char const* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/zelk_examples_test_" + std::to_string(getpid()) + "_" +
         name;
}

// Every burst that is an event is found once, within `tolerance` at both ends, and nothing else.
void expect_matches(std::vector<Burst> const& plan, std::vector<SoundEvent> const& events,
                    double tolerance) {
  // Filtering keeps the plan's order, and the loop below pairs expected[i] with events[i]. A plan
  // must therefore list its bursts in the order in which the detector reports them.
  std::vector<Burst> expected;
  for (Burst const& b : plan)
    if (b.is_event())
      expected.push_back(b);
  // A wrong count ends this helper before the loop can index past the shorter vector. It returns
  // to the calling test, which goes on, so callers that index events themselves check sizes again.
  // The lambda that lists the events runs only when the assertion fails.
  ASSERT_EQ(events.size(), expected.size()) << "events found: " << [&] {
    std::ostringstream text;
    for (SoundEvent const& e : events)
      text << e << "\n";
    return text.str();
  }();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Burst const& b = expected[i];
    SoundEvent const& e = events[i];
    SCOPED_TRACE(b.describe() + " at " + std::to_string(b.start) + " s");
    // Ids count the events of one run from 1, so the event at index 0 must carry id 1.
    EXPECT_EQ(e.source_id, static_cast<int>(i + 1));
    EXPECT_NEAR(e.start, b.start, tolerance);
    EXPECT_NEAR(e.end, b.end, tolerance);
    // A full frame of the burst carries its level (the background adds a little).
    EXPECT_NEAR(e.peak_db, b.level_db, 1.5);
    // The spectral peak follows the tone, or sweeps the chirp's range.
    EXPECT_NEAR(e.low_hz, std::min(b.f0, b.f1), 0.06 * std::min(b.f0, b.f1) + 20);
    // The allowance is 6 % of the frequency plus 20 Hz. A chirp from 400 to 1600 Hz may show a low
    // end within 44 Hz of 400 and a high end within 116 Hz of 1600. Taking min and max lets a
    // falling sweep, with f0 above f1, pass the same check.
    EXPECT_NEAR(e.high_hz, std::max(b.f0, b.f1), 0.06 * std::max(b.f0, b.f1) + 20);
    EXPECT_GT(e.tv_sec, 0);
    // The microseconds must be a remainder below one full second; whole seconds belong in tv_sec.
    EXPECT_GE(e.tv_usec, 0);
    EXPECT_LT(e.tv_usec, 1000000);
  }
}

TEST(SoundEvents, DemoRecordingThroughWavFileMatchesTheBursts) {
  std::vector<Burst> const plan = sound_events::demo_plan();
  Recording const made = sound_events::synthesize(plan, sound_events::demo_seconds);
  std::string const wav = temp_path("demo.wav");
  sound_events::write_wav(wav, made);
  Recording const read = sound_events::read_wav(wav);
  // The samples are in memory by now. Removing the file ahead of the assertions means that a
  // failed ASSERT, which returns from the test, leaves nothing behind.
  std::remove(wav.c_str());
  ASSERT_EQ(read.sample_rate, 16000);
  ASSERT_EQ(read.samples.size(), made.samples.size());

  // The detector is built for the rate found in the file, because run refuses a recording of
  // another rate.
  Detector detector(Settings(), read.sample_rate);
  std::vector<sound_events::Progress> reports;
  std::vector<SoundEvent> const events =
      detector.run(read, [&reports](sound_events::Progress const& p) { reports.push_back(p); });

  // Two hops of slack at each end: with a hop of 160 samples at 16 kHz that is 2 * 0.01 = 0.02 s.
  expect_matches(plan, events, 2 * detector.hop_seconds());
  // Progress comes while it runs and ends with every frame counted.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back().frames_done, reports.back().frames_total);
  // The final report must already include the last event, so a caller that shows progress ends on
  // the same count that run returns.
  EXPECT_EQ(reports.back().events, events.size());
  // A first report below the total proves that progress arrived during the run and not just as a
  // summary at its end.
  EXPECT_LT(reports.front().frames_done, reports.front().frames_total);
}

// A file read by the network's own AudioFileSource finds exactly what the same samples find from
// memory, paced or not; only the source node differs.
TEST(SoundEvents, FileSourceFindsWhatTheRecordingFindsFromMemory) {
  // The chirp ends at 0.98 s of a 1.0 s recording, which leaves two hops of 0.01 s after it.
  std::vector<Burst> const plan = {{Shape::Tone, 0.20, 0.45, 900, 900, -14},
                                   {Shape::Chirp, 0.70, 0.98, 400, 1600, -16}};
  std::string const wav = temp_path("file_source.wav");
  // The last burst sounds up to the end of the file: the appended silence closes it.
  sound_events::write_wav(wav, sound_events::synthesize(plan, 1.0, 16000, -45.0, 3));
  // Detection from memory uses the samples read back, not the synthesised ones. Writing the WAV
  // file rounds them, and the comparisons below ask for exact equality, which holds only if both
  // paths start from the same values.
  Recording const read = sound_events::read_wav(wav);
  std::vector<SoundEvent> const from_memory = Detector(Settings(), 16000).run(read);
  expect_matches(plan, from_memory, 0.02);
  for (bool const realtime : {false, true}) {
    SCOPED_TRACE(realtime ? "paced" : "as fast as it goes");
    Settings settings;
    settings.realtime = realtime;
    // A detector with a file source gets its audio from the path, so run takes no recording here,
    // just the progress callback. The rate is still given up front.
    Detector detector(settings, 16000, sound_events::Source::file(wav));
    std::vector<sound_events::Progress> reports;
    std::vector<SoundEvent> const from_file =
        detector.run([&reports](sound_events::Progress const& p) { reports.push_back(p); });
    ASSERT_EQ(from_file.size(), from_memory.size());
    for (std::size_t i = 0; i < from_file.size(); ++i) {
      // Frame numbers and measured values are compared without tolerance: the same samples through
      // the same processing must give the same bits, whichever source delivers them and at
      // whatever pace. The clock fields are left out, since they may differ from run to run.
      EXPECT_EQ(from_file[i].first_frame, from_memory[i].first_frame);
      EXPECT_EQ(from_file[i].last_frame, from_memory[i].last_frame);
      EXPECT_EQ(from_file[i].peak_db, from_memory[i].peak_db);
      EXPECT_EQ(from_file[i].peak_hz, from_memory[i].peak_hz);
      EXPECT_EQ(from_file[i].low_hz, from_memory[i].low_hz);
      EXPECT_EQ(from_file[i].high_hz, from_memory[i].high_hz);
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().frames_done, reports.back().frames_total);
    std::ostringstream graph;
    detector.dump_graph(graph);
    // With a file source the audio passes through the "tail" node, and no "pacer" node exists even
    // when realtime is set. That differs from a realtime run from memory, where the graph has
    // "audio -> pacer".
    EXPECT_NE(graph.str().find("audio -> tail\n"), std::string::npos) << graph.str();
    EXPECT_EQ(graph.str().find("pacer"), std::string::npos) << graph.str();
  }
  // The file has to stay until both passes are over, since each detector reads it during its own
  // run.
  std::remove(wav.c_str());
}

// The same recording in both channels of a stereo file mixes down to exactly the mono samples:
// the detector finds the same events in it.
TEST(SoundEvents, StereoFileMixesDownToTheMonoRecording) {
  std::vector<Burst> const plan = {{Shape::Tone, 0.25, 0.55, 700, 700, -15}};
  Recording const mono = sound_events::synthesize(plan, 0.8, 16000, -45.0, 5);
  std::string const mono_wav = temp_path("mono.wav");
  std::string const stereo_wav = temp_path("stereo.wav");
  sound_events::write_wav(mono_wav, mono);
  // The mono file is written just to be read back: these rounded samples go into both stereo
  // channels and also serve as the reference from memory. Starting from the unrounded ones would
  // break the exact comparison of peak_db at the end.
  Recording const quantised = sound_events::read_wav(mono_wav);
  std::remove(mono_wav.c_str());

  // Written through the library's own sink, 16-bit as the mono file, so both hold one sample
  // value per instant.
  class StereoWriter : public zelk::NetworkDef {
   public:
    explicit StereoWriter(std::string path) : path_(std::move(path)) {}
    void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
      // The node is created here and handed to create_node, while the public pointer stays behind
      // so that the test can push audio into the running network. It is null until build has run.
      audio = new zelk::node::PublishData;
      zelk::Node* source = net.create_node(audio, new zelk::dispatch::Repeat, "audio");
      zelk::Node* writer = net.create_node(new zelk::audio::AudioFileSink,
                                           new zelk::dispatch::TriggeredOneShot, "writer");
      *writer << zelk::Input("INPUT", (*source)["OUTPUT"]) << zelk::Input("FILE", path_.c_str());
    }
    zelk::node::PublishData* audio = nullptr;

   private:
    std::string path_;
  };
  auto* const def = new StereoWriter(stereo_wav);
  zelk::Network writer(def, "stereo");
  writer.start();
  // The whole recording travels as a single frame with two channels; samples is indexed by channel
  // first, then by instant.
  zelk::audio::Frame both(2, static_cast<int>(quantised.samples.size()), 16000);
  for (std::size_t i = 0; i < quantised.samples.size(); ++i) {
    // Equal channels leave an averaging mixdown nothing to round: (x + x) / 2 is x again.
    both.samples(0, static_cast<Eigen::Index>(i)) = quantised.samples[i];
    both.samples(1, static_cast<Eigen::Index>(i)) = quantised.samples[i];
  }
  def->audio->push(both);
  // Closing the feed marks the end of the input. Without it the network would have no sign that
  // the recording is complete, and the wait below relies on the run ending.
  def->audio->close();
  // The sink works on the network's own threads, so the file may be opened only after the run has
  // ended.
  writer.wait();

  std::vector<SoundEvent> const from_memory = Detector(Settings(), 16000).run(quantised);
  std::vector<SoundEvent> const from_file =
      Detector(Settings(), 16000, sound_events::Source::file(stereo_wav)).run();
  std::remove(stereo_wav.c_str());
  expect_matches(plan, from_file, 0.02);
  // expect_matches cannot stop this test when it fails, so the sizes are checked here before both
  // vectors are indexed together.
  ASSERT_EQ(from_file.size(), from_memory.size());
  for (std::size_t i = 0; i < from_file.size(); ++i) {
    EXPECT_EQ(from_file[i].last_frame, from_memory[i].last_frame);
    EXPECT_EQ(from_file[i].peak_db, from_memory[i].peak_db);
  }
}

TEST(SoundEvents, SecondRunOfOneDetectorFindsTheSameEvents) {
  // The noise burst is the loudest of the three, at -12 against -15 and -18. Whether it should be
  // reported is decided by is_event inside expect_matches, so level alone does not settle the
  // outcome.
  std::vector<Burst> const plan = {{Shape::Tone, 0.30, 0.55, 800, 800, -15},
                                   {Shape::Noise, 0.80, 0.90, 0, 0, -12},
                                   {Shape::Chirp, 1.10, 1.60, 500, 1500, -18}};
  Recording const recording = sound_events::synthesize(plan, 2.0, 16000, -45.0, 7);
  Detector detector(Settings(), recording.sample_rate);
  std::vector<SoundEvent> const first = detector.run(recording);
  std::vector<SoundEvent> const second = detector.run(recording);
  expect_matches(plan, first, 2 * detector.hop_seconds());
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Equal ids show that numbering starts again with each run. If the counter carried on after a
    // first run that ended at id n, the second would begin at n + 1. The clock fields are not
    // compared, as the two runs happen at different times.
    EXPECT_EQ(second[i].source_id, first[i].source_id);
    EXPECT_EQ(second[i].first_frame, first[i].first_frame);
    EXPECT_EQ(second[i].last_frame, first[i].last_frame);
    EXPECT_DOUBLE_EQ(second[i].peak_db, first[i].peak_db);
  }
}

// A tunable detector declares its three thresholds as parameters of "decide", with ranges and
// units for a page's sliders; a parameter set between runs decides the next run, and one out of
// its range is refused.
TEST(SoundEvents, ATunableDetectorsThresholdsAreParameters) {
  std::vector<Burst> const plan = {{Shape::Tone, 0.30, 0.55, 800, 800, -15},
                                   {Shape::Chirp, 1.10, 1.60, 500, 1500, -18}};
  Recording const recording = sound_events::synthesize(plan, 2.0, 16000, -45.0, 7);
  Settings settings;
  // The flag has to be set before the detector is constructed from these settings. A detector
  // built without it has no parameters, as the last check of this test shows.
  settings.tunable = true;
  Detector detector(settings, recording.sample_rate);
  zelk::Network& network = detector.network();
  // Each row ties a parameter's public path to the node input that it drives:
  // "decide.max_flatness", for instance, must be bound to INPUT2 of the node "tonal" inside
  // "decide".
  struct Expected {
    char const* path;
    double value;
    double min;
    double max;
    char const* unit;
    char const* setting;
  };
  for (Expected const& e :
       {Expected{"decide.level_threshold", -30.0, -120.0, 0.0, "dBFS", "decide/loud.INPUT2"},
        Expected{"decide.max_flatness", 0.30, 0.0, 1.0, "", "decide/tonal.INPUT2"},
        Expected{"decide.max_zero_crossing_rate", 0.25, 0.0, 1.0, "per sample",
                 "decide/steady.INPUT2"}}) {
    // The list is kept in a named local because found is an iterator into it. Calling parameters()
    // separately for begin and end could give iterators into two different vectors.
    auto const parameters = network.parameters();
    auto const found = std::find_if(parameters.begin(), parameters.end(),
                                    [&](zelk::ParameterInfo const& p) { return p.path == e.path; });
    ASSERT_NE(found, parameters.end()) << e.path;
    EXPECT_EQ(found->type, zelk::ParameterType::Float) << e.path;
    EXPECT_DOUBLE_EQ(found->value.as<double>(), e.value) << e.path;
    EXPECT_EQ(found->rule.min, e.min) << e.path;
    EXPECT_EQ(found->rule.max, e.max) << e.path;
    EXPECT_EQ(found->rule.unit, e.unit) << e.path;
    EXPECT_FALSE(found->description.empty()) << e.path;
    auto const settings_now = network.settings();
    auto const bound =
        std::find_if(settings_now.begin(), settings_now.end(),
                     [&](zelk::SettingInfo const& s) { return s.path == e.setting; });
    ASSERT_NE(bound, settings_now.end()) << e.setting;
    // Skipping 7 characters drops "decide." from the path, and the prefix is then put back, so the
    // result equals e.path as a std::string. This holds only while each path in the table starts
    // with that prefix.
    EXPECT_EQ(bound->parameter, std::string("decide.") + (e.path + 7)) << e.setting;
  }
  expect_matches(plan, detector.run(recording), 2 * detector.hop_seconds());
  // Nothing is louder than full scale: no frame is loud, no event is found.
  network.set("decide.level_threshold", 0.0);
  EXPECT_TRUE(detector.run(recording).empty());
  // The allowed maximum is 0.0, so the 0.0 set above is accepted as the edge of the range while
  // 3.0 is refused with an exception.
  EXPECT_THROW(network.set("decide.level_threshold", 3.0), zelk::RuntimeError);
  // Going back to the default and finding the plan's events again shows that neither the silent
  // run nor the refused value left anything behind in the detector.
  network.set("decide.level_threshold", -30.0);
  expect_matches(plan, detector.run(recording), 2 * detector.hop_seconds());
  // Not tunable, as before: no parameter at all.
  EXPECT_TRUE(Detector(Settings(), 16000).network().parameters().empty());
}

TEST(SoundEvents, EventStillSoundingAtTheEndIsClosed) {
  // The tone ends at 1.00 s, exactly where the recording ends, so no quiet audio follows to close
  // the event. It must still be reported, with an end within two hops of 1.0 s.
  std::vector<Burst> const plan = {{Shape::Tone, 0.60, 1.00, 1200, 1200, -14}};
  Recording const recording = sound_events::synthesize(plan, 1.0);
  Detector detector(Settings(), recording.sample_rate);
  expect_matches(plan, detector.run(recording), 2 * detector.hop_seconds());
}

TEST(SoundEvents, RealtimeRunIsPacedAtTheAudioRate) {
  std::vector<Burst> const plan = {{Shape::Tone, 0.30, 0.60, 500, 500, -12}};
  Recording const recording = sound_events::synthesize(plan, 1.0);
  Settings settings;
  settings.realtime = true;
  // Only a minimum is checked: one second of audio must take at least 0.5 s. There is no upper
  // limit, because a busy machine may take longer without the pacing being wrong.
  auto const begin = std::chrono::steady_clock::now();
  Detector detector(settings, recording.sample_rate);
  std::vector<SoundEvent> const events = detector.run(recording);
  std::chrono::duration<double> const took = std::chrono::steady_clock::now() - begin;
  expect_matches(plan, events, 2 * detector.hop_seconds());
  // The pacer cannot run ahead of its clock; a lower bound with a wide margin never flakes.
  EXPECT_GE(took.count(), 0.5 * recording.seconds());
  std::ostringstream graph;
  detector.dump_graph(graph);
  // These two edges show the pacer sitting between the source and the features network, so the
  // audio is held back before any analysis.
  EXPECT_NE(graph.str().find("audio -> pacer\n"), std::string::npos) << graph.str();
  EXPECT_NE(graph.str().find("pacer -> features\n"), std::string::npos) << graph.str();
}

TEST(SoundEvents, StopFromAnotherThreadEndsTheRunEarly) {
  Recording const recording = sound_events::synthesize({}, 60.0);
  Settings settings;
  settings.realtime = true;  // a minute of audio would take a minute
  Detector detector(settings, recording.sample_rate);

  // The mutex guards running, last_done and total, which the progress callback writes; the stopper
  // thread reads running under the same lock.
  std::mutex mutex;
  std::condition_variable started;
  bool running = false;
  std::size_t last_done = 0;
  std::size_t total = 0;
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers both orders: if the first report comes before this thread waits,
    // running is already true and the wait returns at once. Stopping only after a report makes
    // sure that the run is under way.
    started.wait(lock, [&] { return running; });
    // The lock is released before stop() because the progress callback needs the same mutex. If it
    // were held, a callback could block on it, and a stop() that waits for the running work would
    // never return.
    lock.unlock();
    detector.stop();
  });
  detector.run(recording, [&](sound_events::Progress const& p) {
    std::lock_guard<std::mutex> lock(mutex);
    last_done = p.frames_done;
    total = p.frames_total;
    running = true;
    started.notify_one();
  });
  // The thread refers to locals of this test, so it must be joined before they go out of scope.
  stopper.join();
  // Fewer frames than the total at the last report means that the run ended before the minute of
  // audio was through.
  EXPECT_LT(last_done, total);
}

TEST(SoundEvents, GraphShowsTheNetworkAndItsNestedNetworks) {
  Detector detector(Settings(), 16000);
  std::ostringstream out;
  detector.dump_graph(out);
  std::string const graph = out.str();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // starts-with test. It also guarantees enough text for the substr below, which takes the last
  // two characters.
  ASSERT_EQ(graph.rfind("digraph {\n", 0), 0u) << graph;
  EXPECT_EQ(graph.substr(graph.size() - 2), "}\n");
  // The edges name nodes at the top level and inside the nested networks alike, so "framer ->
  // level" and "audio -> features" stand in the same text. The trailing newline stops a target
  // name from matching just the beginning of a longer one.
  for (char const* edge :
       {"audio -> features\n", "framer -> level\n", "framer -> spectrum\n", "level -> features\n",
        "loud -> active\n", "periodic -> active\n", "active -> decide\n", "late1 -> hold1\n",
        "warm3 -> hold3\n", "hold3 -> held\n", "held -> hangover\n", "events -> report\n"}) {
    EXPECT_NE(graph.find(edge), std::string::npos) << edge << " missing from\n" << graph;
  }
  EXPECT_EQ(graph.find("pacer"), std::string::npos);
}

// The vertex id that `dump_clustered_graph` gave the node with this label, as the DOT text writes
// it ("level\\nFrameLevel").
std::string vertex_id(std::string const& graph, std::string const& label) {
  // Edges carry labels too, but theirs name terminals, so a node's label finds the line that
  // declares the node.
  std::string const declaration = " [label=\"" + label + "\"];\n";
  std::size_t const at = graph.find(declaration);
  // The placeholder matches no vertex, so the caller's search for the edge fails and prints it.
  // Position 0 is caught as well, because at - 1 would wrap around to the largest index.
  if (at == std::string::npos || at == 0)
    return "(none)";
  // The id stands between the last space before the match and the match itself. In "  n7
  // [label=...", at is the space after "n7"; the search backwards from the "7" finds the space
  // before the "n", and the substring is "n7".
  std::size_t const start = graph.rfind(' ', at - 1) + 1;
  return graph.substr(start, at - start);
}

TEST(SoundEvents, ClusteredGraphDrawsTheDataFlowThroughTheNestedNetworks) {
  Detector detector(Settings(), 16000);
  std::ostringstream out;
  detector.dump_clustered_graph(out);
  std::string const graph = out.str();
  ASSERT_EQ(graph.rfind("digraph {\n", 0), 0u) << graph;
  for (char const* cluster : {"features", "decide", "hangover"}) {
    EXPECT_NE(graph.find("graph [label=\"" + std::string(cluster) + "\""), std::string::npos)
        << cluster << " missing from\n"
        << graph;
  }
  // A regex iterator keeps a pointer to its pattern, so the pattern must outlive the counting.
  // Passed as an argument, the temporary regex lives until the whole expression in the caller is
  // done.
  auto count = [&graph](std::regex const& pattern) {
    return std::distance(std::sregex_iterator(graph.begin(), graph.end(), pattern),
                         std::sregex_iterator());
  };
  EXPECT_EQ(count(std::regex("subgraph cluster_")), 3) << graph;
  // 24 nodes, and one edge per connection from a node output to a node input: the boundaries
  // are drawn through.
  EXPECT_EQ(count(std::regex("\n +n[0-9]+ \\[label=")), 24) << graph;
  // An edge line has " -> " after its first id and a node line has " [label=" there, so neither
  // pattern counts the other's lines. Adding a node or a connection to the detector changes these
  // totals.
  EXPECT_EQ(count(std::regex("\n +n[0-9]+ -> n[0-9]+ \\[label=")), 37) << graph;
  EXPECT_EQ(graph.find("host"), std::string::npos) << graph;
  // Across boundaries: features/level to decide/loud and to events outside, decide/active into
  // hangover/held.
  std::string const arrow = " \xe2\x86\x92 ";
  // "\\n" in these labels is a backslash followed by an n, the way DOT writes a line break inside
  // a label, and not a newline character. All rows have to deduce the same tuple type, or the
  // braced list would not compile.
  for (auto const& [from, to, label] :
       {std::tuple{"level\\nFrameLevel", "loud\\nGreater", "OUTPUT" + arrow + "INPUT1"},
        std::tuple{"level\\nFrameLevel", "events\\nEventBuilder", "OUTPUT" + arrow + "LEVEL"},
        std::tuple{"active\\nAND", "held\\nOR", "OUTPUT" + arrow + "INPUT1"},
        std::tuple{"audio\\nPublishData", "framer\\nFramer", "OUTPUT" + arrow + "INPUT"}}) {
    // Vertex ids are looked up in the text rather than written out here, so the check does not
    // depend on the order in which the nodes are numbered.
    std::string const edge =
        vertex_id(graph, from) + " -> " + vertex_id(graph, to) + " [label=\"" + label + "\"];\n";
    EXPECT_NE(graph.find(edge), std::string::npos) << edge << " missing from\n" << graph;
  }
}

TEST(SoundEvents, WavFilesRoundTripAndFailuresAreReported) {
  Recording recording;
  recording.sample_rate = 8000;
  // 800 samples at 8000 Hz are a tenth of a second. The peak of 0.5 stays well inside full scale,
  // so clipping cannot disturb the comparison.
  for (int i = 0; i < 800; ++i)
    recording.samples.push_back(0.5f * static_cast<float>(std::sin(0.05 * i)));
  std::string const wav = temp_path("round.wav");
  sound_events::write_wav(wav, recording);
  Recording const back = sound_events::read_wav(wav);
  std::remove(wav.c_str());
  EXPECT_EQ(back.sample_rate, 8000);
  ASSERT_EQ(back.samples.size(), recording.samples.size());
  // One step of a 16-bit sample is 1/32768, so each value may move by at most one step. ASSERT
  // stops at the first bad sample instead of reporting up to 800 of them.
  for (std::size_t i = 0; i < back.samples.size(); ++i)
    ASSERT_NEAR(back.samples[i], recording.samples[i], 1.0 / 32768) << "sample " << i;

  std::string const missing = temp_path("missing.wav");
  // A plain try block is used because the message matters as well as the type: it has to name the
  // path that could not be read. FAIL returns from the test if no exception comes.
  try {
    sound_events::read_wav(missing);
    FAIL() << "reading a missing file did not fail";
  } catch (std::runtime_error const& error) {
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
  }
}

TEST(SoundEvents, SettingsAndRatesAreChecked) {
  Settings no_hangover;
  // Hangover lengths of 0 and 16 frames are both refused in the constructor, before any network
  // could run with them.
  no_hangover.hangover_frames = 0;
  EXPECT_THROW(Detector(no_hangover, 16000), std::invalid_argument);
  Settings too_long;
  too_long.hangover_frames = 16;
  EXPECT_THROW(Detector(too_long, 16000), std::invalid_argument);
  Detector detector(Settings(), 16000);
  Recording other;
  other.sample_rate = 44100;
  other.samples.assign(4410, 0.0f);
  // The rate given at construction is binding: a recording at 44100 Hz is refused by a detector
  // built for 16000 rather than converted.
  EXPECT_THROW(detector.run(other), std::invalid_argument);
}

// ---- the host kinds by name ------------------------------------------------------------------

// The text of every value that reaches "INPUT". `receive` runs on the node's dispatcher thread;
// the test reads `texts` only after the run's threads have been joined.
class TextSink : public zelk::node::SubscribeData {
 public:
  // Values are stored as the text they print, so one sink serves any output type and the test
  // compares plain strings.
  void receive(zelk::data const& value) override {
    std::ostringstream text;
    text << value;
    texts.push_back(text.str());
  }
  std::vector<std::string> texts;
};

// One node of a host kind, fed by the PublishData "feed" on each input in `fed`, with literals on
// the others; what its output `watched` emits goes to `sink`, if one is given.
class OneNode : public zelk::NetworkDef {
 public:
  // The node and the sink come in as raw pointers, and build hands them to the network it fills.
  // Each OneNode is therefore meant for one network, with newly made nodes.
  OneNode(zelk::NodeDef* def, std::vector<std::string> fed,
          std::vector<std::pair<std::string, zelk::data>> literals, TextSink* sink = nullptr,
          std::string watched = "")
      : NetworkDef("OneNode"),
        def_(def),
        fed_(std::move(fed)),
        literals_(std::move(literals)),
        sink_(sink),
        watched_(std::move(watched)) {}
  void build(zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    feed = new zelk::node::PublishData;
    zelk::Node* source = net.create_node(feed, new zelk::dispatch::Repeat("feed"), "feed");
    zelk::Node* node = net.create_node(def_, new zelk::dispatch::TriggeredOneShot("node"), "node");
    // All the fed inputs hang on the same output, so one pushed value arrives at each of them. For
    // EventBuilder a single push reaches ACTIVE, HELD, LEVEL and PEAK_HZ together.
    for (std::string const& name : fed_)
      *node << zelk::Input(name, (*source)["OUTPUT"]);
    for (auto const& [name, value] : literals_)
      *node << zelk::Input(name, value);
    // Without a sink the node's outputs stay unconnected and watched_ is never looked up, which is
    // why an empty name is fine then.
    if (sink_) {
      zelk::Node* sink =
          net.create_node(sink_, new zelk::dispatch::TriggeredOneShot("sink"), "sink");
      *sink << zelk::Input("INPUT", (*node)[watched_]);
    }
  }
  // Null until build has run. The tests dereference it once the Network has been constructed and
  // before it is started.
  zelk::node::PublishData* feed = nullptr;

 private:
  zelk::NodeDef* def_;
  std::vector<std::string> fed_;
  std::vector<std::pair<std::string, zelk::data>> literals_;
  TextSink* sink_;
  std::string watched_;
};

// Runs `network`, pushing `values` into its feed and closing it; a node's error is rethrown. A run
// that has not ended within a minute is stopped and fails the test.
void run_fed(zelk::Network& network, zelk::node::PublishData& feed,
             std::vector<zelk::data> const& values) {
  // The network is started first, then fed, then the feed is closed. Closing is what lets the run
  // finish by itself, so that the wait below normally returns long before its limit.
  network.start();
  for (zelk::data const& value : values)
    feed.push(value);
  feed.close();
  if (!network.wait_for(std::chrono::seconds(60))) {
    // Stopping alone does not mean that the threads are done, so wait follows. FAIL returns only
    // from this helper, and the calling test may go on to read a sink that those threads were
    // filling.
    network.stop();
    network.wait();
    FAIL() << "the run did not end within a minute";
  }
}

TEST(SoundEvents, RegisterKindsAddsTheHostKindsWithTheDetectorsDefaults) {
  zelk::Registry registry;
  sound_events::register_kinds(registry);
  sound_events::register_kinds(registry);  // a second call changes nothing
  std::vector<std::string> names;
  for (zelk::KindSummary const& kind : registry.node_kinds()) {
    names.push_back(kind.name);
    EXPECT_FALSE(kind.description.empty()) << kind.name;
  }
  // The whole list is compared, so a missing kind, an extra one or a double entry from the second
  // registration would all show.
  EXPECT_EQ(names, (std::vector<std::string>{"AppendSilence", "EventBuilder", "EventPrinter",
                                             "FrameLevel", "Framer", "Spectrum", "ZeroCrossings"}));

  struct Parameter {
    char const* kind;
    char const* terminal;
    char const* default_text;
    char const* default_type;
  };
  // The defaults depend on each other: 3 hops of 160 samples make the frame length of 480, and 160
  // samples at 16000 Hz make the hop of 0.01 s. Whoever changes one of them has to change its
  // partners in the other kinds too.
  for (Parameter const& p : {
           Parameter{"Framer", "HOP", "160", "int"},
           Parameter{"Framer", "FRAME_HOPS", "3", "int"},
           Parameter{"Spectrum", "FRAME_LENGTH", "480", "int"},
           Parameter{"Spectrum", "SAMPLE_RATE", "16000", "int"},
           Parameter{"EventBuilder", "HOP_SECONDS", "0.01", "double"},
           Parameter{"EventBuilder", "FRAME_HOPS", "3", "int"},
           Parameter{"EventBuilder", "MIN_SECONDS", "0.03", "double"},
           Parameter{"AppendSilence", "LAST", "-1", "long"},
           Parameter{"AppendSilence", "TAIL", "7", "int"},
           Parameter{"AppendSilence", "HOP", "160", "int"},
       }) {
    SCOPED_TRACE(std::string(p.kind) + "." + p.terminal);
    zelk::KindInfo const info = registry.describe(p.kind);
    // The direction is part of the match, so an output with the same name as a parameter could not
    // be taken for it.
    auto const terminal = std::find_if(
        info.terminals.begin(), info.terminals.end(),
        [&](auto const& t) { return t.name == p.terminal && t.direction == zelk::Terminal::In; });
    ASSERT_NE(terminal, info.terminals.end());
    EXPECT_TRUE(terminal->has_default);
    EXPECT_EQ(terminal->default_text, p.default_text);
    EXPECT_EQ(terminal->default_type, p.default_type);
    EXPECT_NE(terminal->description.find(p.default_type), std::string::npos)
        << terminal->description;
  }
}

// A parameter out of range, or not a number, fails the run with the kind and the terminal named.
// The parameters are read before the first input, so any value may feed the node.
TEST(SoundEvents, HostKindsRefuseBadParametersByName) {
  struct Case {
    char const* kind;
    std::vector<std::string> fed;
    char const* terminal;
    zelk::data value;
    char const* message;
  };
  std::vector<std::string> const events_inputs = {"ACTIVE", "HELD", "LEVEL", "PEAK_HZ"};
  // The cases cover values below the minimum, text that is no number, and a fraction: TAIL = 2.5
  // must be refused, not cut down to 2. LAST is tried at -2 because -1 is its default and still
  // allowed.
  for (Case const& c : {
           Case{"Framer", {"INPUT"}, "HOP", zelk::data(0), "Framer: HOP must be at least 1, not 0"},
           Case{"Framer",
                {"INPUT"},
                "FRAME_HOPS",
                zelk::data(std::string("three")),
                "Framer: FRAME_HOPS is a whole number, not 'three'"},
           Case{"Spectrum",
                {"INPUT"},
                "SAMPLE_RATE",
                zelk::data(-5),
                "Spectrum: SAMPLE_RATE must be at least 1, not -5"},
           Case{"EventBuilder", events_inputs, "HOP_SECONDS", zelk::data(0.0),
                "EventBuilder: HOP_SECONDS must be above 0, not 0"},
           Case{"AppendSilence",
                {"INPUT"},
                "TAIL",
                zelk::data(2.5),
                "AppendSilence: TAIL is a whole number, not 2.5"},
           Case{"AppendSilence",
                {"INPUT"},
                "LAST",
                zelk::data(-2L),
                "AppendSilence: LAST must be at least -1, not -2"},
       }) {
    SCOPED_TRACE(std::string(c.kind) + "." + c.terminal);
    zelk::Registry registry;
    sound_events::register_kinds(registry);
    // Each case gets a new node and a new network, so the failure of one run cannot affect the
    // next.
    auto* const def = new OneNode(registry.make_node(c.kind), c.fed, {{c.terminal, c.value}});
    zelk::Network network(def, "bad_parameter");
    try {
      // The same audio frame goes to all kinds, even to EventBuilder, whose inputs do not expect
      // one. The run must fail on the parameter before the type of the input matters.
      run_fed(network, *def->feed, {zelk::data(zelk::audio::Frame(1, 160, 16000, 0))});
      ADD_FAILURE() << "the run did not fail";
    } catch (zelk::base_error const& error) {
      // Searching for the message inside what() leaves room for text that the network may add
      // around it. A mismatch is not fatal, so the remaining cases still run.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Parameters given as text, as a network file's literals are, work as numbers do.
TEST(SoundEvents, FramerTakesItsParametersAsText) {
  zelk::Registry registry;
  sound_events::register_kinds(registry);
  auto* const sink = new TextSink;
  auto* const def = new OneNode(
      registry.make_node("Framer"), {"INPUT"},
      {{"HOP", zelk::data(std::string("4"))}, {"FRAME_HOPS", zelk::data(std::string("2"))}}, sink,
      "OUTPUT");
  zelk::Network network(def, "text_parameters");
  std::vector<zelk::data> steps;
  for (std::uint64_t i = 0; i < 3; ++i)
    steps.emplace_back(zelk::audio::Frame(1, 4, 16000, i));
  run_fed(network, *def->feed, steps);
  // The frame length is HOP * FRAME_HOPS = 4 * 2 = 8 samples, and each step of 4 samples yields
  // one frame. The first output already has 8 samples though only 4 have come in, so the framer
  // fills up the rest itself instead of holding the frame back.
  EXPECT_EQ(sink->texts,
            (std::vector<std::string>{"{frame: 0, samples: 8}", "{frame: 1, samples: 8}",
                                      "{frame: 2, samples: 8}"}));
}

// The level and the time are fixed so that the printed rows are predictable: -12.04 must appear as
// -12.0, and 250000 microseconds as .250.
SoundEvent event(int id, double start, double end, double peak_hz, double low_hz, double high_hz) {
  SoundEvent e;
  e.source_id = id;
  e.start = start;
  e.end = end;
  e.peak_db = -12.04;
  e.peak_hz = peak_hz;
  e.low_hz = low_hz;
  e.high_hz = high_hz;
  e.tv_sec = 1700000000;
  e.tv_usec = 250000;
  return e;
}

// Hours, minutes and seconds are matched only as pairs of digits, so the test does not depend on
// the time zone of the machine; just the milliseconds are pinned.
TEST(SoundEvents, EventRowsAreTheTablesColumns) {
  // A steady sound shows the frequency of its loudest frame, a sweep its range.
  EXPECT_TRUE(std::regex_match(sound_events::event_row(event(1, 0.5, 0.8, 440.2, 437, 441)),
                               std::regex("  1       0\\.500     0\\.800          0\\.300         "
                                          "-12\\.0   440 {14}\\d\\d:\\d\\d:\\d\\d\\.250")))
      << sound_events::event_row(event(1, 0.5, 0.8, 440.2, 437, 441));
  // The loudest frame is at 2900 Hz, but with a range from 300 to 3000 the row must show the
  // range. In the steady case above, 437 to 441 Hz is narrow enough to show the single value 440.
  // The id 12 also checks the right alignment of the first column.
  EXPECT_TRUE(std::regex_match(sound_events::event_row(event(12, 2, 3.005, 2900, 300, 3000)),
                               std::regex(" 12       2\\.000     3\\.005          1\\.005         "
                                          "-12\\.0   300-3000 {9}\\d\\d:\\d\\d:\\d\\d\\.250")))
      << sound_events::event_row(event(12, 2, 3.005, 2900, 300, 3000));
}

TEST(SoundEvents, EventPrinterWritesOneTableRowPerEvent) {
  // Declared before the network, the stream is destroyed after it, so the printer node never
  // writes to a stream that is gone.
  std::ostringstream printed;
  auto* const def =
      new OneNode(new sound_events::EventPrinter(printed), {"INPUT"}, {}, nullptr, "");
  zelk::Network network(def, "printer");
  SoundEvent const steady = event(1, 0.5, 0.8, 440.2, 437, 441);
  SoundEvent const sweep = event(2, 2, 3, 2900, 300, 3000);
  run_fed(network, *def->feed, {zelk::data(steady), zelk::data(sweep)});
  // Both sides use event_row, so this checks that each event gives one row, in order and ended by
  // a newline. The layout of a row is pinned by the test before this one.
  EXPECT_EQ(printed.str(),
            sound_events::event_row(steady) + "\n" + sound_events::event_row(sweep) + "\n");
}

}  // namespace

#else

// In a build without ZELK_HAVE_EXAMPLES this one skipped test stands in for the suite, so the test
// report says that the examples were left out instead of showing nothing.
TEST(SoundEvents, NotBuilt) {
  GTEST_SKIP() << "configured without the examples";
}

#endif

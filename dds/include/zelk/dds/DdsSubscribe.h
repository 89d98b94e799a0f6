// `dds::DdsSubscribe`: the samples of a DDS (ROS 2) topic as values of a network output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <zelk/dds/export.h>
#include <zelk/dispatch.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace dds {

// Definition "DdsSubscribe": a source node that reads the DDS topic of TOPIC and emits every
// sample, decoded with the codec of TYPE, on "OUTPUT", in the order the reader takes them. Run it
// under a `dispatch::Repeat` dispatcher, like `PublishData`.
//
// A firing takes everything the reader holds (one take of up to DEPTH samples), pushes the first
// one (which may wait for room) and the next ones while the output takes them without waiting,
// taking from the reader again after every push, so the reader's history is free for what comes
// next as a plain reader's is. At most DEPTH taken samples wait in the node; beyond them samples
// stay in the reader, whose history decides what is kept.
//
// Settings: TOPIC, TYPE, RELIABILITY, HISTORY, DEPTH, DURABILITY and DOMAIN as for
// `DdsPublish` (MAX_BLOCKING is accepted and has no effect on a reader), and the ends of the
// stream:
//   COUNT         long    0    the stream ends after COUNT samples; 0: no such end
//   IDLE_SECONDS  double  0    the stream ends when no sample came for that long (counted from
//                              the first firing and from every sample); 0: no such end
//   REQUIRE_COUNT bool  false  a stream that IDLE_SECONDS ends short of COUNT fails the run;
//                              false: it ends with a warning through the logger, "<kind> <node>:
//                              topic '<t>': <n> of COUNT (<c>) samples arrived before
//                              IDLE_SECONDS (<s> s) without one ended the stream"
// When the stream ends the output is closed, so the run can end by itself; without an end it
// runs until `Network::stop`.
//
// A firing with no sample waiting sleeps on a Cyclone waitset until a sample comes, the idle
// time runs out (the waitset's timeout) or the run is asked to quit: `Network::stop` (or an
// error of another node) triggers a guard condition of the waitset, which wakes the firing at
// once. Nothing polls.
//
// Lost samples: the node counts, for the run metrics and the status dump (`report_counts`),
//   "lost"          samples Cyclone reports lost on the way (its sample-lost status: a gap a
//                   best_effort reader sees in a writer's stream)
//   "rejected"      samples the reader had no room for (its sample-rejected status: keep_all with
//                   DEPTH samples untaken); best_effort loses them, reliable has them sent again
//   "inconsistent"  topics of the same name and another type Cyclone found (its
//                   inconsistent-topic status)
// A keep_last reader whose history overwrites samples not yet taken counts nothing: no Cyclone
// status covers that. The counts are those of the current run (of the last one once it ended).
//
// Errors: a bad setting, a failing reader, and (with REQUIRE_COUNT) a stream short of COUNT. The
// reader, its topic and the waitset are made on the first firing of a run and deleted when the run
// ends.
//
// Threads: the node's dispatcher thread fires; the quit waker runs on the thread that stops the
// run; the host thread ends the run, after the dispatcher threads are joined.
class ZELK_DDS_API DdsSubscribe : public NodeDef, public zelk::detail::RunEndObserver {
 public:
  DdsSubscribe();
  ~DdsSubscribe() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Drops the last run's reader. Host thread, before a run.
  void reset() override;
  // Deletes the reader and the waitset. Host thread, after the run's threads are joined.
  void run_ended() override;
  // "lost", "rejected" and "inconsistent". Any thread.
  void report_counts(std::vector<NamedCount>& out) const override;

 private:
  struct Live;
  class Waker : public dispatch::QuitWaker {
   public:
    explicit Waker(DdsSubscribe& owner) : owner_(owner) {}
    // Called with the dispatcher's mutex held; triggers the guard condition, takes no lock of
    // zelk's.
    void wake_for_quit() override;

   private:
    DdsSubscribe& owner_;
  };

  // Reads the settings and makes the reader (first firing of a run).
  void prepare(DataSourceMap& in);
  // Deletes the run's entities; the waker is taken back first.
  void end_run();

  // The reader of the current run: made by the first firing on the dispatcher thread, deleted
  // on the host thread once the dispatcher threads are joined (the join orders the two).
  std::unique_ptr<Live> live_;
  // The guard condition of the current run's waitset, for the quit waker (0: none). Atomic: the
  // waker reads it on the thread that stops the run while the first firing sets it.
  std::atomic<std::int32_t> guard_{0};
  // The dispatcher the waker is registered with in this run, so that the end of the run takes it
  // back. Atomic: set on the dispatcher thread, read on the host thread.
  std::atomic<dispatch::BaseDispatcher*> armed_dispatcher_{nullptr};
  Waker quit_waker_;
  // The statuses' totals of the current run's reader and topic. Atomic: the dispatcher thread
  // updates them while `report_counts` reads them on any thread.
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> inconsistent_{0};
};

}  // namespace dds
}  // namespace zelk

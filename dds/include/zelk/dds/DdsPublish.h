// `dds::DdsPublish`: the values of a network input written to a DDS (ROS 2) topic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <zelk/dds/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace dds {

// Definition "DdsPublish": input "INPUT", no output. Every value that reaches INPUT is encoded
// with the codec of TYPE (see codec.h) and written to the DDS topic of TOPIC. Run it under a
// triggered dispatcher (`dispatch::TriggeredOneShot`), like any sink.
//
// Settings (inputs with defaults, read on the first firing of a run; texts are parsed):
//   TOPIC         text    ""                      the ROS topic ("/audio/frames"); empty is an
//                                                 error, and so is a name ROS refuses (longer
//                                                 than `kMaxTopicLength` included). Written as
//                                                 DDS topic "rt/audio/frames".
//   TYPE          text    "std_msgs/msg/Float64"  the ROS type, one of `codec_types()`
//   RELIABILITY   text    "reliable"              or "best_effort"
//   HISTORY       text    "keep_last"             or "keep_all"
//   DEPTH         int     10                      keep_last: the samples kept; keep_all: the
//                                                 samples a writer keeps unacknowledged and a
//                                                 reader holds untaken (resource limits)
//   DURABILITY    text    "volatile"              or "transient_local" (late readers get the
//                                                 history)
//   DOMAIN        int     0                       the DDS domain, 0 to 230
//   MAX_BLOCKING  double  1.0                     seconds a reliable keep_all write may wait for
//                                                 room before it fails
//   WAIT_READERS  int     0                       the first firing waits until that many readers
//                                                 match the writer before it writes (0: no wait),
//                                                 so that a writer that ends soon does not end
//                                                 before its readers know it
//   WAIT_SECONDS  double  10.0                    how long it waits for them; then the run fails
//                                                 ("... waiting for N reader(s) of topic ...").
//                                                 `Network::stop` does not cut the wait short
//
// Back-pressure: with reliable and keep_all a write that finds no room waits for the readers up
// to MAX_BLOCKING, and then fails the run ("... no room on topic '<topic>' within MAX_BLOCKING
// ..."); with best_effort or keep_last nothing waits and slow readers lose samples. Cyclone finds
// no room when the unacknowledged data reaches its writer history high-water mark (WhcHigh):
// a reader that stops acknowledging fills it, one that only stops taking does not (its full
// keep_all history rejects, and acknowledges, what comes).
//
// Errors (thrown on the dispatcher thread, so `execute` rethrows them after the dispatcher's
// "Exception in DdsPublish(<node>): "): a bad setting ("setting <NAME>: <why>"), a value whose
// type TYPE has no codec for ("cannot send a value of type '<type>' on topic '<topic>' as
// <TYPE>", the type as `readable_typename` names it), and a failing write. The DDS writer is made
// on the first firing of a run and deleted when the run ends; its domain participant is shared with
// every other DDS node of the process in that domain.
//
// Threads: the node's dispatcher thread fires; the host thread ends the run, after the
// dispatcher threads are joined.
class ZELK_DDS_API DdsPublish : public NodeDef, public zelk::detail::RunEndObserver {
 public:
  DdsPublish();
  ~DdsPublish() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Drops the last run's writer. Host thread, before a run.
  void reset() override;
  // Deletes the writer. Host thread, after the run's threads are joined.
  void run_ended() override;

 private:
  struct Live;
  // The writer of the current run: made by the first firing on the dispatcher thread, deleted
  // on the host thread once the dispatcher threads are joined (the join orders the two).
  std::unique_ptr<Live> live_;
};

}  // namespace dds
}  // namespace zelk

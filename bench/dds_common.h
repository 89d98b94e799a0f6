// What zelk-bench and its echo program (zelk-dds-echo) share for the DDS rows: Cyclone kept on
// the loopback interface, the QoS the bridge nodes make of their settings, the samples of the two
// payloads in their plain C form, and waiting for a match.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <dds/dds.h>

#include "ros_types.h"

namespace zelk_bench {
namespace dds_rows {

// Points Cyclone at the loopback interface without multicast, with unicast discovery of
// 127.0.0.1 only. Call before the first participant of the process; a child started afterwards
// inherits it.
inline void use_loopback() {
  static char const config[] =
      "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/>"
      "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
      "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address=\"127.0.0.1\"/></Peers>"
      "</Discovery></Domain></CycloneDDS>";
  setenv("CYCLONEDDS_URI", config, 1);
}

// The payloads: a std_msgs/msg/Int64 holding the sequence number, or a
// std_msgs/msg/Float32MultiArray of `floats` samples (one dimension "data", as the bridge's codec
// writes a std::vector<float>) whose first sample is the sequence number.
// The burst rows: burst b carries the sequence numbers b * kBurstStride + 0 .. kBurstSize - 1, and
// the sink answers each burst's last sample with kBurstAnswer + the samples of it that came.
constexpr long kBurstSize = 100;
constexpr long kBurstStride = 1000;
constexpr long kBurstAnswer = 1000000;
// The ROS 2 default history of the burst rows' endpoints: reliable, keep_last, depth 10.
constexpr std::int32_t kBurstDepth = 10;

struct Payload {
  bool frame = false;
  std::uint32_t floats = 0;
};

inline dds_topic_descriptor_t const* descriptor(Payload const& p) {
  return p.frame ? &std_msgs_msg_dds__Float32MultiArray__desc : &std_msgs_msg_dds__Int64__desc;
}

// One sample to write, in the plain C form; refers to its own storage, which `dds_write` only
// reads.
class PlainSample {
 public:
  explicit PlainSample(Payload const& p) : payload_(p), floats_(p.floats, 0.25f) {
    label_[0] = 'd';
    label_[1] = 'a';
    label_[2] = 't';
    label_[3] = 'a';
    label_[4] = '\0';
    dimension_.label = label_;
    dimension_.size = p.floats;
    dimension_.stride = p.floats;
    frame_.layout.dim._maximum = 1;
    frame_.layout.dim._length = 1;
    frame_.layout.dim._buffer = &dimension_;
    frame_.layout.dim._release = false;
    frame_.layout.data_offset = 0;
    frame_.data._maximum = p.floats;
    frame_.data._length = p.floats;
    frame_.data._buffer = floats_.data();
    frame_.data._release = false;
  }
  PlainSample(PlainSample const&) = delete;
  PlainSample& operator=(PlainSample const&) = delete;

  void const* with_sequence(long sequence) {
    if (!payload_.frame) {
      integer_.data = sequence;
      return &integer_;
    }
    floats_[0] = static_cast<float>(sequence);
    return &frame_;
  }

 private:
  Payload payload_;
  std::vector<float> floats_;
  char label_[5];
  std_msgs_msg_dds__MultiArrayDimension_ dimension_{};
  std_msgs_msg_dds__Float32MultiArray_ frame_{};
  std_msgs_msg_dds__Int64_ integer_{};
};

// The sequence number a taken sample holds.
inline long sequence_of(Payload const& p, void const* sample) {
  if (!p.frame)
    return static_cast<long>(static_cast<std_msgs_msg_dds__Int64_ const*>(sample)->data);
  auto const* frame = static_cast<std_msgs_msg_dds__Float32MultiArray_ const*>(sample);
  return frame->data._length > 0 ? static_cast<long>(frame->data._buffer[0]) : -1;
}

// The QoS the bridge nodes make of RELIABILITY reliable, DURABILITY volatile, MAX_BLOCKING 1 s
// and HISTORY keep_last (`keep_all` false) or keep_all with DEPTH `depth`. The caller deletes it.
inline dds_qos_t* bridge_qos(bool keep_all, std::int32_t depth) {
  dds_qos_t* const qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos, keep_all ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST, depth);
  if (keep_all)
    dds_qset_resource_limits(qos, depth, DDS_LENGTH_UNLIMITED, depth);
  dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  return qos;
}

// Waits until `writer` matches a reader, or `timeout` passes: false then. Sleeps on a waitset of
// the writer's publication-matched status.
inline bool wait_matched(dds_entity_t participant, dds_entity_t writer, dds_duration_t timeout) {
  dds_set_status_mask(writer, DDS_PUBLICATION_MATCHED_STATUS);
  dds_entity_t const waitset = dds_create_waitset(participant);
  dds_waitset_attach(waitset, writer, 0);
  dds_time_t const deadline = dds_time() + timeout;
  bool matched = false;
  for (;;) {
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(writer, &status) == DDS_RETCODE_OK &&
        status.current_count > 0) {
      matched = true;
      break;
    }
    if (dds_time() >= deadline)
      break;
    dds_waitset_wait_until(waitset, nullptr, 0, deadline);
  }
  dds_delete(waitset);
  return matched;
}

}  // namespace dds_rows
}  // namespace zelk_bench

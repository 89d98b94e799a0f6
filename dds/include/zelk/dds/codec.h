// `Codec`: how a `zelk::data` value becomes a sample of a DDS type and back.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

#include <zelk/data.h>
#include <zelk/dds/export.h>

// Cyclone DDS's description of a generated type (dds/ddsc/dds_public_impl.h).
struct dds_topic_descriptor;

namespace zelk {
namespace dds {

// The mapping between the values of some C++ types and the samples of one DDS type, as idlc
// generates it (a C struct). The codecs are built into the library, one per ROS type:
//
//   std_msgs/msg/Bool               bool
//   std_msgs/msg/Int64              any integral type (decoded as long)
//   std_msgs/msg/Float64            float, double and the integral types (decoded as double)
//   std_msgs/msg/String             std::string
//   std_msgs/msg/Float32MultiArray  std::vector<float> (layout of one dimension "data") and
//                                   zelk::Matrix<float> (two dimensions "rows", "cols", row-major);
//                                   decoded as a Matrix<float> with two dimensions, as a vector
//                                   otherwise
//   zelk_msgs/msg/Frame             zelk::audio::Frame (only when zelk-audio is built)
//   zelk_msgs/msg/SourceInfo        zelk::SourceInfo
//   zelk_msgs/msg/UtteranceInfo     zelk::UtteranceInfo
//
// Codecs are immutable and shared: every member may be called from any thread.
class ZELK_DDS_API Codec {
 public:
  Codec(char const* ros_type, dds_topic_descriptor const* descriptor);
  Codec(Codec const&) = delete;
  Codec& operator=(Codec const&) = delete;
  virtual ~Codec();

  // "std_msgs/msg/Float64".
  std::string const& ros_type() const { return ros_type_; }
  // "std_msgs::msg::dds_::Float64_".
  std::string const& dds_type() const { return dds_type_; }
  dds_topic_descriptor const* descriptor() const { return descriptor_; }
  // The size of one sample (the C struct).
  std::size_t sample_size() const;

  // Whether `encode` takes values of `type`.
  virtual bool accepts(std::type_info const& type) const = 0;
  // Fills `sample`, a zeroed sample of this type, from `value`. What it allocates inside the
  // sample (texts, sequences) comes from Cyclone's allocator, so that `Sample` frees it. A value
  // of a type `accepts` refuses (or an empty one) throws RuntimeError "cannot send a value of
  // type '<type>' on topic '<topic>' as <ros type>".
  void encode(data const& value, void* sample, std::string const& topic) const;
  // The value a sample holds.
  virtual data decode(void const* sample) const = 0;

 protected:
  // `encode` once the type is known to be accepted.
  virtual void fill(data const& value, void* sample) const = 0;

 private:
  std::string ros_type_;
  std::string dds_type_;
  dds_topic_descriptor const* descriptor_;
};

// One sample of a codec's type in memory, zeroed at first; frees what an `encode` put into it.
// Not copyable. One thread at a time.
class ZELK_DDS_API Sample {
 public:
  explicit Sample(Codec const& codec);
  Sample(Sample const&) = delete;
  Sample& operator=(Sample const&) = delete;
  ~Sample();

  void* get() { return buffer_; }
  void const* get() const { return buffer_; }
  // Frees the contents and zeroes the sample again.
  void clear();

 private:
  Codec const& codec_;
  void* buffer_;
};

// The codec of a ROS type name ("std_msgs/msg/Float64"); any other name throws RuntimeError "no
// codec for ROS type '<name>' (known: ...)".
ZELK_DDS_API Codec const& codec_for(std::string const& ros_type);
// The ROS type names that have a codec, in the order of the table above.
ZELK_DDS_API std::vector<std::string> codec_types();

}  // namespace dds
}  // namespace zelk

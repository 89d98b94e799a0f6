// The codecs in memory: every mapped value encodes into a sample of its DDS type and decodes back
// to the expected value; the layouts of the multi-arrays and frames are those of the ROS
// messages; a value of a type without a codec is refused with its type and topic.
#include <zelk/dds/codec.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dds_support.h"
#include "ros_types.h"
#include "zelk_msgs.h"

namespace {

using zelk::data;
using zelk::dds::Codec;
using zelk::dds::codec_for;
using zelk::dds::Sample;

// Compares with `expected` rather than `sent`, since a round trip may give back another form of
// the value than the one sent.
TEST(DdsCodec, EveryMappedValueEncodesAndDecodesBack) {
  for (dds_test::RoundTrip const& c : dds_test::round_trips()) {
    Codec const& codec = codec_for(c.type);
    EXPECT_EQ(codec.ros_type(), c.type);
    Sample sample(codec);
    // The topic name matters just for the text of a refusal.
    codec.encode(c.sent, sample.get(), "/t");
    data const back = codec.decode(sample.get());
    EXPECT_TRUE(dds_test::same(back, c.expected))
        << c.type << ": sent " << dds_test::describe(c.sent) << ", got " << dds_test::describe(back)
        << ", expected " << dds_test::describe(c.expected);
    // A sample is used again after `clear`.
    sample.clear();
    // The second pass through the same sample would show anything that `clear` left behind or
    // broke.
    codec.encode(c.sent, sample.get(), "/t");
    EXPECT_TRUE(dds_test::same(codec.decode(sample.get()), c.expected)) << c.type;
  }
}

// Pins the order of the list as well as its content: a new codec has to be added to the expected
// text at its place.
TEST(DdsCodec, TheTypesAreListedAndAnUnknownTypeIsRefused) {
  std::string listed;
  for (std::string const& type : zelk::dds::codec_types())
    listed += type + " ";
#ifdef ZELK_DDS_WITH_AUDIO
  // Ends with a space like every listed type, so that it can be put into the middle of the
  // expected text, or left out as an empty string.
  char const* const frame = "zelk_msgs/msg/Frame ";
#else
  char const* const frame = "";
#endif
  EXPECT_EQ(listed, std::string("std_msgs/msg/Bool std_msgs/msg/Int64 std_msgs/msg/Float64 "
                                "std_msgs/msg/String std_msgs/msg/Float32MultiArray ") +
                        frame + "zelk_msgs/msg/SourceInfo zelk_msgs/msg/UtteranceInfo ");
  // ROS 2 puts a dds_ namespace and a trailing underscore into the type names it uses on DDS;
  // without them its nodes would not match this topic type.
  EXPECT_EQ(codec_for("std_msgs/msg/Float64").dds_type(), "std_msgs::msg::dds_::Float64_");
  try {
    codec_for("std_msgs/msg/Float32");
    ADD_FAILURE() << "an unknown type was taken";
  } catch (zelk::RuntimeError const& e) {
    // Looks for the start of the message alone, because the rest of the known types depends on
    // whether audio is built in.
    EXPECT_NE(std::string(e.what()).find("no codec for ROS type 'std_msgs/msg/Float32' (known: "
                                         "std_msgs/msg/Bool, "),
              std::string::npos)
        << e.what();
  }
}

// Several cases are near misses that a C++ conversion would let through, such as 1.5 for Int64, 1
// for Bool or doubles for a float array: encode must refuse them rather than convert.
TEST(DdsCodec, AValueOfATypeWithoutACodecIsRefusedWithItsTypeAndTopic) {
  struct Refusal {
    char const* type;
    data value;
  };
  Refusal const cases[] = {
      {"std_msgs/msg/Float64", data(std::string("1.5"))},
      {"std_msgs/msg/Int64", data(1.5)},
      {"std_msgs/msg/Bool", data(1)},
      {"std_msgs/msg/String", data(true)},
      {"std_msgs/msg/Float32MultiArray", data(std::vector<double>{1.0})},
      {"zelk_msgs/msg/SourceInfo", data(zelk::UtteranceInfo())},
  };
  for (Refusal const& c : cases) {
    Codec const& codec = codec_for(c.type);
    Sample sample(codec);
    try {
      codec.encode(c.value, sample.get(), "/robot/values");
      ADD_FAILURE() << c.type << " took " << dds_test::describe(c.value);
    } catch (zelk::RuntimeError const& e) {
      // The type is the one of the value held, in readable form, and the whole message must match.
      // For the first case it begins "cannot send a value of type 'std::string'".
      std::string const expected = "cannot send a value of type '" +
                                   zelk::readable_typename(c.value.get_type()) +
                                   "' on topic '/robot/values' as " + c.type;
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// Reads the generated C structs directly, because a round trip alone would also pass if encode and
// decode shared the same wrong layout.
TEST(DdsCodec, MultiArraysAndFramesCarryTheLayoutsOfTheRosMessages) {
  Codec const& arrays = codec_for("std_msgs/msg/Float32MultiArray");
  {
    Sample sample(arrays);
    arrays.encode(data(dds_test::matrix_2x3()), sample.get(), "/t");
    auto const& s = *static_cast<std_msgs_msg_dds__Float32MultiArray_ const*>(sample.get());
    ASSERT_EQ(s.layout.dim._length, 2u);
    EXPECT_STREQ(s.layout.dim._buffer[0].label, "rows");
    EXPECT_EQ(s.layout.dim._buffer[0].size, 2u);
    // A stride counts the elements from its dimension inwards: 2 * 3 = 6 for the rows, 3 for the
    // columns.
    EXPECT_EQ(s.layout.dim._buffer[0].stride, 6u);
    EXPECT_STREQ(s.layout.dim._buffer[1].label, "cols");
    EXPECT_EQ(s.layout.dim._buffer[1].size, 3u);
    EXPECT_EQ(s.layout.dim._buffer[1].stride, 3u);
    EXPECT_EQ(s.layout.data_offset, 0u);
    ASSERT_EQ(s.data._length, 6u);
    EXPECT_EQ(s.data._buffer[3], 4.0f);  // row-major: row 1 starts at 3
  }
  {
    Sample sample(arrays);
    arrays.encode(data(std::vector<float>{1, 2, 3, 4}), sample.get(), "/t");
    auto const& s = *static_cast<std_msgs_msg_dds__Float32MultiArray_ const*>(sample.get());
    // A plain vector is one dimension, whose stride equals its size.
    ASSERT_EQ(s.layout.dim._length, 1u);
    EXPECT_STREQ(s.layout.dim._buffer[0].label, "data");
    EXPECT_EQ(s.layout.dim._buffer[0].size, 4u);
    EXPECT_EQ(s.layout.dim._buffer[0].stride, 4u);
  }
  {
    // A layout from elsewhere: an offset and rows padded to a stride of 3 hold a 2 x 2 matrix.
    Sample sample(arrays);
    // Fills the sample by hand instead of through encode, to test decode on a layout that the
    // encodings above do not produce.
    auto& s = *static_cast<std_msgs_msg_dds__Float32MultiArray_*>(sample.get());
    // Element (r, c) lies at 1 + 3 * r + c: row 0 is at indexes 1 and 2, row 1 at 4 and 5. The 99
    // before the offset and the 98 in the padding must not turn up in the result.
    float values[] = {99, 1, 2, 98, 3, 4};
    // Each entry is label, size, stride. The labels are null, so decode has to manage without
    // them.
    std_msgs_msg_dds__MultiArrayDimension_ dims[2] = {{nullptr, 2, 6}, {nullptr, 2, 3}};
    // The last field is the sequence's release flag: false marks the buffer as not owned by the
    // sequence, as it is a local array here.
    s.layout.dim = {2, 2, dims, false};
    s.layout.data_offset = 1;
    s.data = {6, 6, values, false};
    data const back = arrays.decode(sample.get());
    zelk::Matrix<float> expected(2, 2);
    expected << 1, 2, 3, 4;
    EXPECT_TRUE(dds_test::same(back, data(expected))) << dds_test::describe(back);
    // The buffers are the test's: nothing for the sample to free.
    std::memset(sample.get(), 0, arrays.sample_size());
  }
#ifdef ZELK_DDS_WITH_AUDIO
  Codec const& frames = codec_for("zelk_msgs/msg/Frame");
  Sample sample(frames);
  zelk::audio::Frame frame(2, 3, 8000, 5);
  // The comma initializer fills row by row, so channel 0 holds 1, 2, 3 and channel 1 holds 4, 5,
  // 6.
  frame.samples << 1, 2, 3, 4, 5, 6;
  // 10 seconds and 20 microseconds, which the stamp below carries as 20000 nanoseconds.
  frame.time.setTime(10L, 20L);
  frames.encode(data(frame), sample.get(), "/t");
  auto const& s = *static_cast<zelk_msgs_msg_dds__Frame_ const*>(sample.get());
  EXPECT_EQ(s.channels, 2u);
  EXPECT_EQ(s.samples, 3u);
  EXPECT_EQ(s.sample_rate, 8000u);
  EXPECT_EQ(s.sequence_number, 5u);
  EXPECT_EQ(s.stamp.sec, 10);
  EXPECT_EQ(s.stamp.nanosec, 20000u);
  ASSERT_EQ(s.data._length, 6u);
  // Channel-major: channel 1 starts at 3.
  EXPECT_EQ(s.data._buffer[3], 4.0f);
#endif
}

}  // namespace

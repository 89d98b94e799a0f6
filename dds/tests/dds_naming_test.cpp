// ROS 2 names on DDS: topics gain "rt/" and lose their leading slash, types gain "::dds_::" and a
// trailing underscore, and names ROS refuses are refused with the reason.
#include <zelk/dds/naming.h>

#include <string>

#include <gtest/gtest.h>

#include <zelk/error.h>

namespace {

using zelk::dds::ros_topic_to_dds;
using zelk::dds::ros_type_to_dds;

// One row of either table below. The type test leaves `expected` unread for refused names, as it
// checks only that the error quotes the name.
struct Case {
  char const* name;
  char const* expected;  // the DDS name, or a part of the error message
  bool valid;
};

TEST(DdsNaming, TopicsMapToTheirRtNamesAndBadNamesAreRefusedWithTheReason) {
  // A name with and without its leading slash gives the same DDS name. Digits and underscores are
  // fine inside a token, and an underscore may start one. "/9lives" and "/a/2b" show that the
  // digit rule holds for later tokens as well as the first.
  Case const cases[] = {
      {"/chatter", "rt/chatter", true},
      {"chatter", "rt/chatter", true},
      {"/audio/frames", "rt/audio/frames", true},
      {"robot_1/_private/x9", "rt/robot_1/_private/x9", true},
      {"", "the name is empty", false},
      {"/", "the name has no token", false},
      {"/a//b", "repeated '/'", false},
      {"/a/", "ends with '/'", false},
      {"/9lives", "starts with a digit", false},
      {"/a/2b", "starts with a digit", false},
      {"/a b", "only letters, digits, '_' and '/'", false},
      {"/a-b", "only letters, digits, '_' and '/'", false},
      {"~/private", "only letters, digits, '_' and '/'", false},
      {"/{node}/x", "only letters, digits, '_' and '/'", false},
  };
  for (Case const& c : cases) {
    if (c.valid) {
      EXPECT_EQ(ros_topic_to_dds(c.name), c.expected) << c.name;
      // Valid names are done here, so what follows deals only with names that must throw.
      continue;
    }
    try {
      ros_topic_to_dds(c.name);
      // This records a failure without leaving the loop, so the remaining names are still tried.
      ADD_FAILURE() << "'" << c.name << "' was taken";
    } catch (zelk::RuntimeError const& e) {
      std::string const what = e.what();
      // The error must quote the name as it was given, besides holding the reason checked next.
      EXPECT_NE(what.find("invalid ROS topic name '" + std::string(c.name) + "'"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
  }
}

TEST(DdsNaming, TypesMapToTheDdsNamesOfRos2Middlewares) {
  // The refused names have too few parts, an empty last part, a part too many, or "::" in place of
  // the slashes.
  Case const cases[] = {
      {"std_msgs/msg/Float32MultiArray", "std_msgs::msg::dds_::Float32MultiArray_", true},
      {"builtin_interfaces/msg/Time", "builtin_interfaces::msg::dds_::Time_", true},
      {"zelk_msgs/msg/Frame", "zelk_msgs::msg::dds_::Frame_", true},
      {"", "", false},
      {"std_msgs/Float64", "", false},
      {"std_msgs/msg/", "", false},
      {"std_msgs/msg/Float64/x", "", false},
      {"std_msgs::msg::Float64", "", false},
  };
  for (Case const& c : cases) {
    if (c.valid) {
      EXPECT_EQ(ros_type_to_dds(c.name), c.expected) << c.name;
      continue;
    }
    try {
      // Only a zelk::RuntimeError counts as a refusal; an exception of an unrelated type would
      // escape the catch and fail the test.
      ros_type_to_dds(c.name);
      ADD_FAILURE() << "'" << c.name << "' was taken";
    } catch (zelk::RuntimeError const& e) {
      EXPECT_NE(std::string(e.what()).find("invalid ROS type name '" + std::string(c.name) + "'"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace

// ROS 2 names on DDS: topic names and type names as ROS 2 middlewares put them on the wire.
#pragma once

#include <cstddef>
#include <string>

#include <zelk/dds/export.h>

namespace zelk {
namespace dds {

// The longest ROS topic name taken, in characters, counted with the leading slash of the full
// name: ROS 2's own limit (its middleware layer keeps 8 of DDS's 255 characters for prefixes).
constexpr std::size_t kMaxTopicLength = 247;

// The DDS topic of a ROS topic: "rt/" and the name without its leading slash ("/audio/frames"
// and "audio/frames" both give "rt/audio/frames"). A ROS name is made of tokens of letters,
// digits and underscores separated by single slashes; a token does not start with a digit, and
// the name does not end with a slash, and the name has at most `kMaxTopicLength` characters
// with its leading slash. Any other name (the empty one included) throws RuntimeError "invalid
// ROS topic name '<name>': <why>"; a name too long is quoted by its first 40 characters and
// "...".
ZELK_DDS_API std::string ros_topic_to_dds(std::string const& topic);

// The DDS type of a ROS type: "std_msgs/msg/Float32MultiArray" gives
// "std_msgs::msg::dds_::Float32MultiArray_". The name must be "<package>/<kind>/<Type>" with
// three non-empty parts of letters, digits and underscores; anything else throws RuntimeError
// "invalid ROS type name '<name>'".
ZELK_DDS_API std::string ros_type_to_dds(std::string const& type);

}  // namespace dds
}  // namespace zelk

// ROS 2 names on DDS: topic names and type names as ROS 2 middlewares put them on the wire.
#pragma once

#include <string>

#include <zelk/dds/export.h>

namespace zelk {
namespace dds {

// The DDS topic of a ROS topic: "rt/" and the name without its leading slash ("/audio/frames"
// and "audio/frames" both give "rt/audio/frames"). A ROS name is made of tokens of letters,
// digits and underscores separated by single slashes; a token does not start with a digit, and
// the name does not end with a slash. Any other name (the empty one included) throws
// RuntimeError "invalid ROS topic name '<name>': <why>".
ZELK_DDS_API std::string ros_topic_to_dds(std::string const& topic);

// The DDS type of a ROS type: "std_msgs/msg/Float32MultiArray" gives
// "std_msgs::msg::dds_::Float32MultiArray_". The name must be "<package>/<kind>/<Type>" with
// three non-empty parts of letters, digits and underscores; anything else throws RuntimeError
// "invalid ROS type name '<name>'".
ZELK_DDS_API std::string ros_type_to_dds(std::string const& type);

}  // namespace dds
}  // namespace zelk

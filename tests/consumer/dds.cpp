// Builds against an installed zelk-dds: ROS 2 names map to their DDS names, and a value encodes
// into a sample of its DDS type and decodes back (in memory; no DDS traffic).
#include <zelk/dds/zelk-dds.h>
#include <zelk/zelk-lib.h>

#include <iostream>
#include <string>

int main() {
  std::string const topic = zelk::dds::ros_topic_to_dds("/audio/frames");
  zelk::dds::Codec const& codec = zelk::dds::codec_for("std_msgs/msg/String");
  zelk::dds::Sample sample(codec);
  codec.encode(zelk::data(std::string("hello")), sample.get(), "/chatter");
  std::string const back = codec.decode(sample.get()).cast<std::string>();
  std::cout << "zelk-dds: " << topic << " " << codec.dds_type() << " " << back << "\n";
  return topic == "rt/audio/frames" && codec.dds_type() == "std_msgs::msg::dds_::String_" &&
                 back == "hello"
             ? 0
             : 1;
}

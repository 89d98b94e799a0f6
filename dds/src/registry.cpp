// The DDS library's node kinds in a registry.
#include <zelk/dds/registry.h>

#include <zelk/dds/DdsPublish.h>
#include <zelk/dds/DdsSubscribe.h>

namespace zelk {
namespace dds {

void register_kinds(Registry& registry) {
  registry.try_add_node_kind<DdsPublish>("writes its input values to a DDS (ROS 2) topic");
  registry.try_add_node_kind<DdsSubscribe>("emits the samples of a DDS (ROS 2) topic as values");
}

}  // namespace dds
}  // namespace zelk

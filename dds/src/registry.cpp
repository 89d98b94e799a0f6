// The DDS library's node kinds in a registry.
#include <zelk/dds/registry.h>

#include <zelk/dds/DdsPublish.h>
#include <zelk/dds/DdsSubscribe.h>

namespace zelk {
namespace dds {

namespace {

template <typename T>
void add(Registry& registry, char const* name, char const* description) {
  registry.try_add_node_kind(name, description, [] { return static_cast<NodeDef*>(new T); });
}

}  // namespace

void register_kinds(Registry& registry) {
  add<DdsPublish>(registry, "DdsPublish", "writes its input values to a DDS (ROS 2) topic");
  add<DdsSubscribe>(registry, "DdsSubscribe", "emits the samples of a DDS (ROS 2) topic as values");
}

}  // namespace dds
}  // namespace zelk

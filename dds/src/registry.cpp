// The DDS library's node kinds in a registry.
#include <zelk/dds/registry.h>

#include <optional>
#include <string>

#include <zelk/dds/DdsPublish.h>
#include <zelk/dds/DdsSubscribe.h>
#include <zelk/parameters.h>

namespace zelk {
namespace dds {

namespace {

std::optional<double> const open;

// Every setting of these kinds is read when the run starts (the endpoint is made then), so none
// can change while the run goes on.
ValueRule at_start(ValueRule rule) {
  rule.fixed_during_run = true;
  return rule;
}

ValueRule choice(char const* first, char const* second, char const* help) {
  ValueRule made = at_start(ValueRule::of_range(open, open, "", help));
  made.choices = {data(std::string(first)), data(std::string(second))};
  return made;
}

// The settings of an endpoint, with the bounds the nodes check when a run starts, so that a
// literal out of them is refused at load instead.
void add_endpoint_rules(Registry& registry, char const* kind) {
  registry.set_input_rule(
      kind, "TOPIC",
      at_start(ValueRule::of_range(open, open, "", "the ROS topic name, e.g. /audio/frames")));
  registry.set_input_rule(kind, "TYPE",
                          at_start(ValueRule::of_range(
                              open, open, "", "the ROS type name, e.g. std_msgs/msg/Float64")));
  registry.set_input_rule(kind, "RELIABILITY",
                          choice("reliable", "best_effort", "whether lost samples are sent again"));
  registry.set_input_rule(kind, "HISTORY",
                          choice("keep_last", "keep_all", "which samples the history keeps"));
  registry.set_input_rule(
      kind, "DEPTH",
      at_start(ValueRule::of_range(1, 1 << 20, "samples",
                                   "the history depth, or the keep_all resource limit")));
  registry.set_input_rule(
      kind, "DURABILITY",
      choice("volatile", "transient_local", "whether a late reader gets samples written before"));
  registry.set_input_rule(kind, "DOMAIN",
                          at_start(ValueRule::of_range(0, 230, "", "the DDS domain id")));
  registry.set_input_rule(
      kind, "MAX_BLOCKING",
      at_start(ValueRule::of_range(0, open, "s", "how long a reliable keep_all write may wait")));
}

}  // namespace

void register_kinds(Registry& registry) {
  // A kind of these names that was there already (registered by an earlier call, or a host's
  // own) keeps the rules it has: a host's namesake gets none meant for these nodes.
  if (registry.try_add_node_kind<DdsPublish>("writes its input values to a DDS (ROS 2) topic")) {
    add_endpoint_rules(registry, "DdsPublish");
    registry.set_input_rule(
        "DdsPublish", "WAIT_READERS",
        at_start(ValueRule::of_range(0, 1 << 20, "readers",
                                     "readers to wait for before the first write")));
    registry.set_input_rule(
        "DdsPublish", "WAIT_SECONDS",
        at_start(ValueRule::of_range(0, open, "s", "how long to wait for them")));
  }
  if (registry.try_add_node_kind<DdsSubscribe>(
          "emits the samples of a DDS (ROS 2) topic as values")) {
    add_endpoint_rules(registry, "DdsSubscribe");
    registry.set_input_rule(
        "DdsSubscribe", "COUNT",
        at_start(ValueRule::of_range(0, open, "samples",
                                     "samples before the stream ends; 0: no such end")));
    registry.set_input_rule(
        "DdsSubscribe", "IDLE_SECONDS",
        at_start(ValueRule::of_range(0, open, "s",
                                     "time without a sample that ends the stream; 0: none")));
    registry.set_input_rule(
        "DdsSubscribe", "REQUIRE_COUNT",
        at_start(ValueRule::of_range(
            open, open, "",
            "whether a stream that IDLE_SECONDS ends short of COUNT fails the run")));
  }
}

}  // namespace dds
}  // namespace zelk

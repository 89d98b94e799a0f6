// The settings both DDS nodes share, read from their setting inputs, and the Cyclone topic and
// QoS they make of them. Private to the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <dds/dds.h>

#include <zelk/data.h>
#include <zelk/dds/codec.h>
#include <zelk/nodedef.h>

#include "participant.h"

namespace zelk {

class DataSource;
class DataSourceMap;

namespace dds {
namespace detail {

// "<definition> <node>" (the definition's name alone when the source belongs to no node): how
// a DDS node's warnings begin. Its errors do not name it: the dispatcher that runs the node
// puts "Exception in <definition>(<node>): " before them.
std::string node_label(std::string const& definition, DataSource const& source);

// "setting <terminal>: <what>"
[[noreturn]] void fail_setting(char const* terminal, std::string const& what);

// A text setting (any other value is refused).
std::string text_setting(data const& value, char const* terminal);
// A whole number in [low, high]; texts are parsed strictly.
std::int64_t integer_setting(data const& value, char const* terminal, std::int64_t low,
                             std::int64_t high);
// A bool, or the text "true" or "false".
bool bool_setting(data const& value, char const* terminal);
// A finite number, at least 0; texts are parsed strictly.
double seconds_setting(data const& value, char const* terminal);

struct EndpointSettings {
  std::string topic;      // the ROS name, as given
  std::string dds_topic;  // "rt/..."
  Codec const* codec = nullptr;
  bool reliable = true;
  bool keep_all = false;
  std::int32_t depth = 10;
  bool transient_local = false;
  int domain = 0;
  double max_blocking = 1.0;
};

// Declares TOPIC, TYPE, RELIABILITY, HISTORY, DEPTH, DURABILITY, DOMAIN and MAX_BLOCKING.
void declare_endpoint_settings(NodeDef& def);
// Reads them; a bad one throws RuntimeError "setting <NAME>: ...".
EndpointSettings read_endpoint_settings(DataSourceMap& in);

// A participant, and a topic of it with the settings' name and type.
struct Endpoint {
  std::shared_ptr<Participant> participant;
  Entity topic;
  // The QoS of readers and writers; deleted with the endpoint.
  dds_qos_t* qos = nullptr;

  explicit Endpoint(EndpointSettings const& settings);
  Endpoint(Endpoint const&) = delete;
  Endpoint& operator=(Endpoint const&) = delete;
  ~Endpoint();
};

}  // namespace detail
}  // namespace dds
}  // namespace zelk

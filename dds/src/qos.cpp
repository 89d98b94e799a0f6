// The DDS nodes' shared settings, topics and QoS.
#include "endpoint.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <system_error>

#include <zelk/basenode.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/dds/naming.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

namespace zelk {
namespace dds {
namespace detail {
namespace {

std::string text_of(data const& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// One of two words; "setting <terminal>: unknown value 'x' (known: a, b)" otherwise.
bool choice_setting(data const& value, char const* terminal, char const* yes, char const* no) {
  // A value that isn't text fails here, before any word is compared. The comparison is exact, so
  // "Reliable" is unknown.
  std::string const text = text_setting(value, terminal);
  if (text == yes)
    return true;
  if (text == no)
    return false;
  // The caller's `yes` word is listed first, so HISTORY reports "known: keep_all, keep_last"
  // although keep_last is its default.
  fail_setting(terminal, "unknown value '" + text + "' (known: " + yes + ", " + no + ")");
}

}  // namespace

// Gives "DdsSubscribe sub" for a node named sub, and the definition alone when the source has no
// node.
std::string node_label(std::string const& definition, DataSource const& source) {
  BaseNode const* const node = source.get_node();
  return node != nullptr ? definition + " " + node->name() : definition;
}

// Throws on every call; the functions here that end in a call to it rely on that, as they have no
// value to return after it.
void fail_setting(char const* terminal, std::string const& what) {
  throw RuntimeError(std::string("setting ") + terminal + ": " + what);
}

// Takes a std::string as it is and converts nothing: a number given for a text setting is refused,
// with its printed form in the error.
std::string text_setting(data const& value, char const* terminal) {
  if (value.is_type<std::string>())
    return value.cast<std::string>();
  fail_setting(terminal, "cannot read '" + text_of(value) + "' as a text");
}

// Reads text by parsing it whole and other integer values by conversion, then holds both to the
// same bounds, `low` and `high` included.
std::int64_t integer_setting(data const& value, char const* terminal, std::int64_t low,
                             std::int64_t high) {
  std::int64_t result = 0;
  if (value.is_type<std::string>()) {
    std::string const& text = value.cast<std::string>();
    char const* first = text.data();
    char const* const last = first + text.size();
    // std::from_chars takes no leading plus, so one is skipped: "+5" is read as 5. The plus stays
    // in front of "-5" or when it stands alone, so that "+-5" and "+" fail to parse instead of
    // passing as -5 or as an empty number.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
      ++first;
    auto const parsed = std::from_chars(first, last, result);
    // The parse must use up the whole text: "10x" stops at the x and is refused, as are an empty
    // text and a number too large for 64 bits.
    if (first == last || parsed.ec != std::errc() || parsed.ptr != last)
      fail_setting(terminal, "cannot read '" + text + "' as an integer");
  } else if (value.is_type<bool>() || value.is_type<float>() || value.is_type<double>()) {
    // Refused even when the number is whole, such as 10.0, so that no fraction is dropped
    // silently.
    fail_setting(terminal, "cannot read '" + text_of(value) + "' as an integer");
  } else {
    result = value.as<long>();
  }
  if (result < low || result > high)
    fail_setting(terminal, std::to_string(result) + " is outside " + std::to_string(low) + " to " +
                               std::to_string(high));
  return result;
}

// Takes a bool or exactly the words "true" and "false"; 1 and "True" are both refused.
bool bool_setting(data const& value, char const* terminal) {
  if (value.is_type<bool>())
    return value.cast<bool>();
  if (value.is_type<std::string>()) {
    std::string const& text = value.cast<std::string>();
    if (text == "true")
      return true;
    if (text == "false")
      return false;
  }
  fail_setting(terminal, "cannot read '" + text_of(value) + "' as true or false");
}

// Text and numeric values take separate paths but share the last check, so the result is finite
// and 0 or more whichever way it came.
double seconds_setting(data const& value, char const* terminal) {
  double result = 0;
  if (value.is_type<std::string>()) {
    std::string const& text = value.cast<std::string>();
    char const* const first = text.data();
    char const* const last = first + text.size();
    // A digit or a point first: no sign, no "inf" or "nan".
    bool const starts_well = first != last && ((*first >= '0' && *first <= '9') || *first == '.');
    // The general format takes "0.2" and "1e-3" alike, whatever the locale.
    auto const parsed = std::from_chars(first, last, result, std::chars_format::general);
    if (!starts_well || parsed.ec != std::errc() || parsed.ptr != last)
      fail_setting(terminal, "cannot read '" + text + "' as a number of seconds");
  } else {
    result = value.as<double>();
  }
  // Mostly for values that did not come as text: -1.0 gets this error, while the text "-1" has
  // already failed on its sign. NaN needs the isfinite test, because comparing it with 0 is false.
  if (!std::isfinite(result) || result < 0)
    fail_setting(terminal, text_of(value) + " is not a number of seconds (0 or more)");
  return result;
}

// The names must match those that read_endpoint_settings looks up. The defaults pass its checks
// except for TOPIC, which the user has to give.
void declare_endpoint_settings(NodeDef& def) {
  def << Terminal::in("TOPIC", "ROS topic name, e.g. /audio/frames").def(data(std::string()))
      << Terminal::in("TYPE", "ROS type name").def(data(std::string("std_msgs/msg/Float64")))
      << Terminal::in("RELIABILITY", "reliable or best_effort").def(data(std::string("reliable")))
      << Terminal::in("HISTORY", "keep_last or keep_all").def(data(std::string("keep_last")))
      << Terminal::in("DEPTH", "history depth, or the keep_all resource limit").def(data(10))
      << Terminal::in("DURABILITY", "volatile or transient_local")
             .def(data(std::string("volatile")))
      << Terminal::in("DOMAIN", "DDS domain id, 0 to 230").def(data(0))
      << Terminal::in("MAX_BLOCKING", "seconds a reliable keep_all write may wait").def(data(1.0));
}

// Checks the settings in the order below and throws at the first bad one, so an error names a
// single setting even when several are wrong.
EndpointSettings read_endpoint_settings(DataSourceMap& in) {
  EndpointSettings s;
  s.topic = text_setting(in["TOPIC"].last(), "TOPIC");
  if (s.topic.empty())
    fail_setting("TOPIC", "no topic given (a ROS topic name, e.g. /audio/frames)");
  // The naming error is thrown again under the setting's name, giving "setting TOPIC: invalid ROS
  // topic name ...".
  try {
    s.dds_topic = ros_topic_to_dds(s.topic);
  } catch (RuntimeError const& e) {
    fail_setting("TOPIC", e.what());
  }
  std::string const type = text_setting(in["TYPE"].last(), "TYPE");
  try {
    // Keeps a pointer to the codec that codec_for refers to; the settings do not own it.
    s.codec = &codec_for(type);
  } catch (RuntimeError const& e) {
    fail_setting("TYPE", e.what());
  }
  // The first word passed is the one that makes the field true, here and in the two choices below.
  s.reliable = choice_setting(in["RELIABILITY"].last(), "RELIABILITY", "reliable", "best_effort");
  s.keep_all = choice_setting(in["HISTORY"].last(), "HISTORY", "keep_all", "keep_last");
  // The upper bound, 1 << 20 or 1048576, fits in 32 bits, so the cast loses nothing.
  s.depth = static_cast<std::int32_t>(integer_setting(in["DEPTH"].last(), "DEPTH", 1, 1 << 20));
  s.transient_local =
      choice_setting(in["DURABILITY"].last(), "DURABILITY", "transient_local", "volatile");
  s.domain = static_cast<int>(integer_setting(in["DOMAIN"].last(), "DOMAIN", 0, 230));
  s.max_blocking = seconds_setting(in["MAX_BLOCKING"].last(), "MAX_BLOCKING");
  return s;
}

Endpoint::Endpoint(EndpointSettings const& settings)
    : participant(Participant::acquire(settings.domain)), qos(dds_create_qos()) {
  // Cyclone counts durations in nanoseconds: 0.25 s becomes 250000000.
  auto const blocking = static_cast<dds_duration_t>(std::llround(settings.max_blocking * 1e9));
  dds_qset_reliability(
      qos, settings.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, blocking);
  dds_qset_history(qos, settings.keep_all ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST,
                   settings.depth);
  // Keep-all has no depth of its own, so DEPTH caps the stored samples instead, in total and per
  // instance. With DEPTH 1000, a reliable write that finds 1000 samples still held waits up to
  // `blocking` for room.
  if (settings.keep_all)
    dds_qset_resource_limits(qos, settings.depth, DDS_LENGTH_UNLIMITED, settings.depth);
  dds_qset_durability(
      qos, settings.transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  // What a transient-local writer keeps for readers that join later: its own history, not the
  // engine's default of the last sample alone, so a late reader of a keep-all stream gets all of
  // it and one of a keep-last-10 stream the last ten.
  if (settings.transient_local)
    dds_qset_durability_service(
        qos, 0, settings.keep_all ? DDS_HISTORY_KEEP_ALL : DDS_HISTORY_KEEP_LAST, settings.depth,
        settings.keep_all ? settings.depth : DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED,
        settings.keep_all ? settings.depth : DDS_LENGTH_UNLIMITED);
  // The topic is made under its DDS name and without a QoS; `qos` stays in the Endpoint.
  dds_entity_t const handle = dds_create_topic(participant->handle(), settings.codec->descriptor(),
                                               settings.dds_topic.c_str(), nullptr, nullptr);
  // Cyclone returns a negative code in place of a handle. A constructor that throws gets no
  // destructor call, so `qos` has to be freed by hand before fail_dds throws.
  if (handle < 0) {
    dds_delete_qos(qos);
    fail_dds("cannot make topic '" + settings.topic + "' of type " + settings.codec->ros_type(),
             handle);
  }
  topic.reset(handle);
}

Endpoint::~Endpoint() {
  // Deletes the topic while the participant is still held. The handle is 0 afterwards, so the
  // member's own destructor has nothing left to delete.
  topic.reset();
  dds_delete_qos(qos);
}

}  // namespace detail
}  // namespace dds
}  // namespace zelk

// ROS 2 names on DDS.
#include <zelk/dds/naming.h>

#include <string>

#include <zelk/error.h>

namespace zelk {
namespace dds {
namespace {

// Checks ROS topic and type names and rewrites them to the names used on DDS. Both conversions
// scan the name character by character with the same ASCII tests, independent of locale, and throw
// `RuntimeError` on a malformed name.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

[[noreturn]] void fail_topic(std::string const& topic, char const* why) {
  throw RuntimeError("invalid ROS topic name '" + topic + "': " + why);
}

// How much of a name too long to take its message quotes.
constexpr std::size_t kQuotedPrefix = 40;

}  // namespace

std::string ros_topic_to_dds(std::string const& topic) {
  if (topic.empty())
    fail_topic(topic, "the name is empty");
  std::size_t const first = topic[0] == '/' ? 1 : 0;
  // Counted as ROS counts it, with the leading slash of the full name, before any character is
  // looked at: the DDS library itself fails on names of some 65,000 characters.
  if (topic.size() + 1 - first > kMaxTopicLength)
    throw RuntimeError("invalid ROS topic name '" + topic.substr(0, kQuotedPrefix) +
                       "...': the name has " + std::to_string(topic.size() + 1 - first) +
                       " characters with its leading '/', more than " +
                       std::to_string(kMaxTopicLength));
  if (first == topic.size())
    fail_topic(topic, "the name has no token");
  bool token_start = true;
  for (std::size_t i = first; i < topic.size(); ++i) {
    char const c = topic[i];
    if (c == '/') {
      if (token_start)
        fail_topic(topic, "an empty token (repeated '/')");
      token_start = true;
      continue;
    }
    if (is_digit(c)) {
      if (token_start)
        fail_topic(topic, "a token starts with a digit");
    } else if (!is_letter(c)) {
      fail_topic(topic, "only letters, digits, '_' and '/' are allowed");
    }
    token_start = false;
  }
  if (token_start)
    fail_topic(topic, "the name ends with '/'");
  return "rt/" + topic.substr(first);
}

std::string ros_type_to_dds(std::string const& type) {
  std::string parts[3];
  std::size_t part = 0;
  for (char const c : type) {
    if (c == '/') {
      // Stops at a third '/' before `parts[3]` could be indexed.
      if (++part == 3)
        break;
    } else if (is_letter(c) || is_digit(c)) {
      parts[part] += c;
    } else {
      part = 3;
      break;
    }
  }
  // Exactly two slashes leave `part` at 2; "std_msgs/msg/Float64" becomes
  // "std_msgs::msg::dds_::Float64_".
  if (part != 2 || parts[0].empty() || parts[1].empty() || parts[2].empty())
    throw RuntimeError("invalid ROS type name '" + type +
                       "' (expected '<package>/<kind>/<Type>', as 'std_msgs/msg/Float64')");
  return parts[0] + "::" + parts[1] + "::dds_::" + parts[2] + "_";
}

}  // namespace dds
}  // namespace zelk

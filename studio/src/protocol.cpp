/*
 * Turns a page's text into a checked Message, and values and results back into JSON. read_message
 * bounds the nesting, parses without exceptions, then reads the id, the type and the fields that
 * type needs; the first failed check fills error and ends the reading. The replies repeat the id
 * they are given. No state is kept between calls.
 */
#include "protocol.h"

#include <limits>

#include <zelk/parameters.h>

namespace zelk::studio::detail {

namespace {

// A request is an object of plain fields: two levels are all it needs.
constexpr int kMaxDepth = 8;
// What an error text quotes of the page's own words.
constexpr std::size_t kMaxQuoted = 64;

// Counts open brackets outside strings: eight levels pass, a ninth is refused. Brackets inside a
// string do not count, and a quote after a backslash does not end it. Whether the brackets match
// is left to the parser.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char const c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth)
        return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A 65-byte text becomes its first 64 bytes and "...", 67 in all.
std::string cut(std::string const& text) {
  return text.size() <= kMaxQuoted ? text : text.substr(0, kMaxQuoted) + "...";
}

// The request keeps the fields read so far; an error found before the id is read leaves the id
// null.
Message refused(Message request, std::string const& why) {
  request.error = "malformed message: " + why;
  return request;
}

// A value the page sets: an integer literal as a `long`, another number as a `double`, a
// boolean, a text.
bool value_from_json(Json const& json, data& out) {
  if (json.is_boolean()) {
    out = data(json.get<bool>());
  } else if (json.is_number_integer()) {
    // The parser stores a literal without a minus sign as unsigned. One above the largest long
    // would not fit, so it becomes a double: with a 64-bit long, 9223372036854775808 does.
    if (json.is_number_unsigned() &&
        json.get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long>::max()))
      out = data(json.get<double>());
    else
      out = data(json.get<long>());
  } else if (json.is_number_float()) {
    out = data(json.get<double>());
  } else if (json.is_string()) {
    out = data(json.get<std::string>());
  } else {
    return false;
  }
  return true;
}

bool text_field(Json const& message, char const* name, std::string& out) {
  auto const found = message.find(name);
  if (found == message.end() || !found->is_string())
    return false;
  out = found->get<std::string>();
  return true;
}

}  // namespace

Message read_message(std::string_view text) {
  Message request;
  if (too_deep(text))
    return refused(request, "nested too deeply");
  // The last argument turns exceptions off: bad text gives a discarded value instead.
  Json const message = Json::parse(text.begin(), text.end(), nullptr, false);
  if (message.is_discarded())
    return refused(request, "not JSON");
  if (!message.is_object())
    return refused(request, "not an object");
  auto const id = message.find("id");
  // Read before the type, so that later errors carry the id. A message without one keeps null.
  if (id != message.end()) {
    if (!id->is_number() && !id->is_string() && !id->is_null())
      return refused(request, "'id' must be a number or a text");
    request.id = *id;
  }
  auto const type = message.find("type");
  if (type == message.end())
    return refused(request, "no 'type'");
  if (!type->is_string())
    return refused(request, "'type' must be a text");
  request.type = type->get<std::string>();

  if (request.type == "set") {
    if (!text_field(message, "path", request.path))
      return refused(request, "set needs a 'path' text");
    auto const value = message.find("value");
    if (value == message.end() || !value_from_json(*value, request.value))
      return refused(request, "set needs a 'value' that is a number, a boolean or a text");
  } else if (request.type == "subscribe") {
    if (!text_field(message, "path", request.path) ||
        !text_field(message, "output", request.output))
      return refused(request, "subscribe needs 'path' and 'output' texts");
  } else if (request.type == "unsubscribe") {
    auto const scope = message.find("scope");
    // The integer test comes first because get would throw on a text. An unsigned number too large
    // for long long turns negative in the conversion and fails the test against 0.
    if (scope == message.end() || !scope->is_number_integer() || scope->get<long long>() < 0 ||
        scope->get<long long>() > std::numeric_limits<long>::max())
      return refused(request, "unsubscribe needs a 'scope' number");
    request.scope = scope->get<long>();
  } else if (request.type != "stop" && request.type != "start" && request.type != "status") {
    request.error = "unknown message type '" + cut(request.type) + "'";
  }
  return request;
}

Json value_json(data const& value) {
  if (value.is_empty())
    return nullptr;
  if (value.is_type<bool>())
    return value.cast<bool>();
  if (value.is_type<std::string>())
    return value.cast<std::string>();
  if (value.is_type<double>() || value.is_type<float>())
    return value.as<double>();
  if (value.is_type<long>() || value.is_type<int>() || value.is_type<short>())
    return value.as<long>();
  // Kept apart from the signed types: an unsigned long above the largest long would not fit there.
  if (value.is_type<unsigned long>() || value.is_type<unsigned int>() ||
      value.is_type<unsigned short>())
    return value.as<unsigned long>();
  return value_text(value);
}

Json reply_ok(Json const& id) {
  return {{"type", "reply"}, {"id", id}, {"ok", true}};
}

Json reply_error(Json const& id, std::string const& text) {
  return {{"type", "reply"}, {"id", id}, {"ok", false}, {"error", text}};
}

}  // namespace zelk::studio::detail

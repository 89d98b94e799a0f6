// The JSON type of the studio's messages, and the one way they become text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelk::studio::detail {

// Ordered: every message keeps "type" first, as the page reads it.
using Json = nlohmann::ordered_json;

// The message as compact text. Invalid UTF-8 (a name cut short, a host's odd text) is replaced,
// never thrown.
inline std::string to_text(Json const& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zelk::studio::detail

// The page's messages: reading a request (bounded, checked field by field), values between JSON
// and `data`, and the replies.
#pragma once

#include <string>
#include <string_view>

#include <zelk/data.h>

#include "json.h"

namespace zelk::studio::detail {

// A message as read from the page: its type and id, and the fields it needs. When `error` is not
// empty the request is refused with it and nothing else is looked at.
struct Message {
  std::string type;
  Json id = nullptr;
  std::string path;
  std::string output;
  data value;
  long scope = -1;
  std::string error;
};

// Reads one text message; never throws. Deeper nesting than a request can need is refused
// before the parser sees it.
Message read_message(std::string_view text);

// A value as the page shows it: numbers, booleans and texts as themselves, anything else as its
// text (`value_text`); an empty value as null.
Json value_json(data const& value);

Json reply_ok(Json const& id);
Json reply_error(Json const& id, std::string const& text);

}  // namespace zelk::studio::detail

// Wiring records: `Input` binds one input terminal of a node, `LoopCondition` names the source
// that drives a dispatcher's loop flag.
#include <zelk/input.h>

#include <sstream>
#include <stdexcept>

#include <zelk/error.h>

#include "texts.h"

namespace zelk {

namespace {

// Building a std::string from a null pointer is undefined, so the text is checked first and
// refused the way the standard library itself reports it.
std::string text_from(char const* text) {
  if (text == nullptr)
    throw std::logic_error(detail::kStringFromNull);
  return std::string(text);
}

data const& non_empty(std::string const& name, data const& value) {
  if (value.is_empty()) {
    std::ostringstream message;
    message << "Input: Empty value given for input '" << name << "'.";
    throw RuntimeError(message.str());
  }
  return value;
}

}  // namespace

BaseInput::~BaseInput() = default;

Input::Input(std::string const& name, DataSource& source)
    : value_given_(false), value_(nullptr), name_(name), source_(&source) {}

Input::Input(std::string const& name, char const* text)
    : value_given_(true), value_(text_from(text)), name_(name), source_(nullptr) {}

Input::Input(std::string const& name, data const& value)
    : value_given_(true), value_(non_empty(name, value)), name_(name), source_(nullptr) {}

Input::~Input() = default;

LoopCondition::~LoopCondition() = default;

}  // namespace zelk

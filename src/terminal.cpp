// `Terminal`: the declaration of one input or output of a node definition.
#include <zelk/terminal.h>

#include <utility>

namespace zelk {

// Direction, type code and attribute are accepted for the declaration's readability only: the map
// a terminal is added to decides whether it is an input or an output.
Terminal::Terminal(Direction /*direction*/, std::string const& name, int /*type*/,
                   Attribute /*attribute*/, data default_value, std::string const& description)
    : name_(name), description_(description), default_(std::move(default_value)) {}

Terminal::~Terminal() = default;

Terminal Terminal::in(std::string const& name, std::string const& description) {
  return Terminal(In, name, object::types::any, None, data(), description);
}

Terminal Terminal::out(std::string const& name, std::string const& description) {
  return Terminal(Out, name, object::types::any, None, data(), description);
}

Terminal& Terminal::def(data const& value) {
  default_ = value;
  return *this;
}

Terminal& Terminal::description(std::string const& text) {
  description_ = text;
  return *this;
}

Terminal& Terminal::async(bool asynchronous) {
  synchronous_ = !asynchronous;
  return *this;
}

Terminal& Terminal::capacity(std::size_t values) {
  capacity_ = values;
  return *this;
}

Terminal& Terminal::attribute(Attribute /*attribute*/) {
  return *this;
}

}  // namespace zelk

// `Terminal`: the declaration of one input or output of a node definition.
#include <zelk/terminal.h>

#include <string>
#include <unordered_set>
#include <utility>

#include <zelk/threads.h>

namespace zelk {

namespace {

// The one copy of a terminal text. Texts are few (a kind of node names its terminals the same in
// every definition), so they are kept for the life of the process, and every terminal holds a
// pointer instead of a string of its own. The set's nodes never move, so the pointers stay valid
// while texts are added.
std::string const* shared_text(std::string const& text) {
  static std::string const empty;
  if (text.empty())
    return &empty;
  struct Texts {
    // Guards `set`: definitions are made on any thread.
    Mutex mutex;
    std::unordered_set<std::string> set ZELK_GUARDED_BY(mutex);
  };
  // Never destroyed, so a terminal in a static object stays readable at exit.
  static Texts* const texts = new Texts();
  MutexLock lock(texts->mutex);
  return &*texts->set.insert(text).first;
}

}  // namespace

// Direction, type code and attribute are accepted for the declaration's readability only: the map
// a terminal is added to decides whether it is an input or an output.
Terminal::Terminal(Direction /*direction*/, std::string const& name, int /*type*/,
                   Attribute /*attribute*/, data default_value, std::string const& description)
    : name_(shared_text(name)),
      description_(shared_text(description)),
      default_(std::move(default_value)) {}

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
  description_ = shared_text(text);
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

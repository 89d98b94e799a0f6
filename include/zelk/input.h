// Wiring records: `Input` binds one input terminal of a node, `LoopCondition` names the source
// that drives a dispatcher's loop flag.
#pragma once

#include <string>
#include <type_traits>

#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

class DataSource;

class ZELK_API BaseInput : public object {
 public:
  ~BaseInput() override;
};

// Binds the input terminal `name` either to an upstream source or to a fixed value (a static
// input whose every read returns that value). The record only carries the binding; the node
// applies it (`node << Input(...)`).
class ZELK_API Input : public BaseInput {
 public:
  // Bound to `source`; the value holds `nullptr`.
  Input(std::string const& name, DataSource& source);
  // Bound to the text `text` (held as `std::string`). A null pointer fails with the standard
  // logic error "basic_string: construction from null is not valid".
  Input(std::string const& name, char const* text);
  // Bound to any non-empty typed value (a threshold, a count); an empty value is refused.
  Input(std::string const& name, data const& value);
  // Numbers bind as themselves (`Input("DELAY", 2)`), the literal 0 included.
  template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
  Input(std::string const& name, T value) : Input(name, data(value)) {}
  ~Input() override;

  bool has_value() const { return value_given_; }
  data const& value() const { return value_; }
  std::string const& name() const { return name_; }
  DataSource* source() const { return source_; }

 private:
  bool value_given_;
  data value_;
  std::string name_;
  // Not owned: the bound source, or null.
  DataSource* source_;
};

// Names the source whose `bool` values set a dispatcher's loop flag.
class ZELK_API LoopCondition : public BaseInput {
 public:
  explicit LoopCondition(DataSource& source) : source_(&source) {}
  ~LoopCondition() override;
  DataSource* source() const { return source_; }

 private:
  // Not owned.
  DataSource* source_;
};

}  // namespace zelk

// `Terminal`: the declaration of one input or output of a node definition.
#pragma once

#include <cstddef>
#include <string>

#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

// A named terminal with an optional default value, a free-text description and a synchronous
// flag. Whether it is an input or an output is decided by the definition map it is added to; the
// direction, type code and attribute given at construction are accepted and discarded.
// Setters return the terminal so calls chain. Not thread-safe; used while definitions are built.
class ZELK_API Terminal : public object {
 public:
  enum Direction { In = 0, Out = 1 };
  enum Attribute { None = 0 };

  Terminal(Direction direction, std::string const& name, int type, Attribute attribute,
           data default_value, std::string const& description);
  ~Terminal() override;

  // An input (or output) declaration without default.
  static Terminal in(std::string const& name, std::string const& description);
  static Terminal out(std::string const& name, std::string const& description);

  std::string const& name() const { return *name_; }
  bool has_default_value() const { return !default_.is_empty(); }
  // Shares the default value's holder; empty when there is none.
  data default_value() const { return default_; }
  std::string const& description() const { return *description_; }

  // Replaces the default value (an empty value removes it).
  Terminal& def(data const& value);
  Terminal& description(std::string const& text);
  // Sets the synchronous flag to `!asynchronous`.
  Terminal& async(bool asynchronous);
  // Changes nothing.
  Terminal& attribute(Attribute attribute);
  bool is_synchronous() const { return synchronous_; }
  // For an input: let its queue hold at least `values` values, so that a producer may run that
  // far ahead before a lock-step push waits (or a non-synchronous one drops). Below the room the
  // windows need it changes nothing; 0 (the default) asks for no more than that. A step still
  // consumes one value per synchronous input. Ignored for an output.
  Terminal& capacity(std::size_t values);
  std::size_t capacity() const { return capacity_; }

 private:
  // Texts shared by every terminal that uses them (see `shared_text` in terminal.cpp): the
  // definitions of one kind, made once per node, all name their terminals alike.
  std::string const* name_;
  std::string const* description_;
  data default_;
  bool synchronous_ = true;
  std::size_t capacity_ = 0;
};

}  // namespace zelk

// The sixteen inputs shared by `AND` and `OR`. Private to the builtin node units.
#pragma once

#include <array>
#include <string>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

namespace zelk {
namespace node {
namespace detail {

constexpr int kLogicInputs = 16;

// "INPUT1" to "INPUT16", built once so that a firing does not compose names.
inline std::array<std::string, kLogicInputs> const& logic_input_names() {
  static std::array<std::string, kLogicInputs> const names = [] {
    std::array<std::string, kLogicInputs> list;
    for (int i = 0; i < kLogicInputs; ++i)
      list[i] = "INPUT" + std::to_string(i + 1);
    return list;
  }();
  return names;
}

// "INPUT1" and "INPUT2" without default, "INPUT3" to "INPUT16" defaulting to `identity` (the
// value that leaves the operation's result unchanged), then "OUTPUT".
inline void declare_logic_terminals(NodeDef& def, bool identity) {
  auto const& names = logic_input_names();
  for (int i = 0; i < kLogicInputs; ++i) {
    Terminal terminal = Terminal::in(names[i], "");
    if (i >= 2)
      terminal.def(data(identity));
    def << terminal;
  }
  def >> Terminal::out("OUTPUT", "");
}

// Reads and converts all sixteen inputs, in order, before combining them: a value that does not
// convert fails the firing even when another input already decides the result.
template <typename Combine>
bool combine_inputs(DataSourceMap& in, bool start, Combine combine) {
  bool result = start;
  for (auto const& name : logic_input_names()) {
    bool const value = in[name].last().as<bool>();
    result = combine(result, value);
  }
  return result;
}

}  // namespace detail
}  // namespace node
}  // namespace zelk

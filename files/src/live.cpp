// Parameters and settings of a network set from text, as a command line or a control line
// writes them.
#include <zelk/files/network-file.h>

#include <zelk/network.h>
#include <zelk/parameters.h>

#include "literal.h"

namespace zelk::files {

void set_from_text(Network& network, std::string const& path, std::string const& text) {
  // Unquoted, as `--set` reads its values: the text decides where the type is free.
  detail::Scalar const scalar{text, false};
  std::string error;
  if (network.is_parameter(path)) {
    ParameterInfo const info = network.parameter(path);
    data const value = detail::convert_literal(scalar, info.default_value, error);
    // A parameter's default holds its type (bool, long, double or text), each of which a
    // literal can write: a failure is always one of conversion, named by the parameter's type.
    if (value.is_empty())
      throw RuntimeError("parameter '" + path + "': the literal '" + text +
                         "' does not convert to " + parameter_type_name(info.type));
    network.set_parameter(path, value);
    return;
  }
  // Throws the core's text for a path that names no setting.
  SettingInfo const info = network.setting(path);
  if (!info.parameter.empty()) {
    // Refused by the core with the name of the parameter to set instead, whatever the text.
    network.set_setting(path, info.value);
    return;
  }
  data const value = detail::convert_literal(scalar, info.default_value, error);
  if (value.is_empty())
    throw RuntimeError("setting '" + path + "': " + error);
  network.set_setting(path, value);
}

}  // namespace zelk::files

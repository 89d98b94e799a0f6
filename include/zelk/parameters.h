// Parameters and live settings: the named, typed values a network declares for the settings of
// its nodes, the rules a node kind gives its inputs, and what a running network reports when one
// of them changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelk/data.h>
#include <zelk/export.h>

namespace zelk {

// The four types a parameter takes, held as `bool`, `long`, `double` and `std::string`.
enum class ParameterType { Bool, Int, Float, Text };

// "bool", "int", "float", "text".
ZELK_API char const* parameter_type_name(ParameterType type);
// The type of that name; false (and `type` untouched) for any other text.
ZELK_API bool parameter_type_from_name(std::string const& name, ParameterType& type);

// What values an input or a parameter takes beyond its type: a range (either end may be open) or
// a list of choices, and the words a listing shows beside it. An empty rule takes every value of
// the type.
struct ZELK_API ValueRule {
  std::optional<double> min;
  std::optional<double> max;
  // The values allowed, each of the setting's own type; empty: any.
  std::vector<data> choices;
  // The unit the value is counted in ("s", "dB", "samples"); may be empty.
  std::string unit;
  // One line of help; may be empty.
  std::string help;
  // The node reads the setting only when a run starts: a change is refused while the run goes on.
  bool fixed_during_run = false;

  // A rule of a range (either end may be open, `std::nullopt`), with its unit and help: what a
  // kind's registration writes for each of its settings.
  static ValueRule of_range(std::optional<double> min, std::optional<double> max, std::string unit,
                            std::string help) {
    ValueRule rule;
    rule.min = min;
    rule.max = max;
    rule.unit = std::move(unit);
    rule.help = std::move(help);
    return rule;
  }

  // Whether it allows everything (no range and no choices; unit and help say nothing of values).
  bool allows_all() const { return !min && !max && choices.empty(); }
  // Why `value` breaks the rule, as "7 is above the maximum 5", "-1 is below the minimum 0",
  // "'slow' is not one of: fast, exact"; empty when it keeps it. A range applies to numbers only.
  std::string problem(data const& value) const;
  // "0 .. 1", "at least 0", "at most 5", "one of: fast, exact"; empty for a rule that allows all.
  std::string range_text() const;
};

// A network's parameter, as a build hook (or a network file) declares it: a name, a type and a
// default of that type, an optional rule, a unit and one line of description.
//
//   network.add_parameter(zelk::Parameter("threshold", 0.5).range(0.0, 1.0).unit("level")
//                             .description("the level above which a band counts as active"));
class ZELK_API Parameter {
 public:
  // A parameter of `type` whose default is `value`, converted to the type as a setting is
  // (see `convert_setting_value`); RuntimeError "parameter 'NAME': ..." when it does not convert.
  Parameter(std::string name, ParameterType type, data const& value);
  Parameter(std::string name, bool value);
  Parameter(std::string name, int value);
  Parameter(std::string name, long value);
  Parameter(std::string name, double value);
  Parameter(std::string name, char const* value);
  Parameter(std::string name, std::string const& value);

  Parameter& range(double min, double max);
  Parameter& min(double value);
  Parameter& max(double value);
  Parameter& choices(std::vector<data> values);
  Parameter& unit(std::string text);
  Parameter& description(std::string text);

  std::string const& name() const { return name_; }
  ParameterType type() const { return type_; }
  data const& default_value() const { return default_; }
  ValueRule const& rule() const { return rule_; }
  std::string const& description() const { return description_; }

 private:
  std::string name_;
  ParameterType type_;
  data default_;
  ValueRule rule_;
  std::string description_;
};

// A parameter of a network's tree as `Network::parameters` lists it.
struct ZELK_API ParameterInfo {
  // "threshold" for the network's own, "detector/low.threshold" for one of a nested network.
  std::string path;
  ParameterType type = ParameterType::Float;
  data value;
  data default_value;
  ValueRule rule;
  std::string description;
  // The settings and nested parameters it sets, as paths from the same network ("gt.B",
  // "low.threshold"), in the order they were bound.
  std::vector<std::string> bound;
};

// A literal input of a node (a setting) as `Network::settings` lists it.
struct ZELK_API SettingInfo {
  // "gt.B", "detector/low/gt.B".
  std::string path;
  data value;
  // The terminal's declared default, whose type a new value must convert to; empty when the
  // terminal has none (any value is taken as it is).
  data default_value;
  ValueRule rule;
  // The path of the parameter that sets it (from the same network), empty when none does. Such a
  // setting is changed through its parameter only.
  std::string parameter;
};

// One change made by `set_setting` or `set_parameter`, as a change callback sees it.
struct ZELK_API SettingChange {
  // The path of what was set, from the network the callback is registered on.
  std::string path;
  bool is_parameter = false;
  // The value as it was taken (converted to the setting's or the parameter's type).
  data value;
  // Increases with every change in the process, in the order the changes took effect: a listener
  // that hears two changes of one path from two threads keeps the one with the greater number.
  std::uint64_t sequence = 0;
};

using ChangeCallback = std::function<void(SettingChange const&)>;

// `value` made fit for a setting whose terminal's default is `like`, by the rules that literals of
// network files follow:
// - `like` a `bool`: only a `bool`;
// - `like` an integer type: any integer type whose value the type holds (a floating value or a
//   `bool` is refused);
// - `like` `float` or `double`: any number but a `bool`;
// - `like` a `std::string`: only a `std::string`;
// - `like` of another type: that type only;
// - `like` empty (a terminal without a default): any value but an empty one, as it is.
// The result holds the value in `like`'s type. When it does not fit the result is empty and
// `error` says why: "expects double, not text", "300 is beyond the range of unsigned char".
ZELK_API data convert_setting_value(data const& value, data const& like, std::string& error);

// `value` as a parameter of `type` holds it (`bool`, `long`, `double` or `std::string`), by the
// same rules (an Int takes any integer within a `long`, a Float any number); empty with `error`
// set when it does not convert.
ZELK_API data convert_parameter_value(data const& value, ParameterType type, std::string& error);

// The text a listing shows for a value: "true"/"false" for a `bool`, numbers as the shortest text
// that reads back as the same number, a text as it is, any other type as it prints.
ZELK_API std::string value_text(data const& value);

}  // namespace zelk

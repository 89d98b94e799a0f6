// zelk-inspect: lists the registered node and dispatcher kinds, or one kind's terminals, as text
// or as JSON.
//
//   zelk-inspect [KIND] [--json] [--plugin FILE]...
//
// Before anything is looked up it loads the plugins on the search path `ZELK_PLUGIN_PATH`, then
// each plugin FILE named on the command line. The listing marks a plugin's kinds with the file
// name of the plugin; the JSON gives every kind's origin.
//
// An input whose kind gives it a rule shows it on lines of its own below the input's line:
// "values: ..." (a range or the choices), "unit: ..." and "help: ...", each when it says
// something, and "fixed during a run" for a setting the node reads only when a run starts. In the
// JSON every input has a "rule": {"min", "max" (numbers or null), "choices" (the values, [] for
// any), "range" (the text the listing shows, "" for any), "unit", "help"} and beside it
// "fixed_during_run" (true or false); outputs have neither.
//
// Exit status: 0, 1 for an unknown kind or a plugin that fails to load (the registry's message
// on the standard error), 2 for a wrong command line.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/zelk-lib.h>

#ifdef ZELK_INSPECT_HAVE_AUDIO
#include <zelk/audio/registry.h>
#endif
#ifdef ZELK_INSPECT_HAVE_DDS
#include <zelk/dds/registry.h>
#endif

#include "json-text.h"

namespace {

using zelk::KindInfo;
using zelk::KindSummary;
using zelk::TerminalInfo;
using zelk::ValueRule;
using zelk::detail::json_string;

char const* direction_name(zelk::Terminal::Direction direction) {
  return direction == zelk::Terminal::In ? "in" : "out";
}

// A default as the text listing shows it: texts quoted, other values as `Print` writes them.
std::string default_column(TerminalInfo const& terminal) {
  if (!terminal.has_default)
    return terminal.direction == zelk::Terminal::In ? "no default" : "";
  std::string const value =
      terminal.default_type == "text" ? json_string(terminal.default_text) : terminal.default_text;
  return value + " (" + terminal.default_type + ")";
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width)
    text.append(width - text.size(), ' ');
  return text;
}

// Writes the pieces of one line with two spaces between them, without trailing blanks.
void write_line(std::ostream& out, std::string line) {
  line.erase(line.find_last_not_of(' ') + 1);
  out << line << '\n';
}

// "  [plugin FILE-NAME]" for a kind a plugin brought, nothing for any other.
std::string plugin_mark(std::string const& origin) {
  if (origin.empty() || origin == "builtin")
    return "";
  return "  [plugin " + std::filesystem::path(origin).filename().string() + "]";
}

void list_text(std::ostream& out, std::vector<KindSummary> const& kinds) {
  std::size_t width = 0;
  for (auto const& kind : kinds)
    width = std::max(width, kind.name.size());
  for (auto const& kind : kinds) {
    write_line(
        out, "  " + padded(kind.name, width) + "  " + kind.description + plugin_mark(kind.origin));
  }
}

void list_json(std::ostream& out, std::vector<KindSummary> const& kinds) {
  out << '[';
  for (std::size_t i = 0; i < kinds.size(); ++i)
    out << (i > 0 ? ",\n    " : "\n    ") << "{\"name\": " << json_string(kinds[i].name)
        << ", \"description\": " << json_string(kinds[i].description)
        << ", \"origin\": " << json_string(kinds[i].origin) << '}';
  out << (kinds.empty() ? "]" : "\n  ]");
}

// The lines below an input's line that show its rule, each led by `indent`.
void write_rule_lines(std::ostream& out, ValueRule const& rule, std::string const& indent) {
  std::string const range = rule.range_text();
  if (!range.empty())
    write_line(out, indent + "values: " + range);
  if (!rule.unit.empty())
    write_line(out, indent + "unit: " + rule.unit);
  if (!rule.help.empty())
    write_line(out, indent + "help: " + rule.help);
  if (rule.fixed_during_run)
    write_line(out, indent + "fixed during a run");
}

void describe_text(std::ostream& out, KindInfo const& kind) {
  write_line(out, kind.name + ": " + kind.description + plugin_mark(kind.origin));
  std::size_t name_width = 0;
  std::size_t default_width = 0;
  for (auto const& terminal : kind.terminals) {
    name_width = std::max(name_width, terminal.name.size());
    default_width = std::max(default_width, default_column(terminal).size());
  }
  for (auto const& terminal : kind.terminals) {
    bool const in = terminal.direction == zelk::Terminal::In;
    std::string line =
        "  " + padded(direction_name(terminal.direction), 3) + "  " +
        padded(terminal.name, name_width) + "  " + padded(default_column(terminal), default_width) +
        "  " + padded(in ? (terminal.synchronous ? "synchronous" : "asynchronous") : "", 12);
    if (!terminal.description.empty())
      line += "  " + terminal.description;
    write_line(out, line);
    if (in)
      write_rule_lines(out, terminal.rule, std::string(9, ' '));
  }
}

// A number as JSON writes it; null for what JSON has no number for (an infinity, not-a-number).
std::string json_number(double value) {
  return std::isfinite(value) ? zelk::value_text(zelk::data(value)) : "null";
}

// A choice as a JSON value of its own kind: true/false, a number, else a string.
std::string json_value(zelk::data const& value) {
  if (value.is_type<bool>())
    return value.cast<bool>() ? "true" : "false";
  if (!value.is_type<std::string>()) {
    std::string const text = zelk::value_text(value);
    // A number reads back as one; a value of another type is given as its text.
    char* end = nullptr;
    double const number = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(number) &&
        text.find_first_not_of("0123456789+-.e") == std::string::npos)
      return text;
  }
  return json_string(zelk::value_text(value));
}

void rule_json(std::ostream& out, ValueRule const& rule) {
  out << "{\"min\": " << (rule.min ? json_number(*rule.min) : "null")
      << ", \"max\": " << (rule.max ? json_number(*rule.max) : "null") << ", \"choices\": [";
  for (std::size_t i = 0; i < rule.choices.size(); ++i)
    out << (i > 0 ? ", " : "") << json_value(rule.choices[i]);
  out << "], \"range\": " << json_string(rule.range_text())
      << ", \"unit\": " << json_string(rule.unit) << ", \"help\": " << json_string(rule.help)
      << '}';
}

void describe_json(std::ostream& out, KindInfo const& kind) {
  out << "{\n  \"name\": " << json_string(kind.name)
      << ",\n  \"description\": " << json_string(kind.description)
      << ",\n  \"origin\": " << json_string(kind.origin) << ",\n  \"terminals\": [";
  for (std::size_t i = 0; i < kind.terminals.size(); ++i) {
    TerminalInfo const& terminal = kind.terminals[i];
    out << (i > 0 ? ",\n    " : "\n    ") << "{\"name\": " << json_string(terminal.name)
        << ", \"direction\": \"" << direction_name(terminal.direction) << "\", \"default\": ";
    if (terminal.has_default)
      out << "{\"text\": " << json_string(terminal.default_text)
          << ", \"type\": " << json_string(terminal.default_type) << '}';
    else
      out << "null";
    out << ", \"synchronous\": " << (terminal.synchronous ? "true" : "false")
        << ", \"description\": " << json_string(terminal.description);
    if (terminal.direction == zelk::Terminal::In) {
      out << ", \"rule\": ";
      rule_json(out, terminal.rule);
      out << ", \"fixed_during_run\": " << (terminal.rule.fixed_during_run ? "true" : "false");
    }
    out << '}';
  }
  out << (kind.terminals.empty() ? "]" : "\n  ]") << "\n}\n";
}

char const kUsage[] = "usage: zelk-inspect [KIND] [--json] [--plugin FILE]...\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string kind;
  std::vector<std::string> plugins;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--json")
      json = true;
    else if (arg == "--plugin" && i + 1 < argc)
      plugins.push_back(argv[++i]);
    else if (arg == "--help" || arg == "-h")
      return std::cout << kUsage, 0;
    else if (!arg.empty() && arg[0] == '-')
      return usage();
    else if (kind.empty())
      kind = arg;
    else
      return usage();
  }

  // The kinds of the libraries linked into the tool, then those of the plugins, before anything
  // is looked up.
  zelk::Registry& registry = zelk::Registry::global();
#ifdef ZELK_INSPECT_HAVE_AUDIO
  zelk::audio::register_kinds(registry);
#endif
#ifdef ZELK_INSPECT_HAVE_DDS
  zelk::dds::register_kinds(registry);
#endif
  try {
    registry.load_plugins_on_path(zelk::Registry::plugin_path_from_environment());
    for (auto const& plugin : plugins)
      registry.load_plugin(plugin);
  } catch (std::exception const& error) {
    std::cerr << "zelk-inspect: " << error.what() << '\n';
    return 1;
  }

  std::ostringstream out;
  try {
    if (kind.empty()) {
      if (json) {
        out << "{\n  \"node_kinds\": ";
        list_json(out, registry.node_kinds());
        out << ",\n  \"dispatcher_kinds\": ";
        list_json(out, registry.dispatcher_kinds());
        out << "\n}\n";
      } else {
        out << "Node kinds:\n";
        list_text(out, registry.node_kinds());
        out << "Dispatcher kinds:\n";
        list_text(out, registry.dispatcher_kinds());
      }
    } else {
      KindInfo const info = registry.describe(kind);
      if (json)
        describe_json(out, info);
      else
        describe_text(out, info);
    }
  } catch (std::exception const& error) {
    std::cerr << "zelk-inspect: " << error.what() << '\n';
    return 1;
  }
  std::cout << out.str() << std::flush;
  return 0;
}

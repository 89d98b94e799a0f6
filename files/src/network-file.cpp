// Network files: read with yaml-cpp into a checked description, then built through the registry.
#include <zelk/files/network-file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <zelk/data.h>
#include <zelk/dispatch.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/nodedef.h>
#include <zelk/parameters.h>
#include <zelk/registry.h>

#include "literal.h"
#include "yaml-shape.h"

namespace fs = std::filesystem;

namespace zelk::files {

namespace detail {

// A place in a file, lines and columns from 1; line 0: no place (a setting from outside).
struct Place {
  std::string file;
  int line = 0;
  int column = 0;
};

// One end of a wiring line: a node's terminal, or (`node` empty) the network's own.
struct Endpoint {
  std::string node;
  std::string terminal;
  Place place;
  // The form a wiring line uses, `node.TERMINAL` or a bare `TERMINAL`. `Checker::check` also takes
  // it as the key of a target that has a source: names hold no dots, so a network output `A`
  // cannot collide with a node's input `a.A`.
  std::string text() const { return node.empty() ? terminal : node + "." + terminal; }
};

// A setting of a node: a literal, or (`parameter` not empty) a binding to a parameter of the
// network the node is in. On a nested network's node, `terminal` names a parameter of that
// network.
struct SettingText {
  std::string terminal;
  Scalar scalar;
  // An explicit type ("double", ...) or empty: the terminal's default decides.
  std::string type;
  // `{parameter: NAME}`: the parameter that sets it; empty for a literal.
  std::string parameter;
  Place place;
  data value;
};

// A parameter a network declares, in the order of its file.
struct ParameterText {
  std::string name;
  // Of the name.
  Place place;
  // Of the default's literal.
  Place default_place;
  // Made (and so checked) when the file is read: the type, the default and the rule.
  std::optional<Parameter> declared;
  // A value given from outside (`--set NAME=VALUE`), read against the declared default.
  std::optional<Scalar> given;
  Place given_place;
  // The value the build gives it: the default, or the value given, converted at the check.
  data value;
};

// The dispatcher a node asks for. Fields the file leaves out keep these defaults: a dispatcher map
// with just `priority: 5` is still a `TriggeredOneShot`.
struct DispatcherText {
  std::string kind = "TriggeredOneShot";
  std::string name;
  // 0 doubles as "not given": neither the check nor the build calls `set_priority` for it, so
  // `priority: 0` has the effect of leaving the key out.
  int priority = 0;
  // Empty means that no affinity is set. `read_dispatcher` refuses an empty list in the file, so
  // empty here means the key was absent.
  std::vector<int> cpus;
  // The node's own place when the file gives no dispatcher, so that an error about the default one
  // still points at a line.
  Place place;
};

struct TerminalText {
  std::string name;
  std::string description;
};

// One node of a network. After `read_node` exactly one of `kind` and `network` is set, since it
// refuses both together and neither; later code tests `network` to tell the two cases apart.
struct NodeText {
  std::string name;
  // Starts as the place of the node's map and moves to the name's value once that is read.
  Place place;
  // A node of a registered kind ...
  std::string kind;
  // Kept apart from `place` so that an unknown kind is reported where the kind is written.
  Place kind_place;
  DispatcherText dispatcher;
  // ... or a nested network.
  std::shared_ptr<NetworkText> network;
  // At most one entry per terminal: `read_settings` refuses repeats and `apply_setting` replaces
  // an existing entry instead of adding a second.
  std::vector<SettingText> settings;
};

// One wiring line: `from -> to`, or `from -> loop NODE` (`loop` true: the source drives the loop
// flag of the node's dispatcher).
struct Wire {
  Endpoint from;
  // For a loop line `node` holds the name after `loop` and `terminal` is empty. Code that reads
  // `to` has to look at `loop` first, or it would take the line for one to a terminal without a
  // name.
  Endpoint to;
  bool loop = false;
};

struct NetworkText {
  Place place;
  std::string name;
  std::string definition = "Network";
  std::vector<TerminalText> inputs;
  std::vector<TerminalText> outputs;
  std::vector<ParameterText> parameters;
  // In the file's order, which is also the order in which the build creates them.
  std::vector<NodeText> nodes;
  std::vector<Wire> wiring;
  // The kinds the nodes are made of; outlives every `NetworkFile` by contract.
  Registry* registry = nullptr;
};

}  // namespace detail

using detail::DispatcherText;
using detail::Endpoint;
using detail::NetworkText;
using detail::NodeText;
using detail::ParameterText;
using detail::Place;
using detail::Scalar;
using detail::SettingText;
using detail::TerminalText;
using detail::Wire;

namespace {

// Gives `net.yaml:4:7`, or just `net.yaml` when `line` is 0.
std::string place_text(std::string const& file, int line, int column) {
  std::ostringstream text;
  text << file;
  if (line > 0)
    text << ":" << line << ":" << column;
  return text.str();
}

// Turns a failed check into a `FileError`. It does not return, so the code after a call can rely
// on the checked condition, for example on an iterator having been found.
[[noreturn]] void fail(Place const& place, std::string const& message) {
  throw FileError(place.file, place.line, place.column, message);
}

Place place_of(std::string const& file, YAML::Mark const& mark) {
  if (mark.is_null())
    return Place{file, 0, 0};
  return Place{file, mark.line + 1, mark.column + 1};
}

// Lists names as `a, b` for a message; an empty list reads `none`, so that the message does not
// end in an empty bracket.
std::string joined(std::vector<std::string> const& names) {
  std::string text;
  for (auto const& name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? std::string("none") : text;
}

// A value of the type a parameter of `type` holds, for literals to be read as.
data parameter_like(ParameterType type) {
  switch (type) {
    case ParameterType::Bool:
      return data(false);
    case ParameterType::Int:
      return data(0L);
    case ParameterType::Float:
      return data(0.0);
    case ParameterType::Text:
      break;
  }
  return data(std::string());
}

// Words a node's YAML type to complete messages of the form "expected ..., not a list". A key with
// no value after it holds a null node and reads "nothing".
char const* node_type_name(YAML::Node const& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Null:
      return "nothing";
    case YAML::NodeType::Undefined:
      break;
  }
  return "nothing";
}

// What reading a file found: its text, or why there is none.
struct FileText {
  std::string text;
  std::string fault;  // empty: read
};

// Why a file of this mode is not read; empty for a regular file.
std::string not_regular(mode_t mode) {
  if (S_ISREG(mode))
    return "";
  if (S_ISDIR(mode))
    return "it is a directory, not a regular file";
  if (S_ISFIFO(mode))
    return "it is a FIFO, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "it is a device, not a regular file";
  return "it is not a regular file";
}

// The text of the regular file at `path`, of at most `limit` bytes. Anything else is refused
// before it is opened, since opening a device can act on it (a watchdog arms, a tape rewinds) and
// opening a FIFO can wait for a writer. A link is followed: it is read as the file it names. The
// opened descriptor must be the file the path named when it was looked at, not one put there
// since. The size is checked on the descriptor, then again while reading, so a file that grows
// after the check is still cut at the limit.
FileText read_regular_file(std::string const& path, std::size_t limit) {
  FileText out;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    out.fault = std::strerror(errno);
    return out;
  }
  out.fault = not_regular(named.st_mode);
  if (!out.fault.empty())
    return out;
  // Non-blocking: should a FIFO be put in the file's place meanwhile, opening it does not wait.
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.fault = std::strerror(errno);
    return out;
  }
  struct stat status {};
  std::string const too_large =
      "it is larger than the limit of " + std::to_string(limit) + " bytes";
  if (::fstat(fd, &status) != 0) {
    out.fault = std::strerror(errno);
  } else if (!S_ISREG(status.st_mode) || status.st_dev != named.st_dev ||
             status.st_ino != named.st_ino) {
    out.fault = "it was replaced while it was opened";
  } else if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    out.fault = too_large;
  } else {
    // One byte more than the limit tells a file that grew past it.
    std::vector<char> buffer(std::min<std::size_t>(limit, 1 << 16) + 1);
    while (out.fault.empty()) {
      ssize_t const got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        out.fault = std::strerror(errno);
      else if (got == 0)
        break;
      else if (out.text.size() + static_cast<std::size_t>(got) > limit)
        out.fault = too_large;
      else
        out.text.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return out;
}

// Reads one file's text (and the files it refers to) into a description, without the checks
// that need the registry. The bounds of the options hold for the whole load: the entries and the
// bytes of text are counted across files, and the depth of nested files along each chain.
class Reader {
 public:
  Reader(LoadOptions const& options, Registry& registry)
      : options_(options),
        registry_(registry),
        budget_(options.max_entries),
        nodes_left_(options.max_nodes),
        bytes_left_(options.max_load_bytes) {}

  // `path` as the referring file wrote it is `written`.
  std::shared_ptr<NetworkText> read_file(std::string const& path, std::string const& written,
                                         Place const& from) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error)
      canonical = path;
    if (std::find(stack_.begin(), stack_.end(), canonical.string()) != stack_.end()) {
      std::string chain;
      auto const first = std::find(stack_.begin(), stack_.end(), canonical.string());
      for (auto it = first; it != stack_.end(); ++it)
        chain += fs::path(*it).filename().string() + " -> ";
      chain += canonical.filename().string();
      fail(from, "network files refer to each other in a cycle: " + chain);
    }
    if (stack_.size() >= static_cast<std::size_t>(std::max(options_.max_file_depth, 1)))
      fail(from, "network files nest deeper than the limit of " +
                     std::to_string(options_.max_file_depth) + " files");
    spend(from.file.empty() ? Place{path, 0, 0} : from);
    FileText const read = read_regular_file(path, options_.max_file_bytes);
    if (!read.fault.empty()) {
      if (from.file.empty())
        throw FileError(path, 0, 0, "cannot read the network file: " + read.fault);
      fail(from, "cannot read network file '" + written + "': " + read.fault);
    }
    stack_.push_back(canonical.string());
    // Files it names are found beside it, and named in messages as the user would write them.
    auto network = read_text(read.text, path, fs::path(path).parent_path().string(), from);
    stack_.pop_back();
    return network;
  }

  // `from`: the place that named the file; none for the text the load begins with.
  std::shared_ptr<NetworkText> read_text(std::string const& text, std::string const& file,
                                         std::string const& directory, Place const& from = {}) {
    if (text.size() > options_.max_file_bytes)
      throw FileError(file, 0, 0,
                      "the text is larger than the limit of " +
                          std::to_string(options_.max_file_bytes) + " bytes");
    // A file is charged each time it is named, however often that is.
    charge(text.size(), from.file.empty() ? Place{file, 0, 0} : from);
    int const depth_limit = std::max(options_.max_yaml_depth, 0);
    // The parser recurses once per level: a text nested too deep is never handed to it.
    detail::TextPlace const deep = detail::too_deep(text, depth_limit);
    if (deep.line > 0)
      throw FileError(file, deep.line, deep.column, too_deep_message());
    YAML::Node root;
    Place second;
    try {
      root = YAML::Load(text);
      second = second_document(text, file);
    } catch (YAML::DeepRecursion const& error) {
      fail(place_of(file, error.mark),
           "the YAML text nests deeper than the parser reads (about 500 levels)");
    } catch (YAML::Exception const& error) {
      detail::TextPlace at;
      std::string const fault = detail::indentation_fault(text, error.mark.line + 1, at);
      if (!fault.empty())
        throw FileError(file, at.line, at.column, fault + " (the parser: " + error.msg + ")");
      fail(place_of(file, error.mark), "not a YAML text: " + error.msg);
    }
    if (!second.file.empty())
      fail(second, "a second YAML document: a network file holds one");
    if (!root.IsMap())
      fail(place_of(file, root.Mark()),
           std::string("a network file holds a map (name, nodes, wiring, ...), not ") +
               node_type_name(root));
    return read_network(root, file, directory, true, 1);
  }

 private:
  // Where a second document of `text` begins; an empty place when there is none. `YAML::Load`
  // reads the first document only, and `YAML::LoadAll` can loop without end on a broken text, so
  // the parser is asked for two documents at most.
  static Place second_document(std::string const& text, std::string const& file) {
    // A document after the first begins at a line of its own that starts with "---" or "...";
    // a text without one is not parsed twice.
    bool marked = false;
    std::size_t at = 0;
    while (!marked && at < text.size()) {
      marked = text.compare(at, 3, "---") == 0 || text.compare(at, 3, "...") == 0;
      std::size_t const end = text.find('\n', at);
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
    if (!marked)
      return Place{};
    struct Starts : YAML::EventHandler {
      std::vector<YAML::Mark> marks;
      void OnDocumentStart(YAML::Mark const& mark) override { marks.push_back(mark); }
      void OnDocumentEnd() override {}
      void OnNull(YAML::Mark const&, YAML::anchor_t) override {}
      void OnAlias(YAML::Mark const&, YAML::anchor_t) override {}
      void OnScalar(YAML::Mark const&, std::string const&, YAML::anchor_t,
                    std::string const&) override {}
      void OnSequenceStart(YAML::Mark const&, std::string const&, YAML::anchor_t,
                           YAML::EmitterStyle::value) override {}
      void OnSequenceEnd() override {}
      void OnMapStart(YAML::Mark const&, std::string const&, YAML::anchor_t,
                      YAML::EmitterStyle::value) override {}
      void OnMapEnd() override {}
    } starts;
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    if (!parser.HandleNextDocument(starts) || !parser.HandleNextDocument(starts) ||
        starts.marks.size() < 2)
      return Place{};
    return place_of(file, starts.marks[1]);
  }

  void spend(YAML::Node const& node, std::string const& file) {
    spend(place_of(file, node.Mark()));
  }

  void spend(Place const& at) {
    if (budget_ == 0)
      fail(at, "the network files of this load hold more than the limit of " +
                   std::to_string(options_.max_entries) + " entries");
    --budget_;
  }

  // Takes `size` bytes of the load's budget for text: a file's as it is read, a scalar's as it
  // is copied out of the parse (an alias's each time, though the parse holds its text once).
  void charge(std::size_t size, Place const& at) {
    if (size > bytes_left_)
      fail(at, "the network files of this load hold more than the limit of " +
                   std::to_string(options_.max_load_bytes) + " bytes");
    bytes_left_ -= size;
  }

  // The text of a scalar, charged before it is copied.
  std::string const& scalar_text(YAML::Node const& node, std::string const& file) {
    std::string const& text = node.Scalar();
    charge(text.size(), place_of(file, node.Mark()));
    return text;
  }

  std::string too_deep_message() const {
    return "the YAML text nests deeper than the limit of " +
           std::to_string(options_.max_yaml_depth) + " levels";
  }

  std::string scalar_of(YAML::Node const& node, std::string const& file, char const* what) {
    spend(node, file);
    if (!node.IsScalar())
      fail(place_of(file, node.Mark()),
           std::string("expected ") + what + ", not " + node_type_name(node));
    return scalar_text(node, file);
  }

  // The map's entries by key, each key once; an unknown key fails with the expected ones.
  std::vector<std::pair<std::string, YAML::Node>> entries(YAML::Node const& map,
                                                          std::string const& file, char const* what,
                                                          std::vector<std::string> const& keys) {
    // A vector, so that callers see the entries in the file's order. Callers have to make sure
    // that `map` is a map before the call, since that is not tested here.
    std::vector<std::pair<std::string, YAML::Node>> out;
    std::map<std::string, int> seen;
    for (auto const& entry : map) {
      spend(entry.first, file);
      std::string const key = scalar_of(entry.first, file, "a key");
      Place const at = place_of(file, entry.first.Mark());
      if (std::find(keys.begin(), keys.end(), key) == keys.end())
        fail(at, "unknown key '" + key + "' in " + what + " (expected: " + joined(keys) + ")");
      // `emplace` leaves an existing entry as it is, so for a repeated key `previous` still holds
      // the line of the first one.
      auto const [previous, fresh] = seen.emplace(key, at.line);
      if (!fresh)
        fail(at, "a second '" + key + "' in " + what + " (the first at line " +
                     std::to_string(previous->second) + ")");
      out.emplace_back(key, entry.second);
    }
    return out;
  }

  std::vector<YAML::Node> list_of(YAML::Node const& node, std::string const& file,
                                  char const* what) {
    spend(node, file);
    // A key with nothing after it, such as `wiring:`, counts as an empty list. The items are not
    // charged here; the code that reads an item does that.
    if (node.IsNull())
      return {};
    if (!node.IsSequence())
      fail(place_of(file, node.Mark()),
           std::string("expected ") + what + " (a list), not " + node_type_name(node));
    std::vector<YAML::Node> items;
    for (auto const& item : node)
      items.push_back(item);
    return items;
  }

  // `depth`: the level of `map` in its file. Nested networks are the one place where the
  // reading recurses; aliases could nest them beyond what the text shows, so the depth is checked
  // here too.
  std::shared_ptr<NetworkText> read_network(YAML::Node const& map, std::string const& file,
                                            std::string const& directory, bool top, int depth) {
    auto network = std::make_shared<NetworkText>();
    network->place = place_of(file, map.Mark());
    if (depth > options_.max_yaml_depth)
      fail(network->place, too_deep_message());
    network->registry = &registry_;
    std::vector<std::string> keys = {"name",       "definition", "inputs", "outputs",
                                     "parameters", "nodes",      "wiring"};
    if (top)
      keys.push_back("plugins");
    auto const fields = entries(map, file, "a network", keys);
    // Plugins first: the nodes may be of their kinds.
    for (auto const& [key, value] : fields) {
      if (key == "plugins")
        for (auto const& item : list_of(value, file, "plugin names"))
          load_plugin(scalar_of(item, file, "a plugin name"), place_of(file, item.Mark()));
    }
    for (auto const& [key, value] : fields) {
      if (key == "name")
        network->name = scalar_of(value, file, "the network's name");
      else if (key == "definition")
        network->definition = scalar_of(value, file, "the definition's name");
      else if (key == "inputs")
        network->inputs = read_terminals(value, file, "the network's inputs");
      else if (key == "outputs")
        network->outputs = read_terminals(value, file, "the network's outputs");
      else if (key == "parameters")
        network->parameters = read_parameters(value, file);
      else if (key == "nodes")
        for (auto const& item : list_of(value, file, "the nodes"))
          network->nodes.push_back(read_node(item, file, directory, depth + 2));
      else if (key == "wiring")
        for (auto const& item : list_of(value, file, "the wiring lines"))
          network->wiring.push_back(read_wire(item, file));
    }
    if (network->definition.empty())
      fail(network->place, "the definition's name is empty");
    return network;
  }

  std::vector<TerminalText> read_terminals(YAML::Node const& node, std::string const& file,
                                           char const* what) {
    std::vector<TerminalText> terminals;
    std::set<std::string> names;
    for (auto const& item : list_of(node, file, what)) {
      TerminalText terminal;
      // A terminal is a bare name or a map with `name` and `description`. A map without a name
      // leaves `terminal.name` empty, which `check_name` below refuses.
      if (item.IsMap()) {
        for (auto const& [key, value] :
             entries(item, file, "a terminal", {"name", "description"})) {
          if (key == "name")
            terminal.name = scalar_of(value, file, "the terminal's name");
          else
            terminal.description = scalar_of(value, file, "the terminal's description");
        }
      } else {
        terminal.name = scalar_of(item, file, "a terminal's name");
      }
      check_name(terminal.name, place_of(file, item.Mark()), "a terminal");
      if (!names.insert(terminal.name).second)
        fail(place_of(file, item.Mark()), "a second terminal named '" + terminal.name + "'");
      terminals.push_back(std::move(terminal));
    }
    return terminals;
  }

  // The `parameters` map: name to declaration, a map (type, default, min, max, choices, unit,
  // description) or a scalar that is the default alone.
  std::vector<ParameterText> read_parameters(YAML::Node const& map, std::string const& file) {
    std::vector<ParameterText> out;
    spend(map, file);
    if (map.IsNull())
      return out;
    if (!map.IsMap())
      fail(
          place_of(file, map.Mark()),
          std::string("parameters are a map of names to declarations, not ") + node_type_name(map));
    std::map<std::string, int> seen;
    for (auto const& entry : map) {
      ParameterText parameter;
      parameter.name = scalar_of(entry.first, file, "a parameter's name");
      parameter.place = place_of(file, entry.first.Mark());
      check_name(parameter.name, parameter.place, "a parameter");
      if (parameter.name.find('=') != std::string::npos)
        fail(parameter.place, "a parameter's name '" + parameter.name + "' holds an '='");
      auto const [previous, fresh] = seen.emplace(parameter.name, parameter.place.line);
      if (!fresh)
        fail(parameter.place, "a second parameter '" + parameter.name + "' (the first at line " +
                                  std::to_string(previous->second) + ")");
      read_declaration(entry.second, file, parameter);
      out.push_back(std::move(parameter));
    }
    return out;
  }

  void read_declaration(YAML::Node const& value, std::string const& file, ParameterText& out) {
    std::string const what = "parameter '" + out.name + "'";
    std::optional<Scalar> given_default;
    std::string type_name;
    Place type_place;
    // A default-made YAML::Node reads as present: absence is kept apart.
    std::optional<YAML::Node> min;
    std::optional<YAML::Node> max;
    std::optional<YAML::Node> choices;
    std::string unit;
    std::string description;
    if (value.IsScalar()) {
      given_default = Scalar{scalar_of(value, file, "a default"), value.Tag() == "!"};
      out.default_place = place_of(file, value.Mark());
    } else if (value.IsMap()) {
      for (auto const& [key, item] :
           entries(value, file, "a parameter",
                   {"type", "default", "min", "max", "choices", "unit", "description"})) {
        if (key == "type") {
          type_name = scalar_of(item, file, "a parameter's type");
          type_place = place_of(file, item.Mark());
        } else if (key == "default") {
          given_default = Scalar{scalar_of(item, file, "a default"), item.Tag() == "!"};
          out.default_place = place_of(file, item.Mark());
        } else if (key == "min") {
          min = item;
        } else if (key == "max") {
          max = item;
        } else if (key == "choices") {
          choices = item;
        } else if (key == "unit") {
          unit = scalar_of(item, file, "a unit");
        } else {
          description = scalar_of(item, file, "a description");
        }
      }
    } else {
      spend(value, file);
      fail(place_of(file, value.Mark()),
           std::string("a parameter is its default or a map (type, default, min, max, choices, "
                       "unit, description), not ") +
               node_type_name(value));
    }
    if (!given_default)
      fail(out.place, what + " has no default");

    std::string error;
    ParameterType type = ParameterType::Float;
    if (!type_name.empty()) {
      if (!parameter_type_from_name(type_name, type))
        fail(type_place,
             "unknown parameter type '" + type_name + "' (expected: bool, int, float, text)");
    } else {
      // Without a type the default's literal decides, as a setting's does.
      data const free = detail::convert_literal(*given_default, data(), error);
      if (free.is_empty())
        fail(out.default_place, what + ": " + error);
      type = free.is_type<bool>()                          ? ParameterType::Bool
             : free.is_type<int>() || free.is_type<long>() ? ParameterType::Int
             : free.is_type<double>()                      ? ParameterType::Float
                                                           : ParameterType::Text;
    }
    data const like = parameter_like(type);
    data const initial = detail::convert_literal(*given_default, like, error);
    if (initial.is_empty())
      fail(out.default_place, what + ": " + error);
    Parameter declared = [&] {
      try {
        return Parameter(out.name, type, initial);
      } catch (std::exception const& refused) {
        fail(out.default_place, refused.what());
      }
    }();

    bool const numeric = type == ParameterType::Int || type == ParameterType::Float;
    std::optional<double> low;
    std::optional<double> high;
    for (auto const& [bound, node, set] :
         {std::make_tuple("min", &min, &low), std::make_tuple("max", &max, &high)}) {
      if (!*node)
        continue;
      YAML::Node const& item = **node;
      Place const at = place_of(file, item.Mark());
      if (!numeric)
        fail(at, what + " is " + parameter_type_name(type) + ", which has no '" + bound + "'");
      data const number = detail::convert_literal(Scalar{scalar_of(item, file, "a number"), false},
                                                  data(0.0), error);
      if (number.is_empty())
        fail(at, what + ": " + error);
      // A bound that is not a number would compare false with every value and so allow all.
      if (std::isnan(number.cast<double>()))
        fail(at, what + ": the '" + bound + "' is not a number");
      *set = number.cast<double>();
    }
    if (low && high && *low > *high)
      fail(place_of(file, max->Mark()), what + ": the maximum " + value_text(data(*high)) +
                                            " is below the minimum " + value_text(data(*low)));
    if (low)
      declared.min(*low);
    if (high)
      declared.max(*high);
    if (choices) {
      Place const at = place_of(file, choices->Mark());
      if (low || high)
        fail(at, what + " has both a range (min, max) and choices; give one");
      std::vector<data> allowed;
      for (auto const& item : list_of(*choices, file, "the choices")) {
        data const choice = detail::convert_literal(
            Scalar{scalar_of(item, file, "a choice"), item.Tag() == "!"}, like, error);
        if (choice.is_empty())
          fail(place_of(file, item.Mark()), what + ": " + error);
        allowed.push_back(choice);
      }
      if (allowed.empty())
        fail(at, what + ": an empty list of choices: leave 'choices' out to take any value");
      try {
        declared.choices(std::move(allowed));
      } catch (std::exception const& refused) {
        fail(at, refused.what());
      }
    }
    declared.unit(unit).description(description);
    std::string const problem = declared.rule().problem(initial);
    if (!problem.empty())
      fail(out.default_place, what + ": the default " + problem);
    out.value = initial;
    out.declared = std::move(declared);
  }

  // Keeps the separators out of names: a dot parts node and terminal in a wiring line, a slash
  // parts the levels of a path in `apply_setting` and `find_node`, and `endpoint` refuses a space
  // or tab within an end.
  static void check_name(std::string const& name, Place const& at, char const* what) {
    if (name.empty())
      fail(at, std::string(what) + " needs a name");
    // The casts are needed because `std::isspace` and `std::iscntrl` are undefined for negative
    // values, which a plain `char` can hold for bytes above 127, as in UTF-8 text.
    for (char const c : name)
      if (c == '.' || c == '/' || std::isspace(static_cast<unsigned char>(c)) ||
          std::iscntrl(static_cast<unsigned char>(c)))
        fail(at, std::string(what) + "'s name '" + name +
                     "' holds a dot, a slash, a space or a control character");
  }

  NodeText read_node(YAML::Node const& map, std::string const& file, std::string const& directory,
                     int depth) {
    NodeText node;
    node.place = place_of(file, map.Mark());
    spend(map, file);
    // Each node is a dispatcher thread once built: the count is bounded before any is made.
    if (nodes_left_ == 0)
      fail(node.place, "the network files of this load hold more than the limit of " +
                           std::to_string(options_.max_nodes) + " nodes");
    --nodes_left_;
    if (!map.IsMap())
      fail(node.place, std::string("a node is a map (name, kind, dispatcher, settings), not ") +
                           node_type_name(map));
    bool has_dispatcher = false;
    bool has_network = false;
    YAML::Node nested;
    for (auto const& [key, value] :
         entries(map, file, "a node", {"name", "kind", "network", "dispatcher", "settings"})) {
      if (key == "name") {
        node.name = scalar_of(value, file, "the node's name");
        node.place = place_of(file, value.Mark());
      } else if (key == "kind") {
        node.kind = scalar_of(value, file, "the node's kind");
        node.kind_place = place_of(file, value.Mark());
      } else if (key == "network") {
        has_network = true;
        nested = value;
      } else if (key == "dispatcher") {
        has_dispatcher = true;
        read_dispatcher(value, file, node.dispatcher);
      } else if (key == "settings") {
        read_settings(value, file, node.settings);
      }
    }
    check_name(node.name, node.place, "a node");
    if (!has_dispatcher)
      node.dispatcher.place = node.place;
    if (has_network) {
      if (!node.kind.empty())
        fail(place_of(file, nested.Mark()),
             "node '" + node.name + "' has both a kind and a network; give one");
      if (has_dispatcher)
        fail(node.dispatcher.place,
             "node '" + node.name + "' is a nested network, which has no dispatcher");
      if (nested.IsScalar()) {
        std::string const& written = scalar_text(nested, file);
        fs::path const target = fs::path(directory) / written;
        node.network = read_file(target.string(), written, place_of(file, nested.Mark()));
      } else if (nested.IsMap()) {
        node.network = read_network(nested, file, directory, false, depth + 1);
      } else {
        fail(
            place_of(file, nested.Mark()),
            std::string("a nested network is a file name or a map, not ") + node_type_name(nested));
      }
    } else if (node.kind.empty()) {
      fail(node.place, "node '" + node.name + "' needs a kind (or a network)");
    }
    return node;
  }

  // Takes the short form `dispatcher: KIND` or a map. `out` arrives with its defaults, and keys
  // missing from the map leave them in place.
  void read_dispatcher(YAML::Node const& value, std::string const& file, DispatcherText& out) {
    out.place = place_of(file, value.Mark());
    if (value.IsScalar()) {
      out.kind = scalar_of(value, file, "a dispatcher kind");
      return;
    }
    if (!value.IsMap())
      fail(out.place, std::string("a dispatcher is a kind's name or a map (kind, name, priority, "
                                  "cpus), not ") +
                          node_type_name(value));
    for (auto const& [key, item] :
         entries(value, file, "a dispatcher", {"kind", "name", "priority", "cpus"})) {
      Place const at = place_of(file, item.Mark());
      if (key == "kind") {
        out.kind = scalar_of(item, file, "a dispatcher kind");
      } else if (key == "name") {
        out.name = scalar_of(item, file, "the dispatcher's name");
      } else if (key == "priority") {
        out.priority = integer_of(item, file, "a priority");
      } else {
        for (auto const& cpu : list_of(item, file, "CPU numbers"))
          out.cpus.push_back(integer_of(cpu, file, "a CPU number"));
        // Both `cpus: []` and a bare `cpus:` get here. Accepted, they could not be told apart from
        // a missing key later on.
        if (out.cpus.empty())
          fail(at, "an empty CPU list: leave 'cpus' out to run anywhere");
      }
    }
  }

  // The default `data(0)` passed as `like` asks `convert_literal` for an int. The scalar is passed
  // as unquoted, so quotes around the number make no difference. A failed conversion comes back
  // empty, and its message is reported at the node.
  int integer_of(YAML::Node const& node, std::string const& file, char const* what) {
    std::string error;
    data const value =
        detail::convert_literal(Scalar{scalar_of(node, file, what), false}, data(0), error);
    if (value.is_empty())
      fail(place_of(file, node.Mark()), error);
    return value.cast<int>();
  }

  void read_settings(YAML::Node const& map, std::string const& file,
                     std::vector<SettingText>& out) {
    spend(map, file);
    if (map.IsNull())
      return;
    if (!map.IsMap())
      fail(place_of(file, map.Mark()),
           std::string("settings are a map of terminals to values, not ") + node_type_name(map));
    std::map<std::string, int> seen;
    for (auto const& entry : map) {
      SettingText setting;
      setting.terminal = scalar_of(entry.first, file, "a terminal's name");
      setting.place = place_of(file, entry.second.Mark());
      Place const key_at = place_of(file, entry.first.Mark());
      auto const [previous, fresh] = seen.emplace(setting.terminal, key_at.line);
      if (!fresh)
        fail(key_at, "a second setting of '" + setting.terminal + "' (the first at line " +
                         std::to_string(previous->second) + ")");
      YAML::Node value = entry.second;
      if (value.IsMap()) {
        YAML::Node typed_value;
        bool has_value = false;
        YAML::Node bound;
        bool has_bound = false;
        for (auto const& [key, item] :
             entries(value, file, "a typed value", {"type", "value", "parameter"})) {
          if (key == "type") {
            setting.type = scalar_of(item, file, "a type's name");
          } else if (key == "value") {
            typed_value = item;
            has_value = true;
          } else {
            bound = item;
            has_bound = true;
          }
        }
        if (has_bound) {
          // `{parameter: NAME}`: the setting follows a parameter of the node's network.
          if (!setting.type.empty() || has_value)
            fail(setting.place,
                 "a setting is a value, {type, value} or {parameter: NAME}, "
                 "not two of them");
          setting.parameter = scalar_of(bound, file, "a parameter's name");
          setting.place = place_of(file, bound.Mark());
          if (setting.parameter.empty())
            fail(setting.place, "{parameter: NAME} needs a parameter's name");
          out.push_back(std::move(setting));
          continue;
        }
        if (setting.type.empty() || !has_value)
          fail(setting.place, "a typed value has both a 'type' and a 'value'");
        value = typed_value;
        setting.place = place_of(file, value.Mark());
      }
      setting.scalar.text = scalar_of(value, file, "a value (a number, true, false or a text)");
      setting.scalar.quoted = value.Tag() == "!";
      out.push_back(std::move(setting));
    }
  }

  // Splits the line at its arrow and leaves each end to `endpoint`. In `a.OUT -> b.IN` the arrow
  // is at offset 6, so the source is taken from offsets 0 to 6 and the target from offset 8 on.
  Wire read_wire(YAML::Node const& item, std::string const& file) {
    Place const at = place_of(file, item.Mark());
    std::string const line = scalar_of(item, file, "a wiring line (SOURCE -> INPUT)");
    // The offset of the text inside the line: a quoted scalar starts one column later.
    int const shift = item.Tag() == "!" ? 1 : 0;
    auto const arrow = line.find("->");
    // A second arrow is refused, so a chain like `a.X -> b.Y -> c.Z` has to be written as two
    // lines.
    if (arrow == std::string::npos || line.find("->", arrow + 2) != std::string::npos)
      fail(at, "a wiring line reads 'node.OUTPUT -> node.INPUT', not '" + line + "'");
    Wire wire;
    wire.from = endpoint(line, 0, arrow, at, shift);
    // The spaces are skipped here, although `endpoint` trims too, because the comparison with
    // `loop` has to start at the first letter.
    std::size_t begin = arrow + 2;
    while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin])))
      ++begin;
    // The space after `loop` is part of the match: `a.X -> loop` is a wire to a network output
    // called `loop`, and `a.X -> loop b` drives the loop of node `b`.
    if (line.compare(begin, 5, "loop ") == 0) {
      wire.loop = true;
      begin += 5;
    }
    wire.to = endpoint(line, begin, line.size(), at, shift);
    // Has to run before the name is moved below: until then a filled `node` means that the text
    // had a dot, as in `loop b.IN`.
    if (wire.loop && !wire.to.node.empty())
      fail(wire.to.place, "a loop condition names a node: 'SOURCE -> loop NODE'");
    if (wire.loop) {
      // `loop NODE`: the node's name is read as a bare name.
      wire.to.node = wire.to.terminal;
      wire.to.terminal.clear();
    }
    return wire;
  }

  // Reads the end of a line between `begin` and `end`. For `a.OUT -> b.IN` starting at column 5,
  // the target begins at offset 9 after trimming, so its errors point at column 14.
  static Endpoint endpoint(std::string const& line, std::size_t begin, std::size_t end,
                           Place const& at, int shift) {
    while (begin < end && std::isspace(static_cast<unsigned char>(line[begin])))
      ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1])))
      --end;
    Endpoint point;
    point.place = at;
    if (at.line > 0)
      point.place.column += shift + static_cast<int>(begin);
    std::string const text = line.substr(begin, end - begin);
    if (text.empty() || text.find_first_of(" \t") != std::string::npos)
      fail(point.place, "a wiring line reads 'node.OUTPUT -> node.INPUT', not '" + line + "'");
    auto const dot = text.find('.');
    if (dot == std::string::npos) {
      point.terminal = text;
    } else {
      point.node = text.substr(0, dot);
      point.terminal = text.substr(dot + 1);
      // Splitting at the first dot turns `a.b.C` into `a` and `b.C`. The dot left in the terminal
      // is refused, and so is an empty half, as in `.X` or `a.`.
      if (point.node.empty() || point.terminal.empty() ||
          point.terminal.find('.') != std::string::npos)
        fail(point.place, "'" + text + "' is no terminal: write node.TERMINAL");
    }
    return point;
  }

  void load_plugin(std::string const& name, Place const& at);

  LoadOptions const& options_;
  Registry& registry_;
  // The canonical paths of the files being read, outermost first.
  std::vector<std::string> stack_;
  // The entries the load may still read.
  std::size_t budget_;
  // The nodes (of a kind or nested networks) the load may still read.
  std::size_t nodes_left_;
  // The bytes of text the load may still take.
  std::size_t bytes_left_;
};

// Looks the plugin up and loads it. An empty path means that it was not found, and exceptions from
// the registry are passed on as a `FileError` at the plugin's name in the file.
void Reader::load_plugin(std::string const& name, Place const& at) {
  std::string path;
  try {
    path = Registry::find_plugin(name, options_.plugin_path);
  } catch (std::exception const& error) {
    fail(at, error.what());
  }
  if (path.empty())
    fail(at, "no plugin '" + name + "' on the plugin path (" +
                 (options_.plugin_path.empty() ? std::string("empty: set ZELK_PLUGIN_PATH")
                                               : options_.plugin_path) +
                 ")");
  try {
    registry_.load_plugin(path);
  } catch (std::exception const& error) {
    fail(at, error.what());
  }
}

// What a node of a kind offers, read from a fresh instance.
struct KindTerminals {
  // A default's type decides how `Checker::convert` reads a setting of that input.
  std::map<std::string, data> inputs;  // name -> default (empty without one)
  std::set<std::string> outputs;
};

// The checks that need the registry: kinds, terminals, sources and literals. Each network of
// the tree is checked on its own; a nested network is seen from outside by its declared
// terminals.
class Checker {
 public:
  explicit Checker(Registry& registry) : registry_(registry) {}

  // A parameter's value as it reaches a network, and the place of the literal it came from (a
  // default, a setting of the network's node, a `--set`), where a rule it breaks is reported.
  struct Value {
    data value;
    Place origin;
  };

  // `given`: the values the node of a nested network gives its parameters.
  void check(NetworkText& network, std::map<std::string, Value> const& given = {}) {
    std::map<std::string, Value> const values = parameter_values(network, given);
    std::map<std::string, NodeText*> nodes;
    std::map<std::string, KindTerminals> terminals;
    for (NodeText& node : network.nodes) {
      auto const [previous, fresh] = nodes.emplace(node.name, &node);
      if (!fresh)
        fail(node.place, "a second node named '" + node.name + "' (the first at line " +
                             std::to_string(previous->second->place.line) + ")");
      if (node.network) {
        std::map<std::string, Value> inner;
        for (SettingText& setting : node.settings)
          inner[setting.terminal] = nested_setting(network, values, node, setting);
        check(*node.network, inner);
        terminals[node.name] = of_network(*node.network);
      } else {
        terminals[node.name] = of_kind(node);
        check_dispatcher(node);
        for (SettingText& setting : node.settings) {
          if (setting.parameter.empty())
            convert(node, terminals[node.name], setting);
          else
            bound_setting(network, values, node, terminals[node.name], setting);
        }
      }
    }

    // Every input (and every output of the network) has one source at most.
    std::map<std::string, Place> fed;
    for (NodeText const& node : network.nodes)
      for (SettingText const& setting : node.settings)
        fed.emplace(node.name + "." + setting.terminal, setting.place);
    std::set<std::string> inputs;
    for (auto const& t : network.inputs)
      inputs.insert(t.name);
    std::set<std::string> outputs;
    for (auto const& t : network.outputs)
      outputs.insert(t.name);

    for (Wire const& wire : network.wiring) {
      if (wire.from.node.empty()) {
        if (!inputs.count(wire.from.terminal))
          fail(wire.from.place, "unknown network input '" + wire.from.terminal +
                                    "' (the network's inputs: " + names(inputs) + ")");
      } else {
        auto const& side = terminals_of(nodes, terminals, wire.from).outputs;
        if (!side.count(wire.from.terminal))
          fail(wire.from.place, "unknown output '" + wire.from.terminal + "' of node '" +
                                    wire.from.node + "' (" + what_of(*nodes[wire.from.node]) +
                                    "; its outputs: " + names(side) + ")");
      }
      if (wire.loop) {
        auto const found = nodes.find(wire.to.node);
        if (found == nodes.end())
          fail(wire.to.place, unknown_node(wire.to.node, nodes));
        if (found->second->network)
          fail(wire.to.place,
               "node '" + wire.to.node + "' is a nested network, which has no loop of its own");
        continue;
      }
      if (wire.to.node.empty()) {
        if (!outputs.count(wire.to.terminal))
          fail(wire.to.place, "unknown network output '" + wire.to.terminal +
                                  "' (the network's outputs: " + names(outputs) + ")");
      } else {
        auto const& side = terminals_of(nodes, terminals, wire.to).inputs;
        if (!side.count(wire.to.terminal)) {
          std::set<std::string> listed;
          for (auto const& entry : side)
            listed.insert(entry.first);
          fail(wire.to.place, "unknown input '" + wire.to.terminal + "' of node '" + wire.to.node +
                                  "' (" + what_of(*nodes[wire.to.node]) +
                                  "; its inputs: " + names(listed) + ")");
        }
      }
      std::string const key = wire.to.text();
      auto const [previous, fresh] = fed.emplace(key, wire.to.place);
      if (!fresh) {
        std::ostringstream message;
        message << (wire.to.node.empty() ? "network output '" : "input '") << key
                << "' has a source already (line " << previous->second.line << ")";
        fail(wire.to.place, message.str());
      }
    }
  }

 private:
  static std::string names(std::set<std::string> const& set) {
    return joined(std::vector<std::string>(set.begin(), set.end()));
  }

  static std::string what_of(NodeText const& node) {
    return node.network ? "network " + node.network->definition : "kind " + node.kind;
  }

  static std::string unknown_node(std::string const& name,
                                  std::map<std::string, NodeText*> const& nodes) {
    std::vector<std::string> known;
    for (auto const& entry : nodes)
      known.push_back(entry.first);
    std::vector<std::string> const near = nearest_names(name, known, 3);
    return "unknown node '" + name + "' (" +
           (near.empty() ? std::string("the network has no nodes") : "nearest: " + joined(near)) +
           ")";
  }

  // Fails at the endpoint when its node is unknown. Once the name is found `at` cannot throw, as
  // the first pass of `check` stores terminals for every node it enters in `nodes`.
  KindTerminals const& terminals_of(std::map<std::string, NodeText*> const& nodes,
                                    std::map<std::string, KindTerminals> const& terminals,
                                    Endpoint const& point) {
    if (!nodes.count(point.node))
      fail(point.place, unknown_node(point.node, nodes));
    return terminals.at(point.node);
  }

  // Declared inputs carry no type, so each gets an empty default, and a setting of a nested
  // network takes the type its text reads as: `5` an int, `0.5` a double.
  static KindTerminals of_network(NetworkText const& network) {
    KindTerminals out;
    for (auto const& t : network.inputs)
      out.inputs.emplace(t.name, data());
    for (auto const& t : network.outputs)
      out.outputs.insert(t.name);
    return out;
  }

  // Makes one instance to read its terminals and defaults, and destroys it on return. The result
  // is cached by kind, so a hundred nodes of one kind need a single instance.
  KindTerminals of_kind(NodeText const& node) {
    auto const cached = kinds_.find(node.kind);
    if (cached != kinds_.end())
      return cached->second;
    std::unique_ptr<NodeDef> instance;
    try {
      instance.reset(registry_.make_node(node.kind));
    } catch (std::exception const& error) {
      fail(node.kind_place, error.what());
    }
    KindTerminals out;
    for (auto const& entry : instance->input_terminals())
      out.inputs.emplace(entry.first, entry.second.default_value());
    for (auto const& entry : instance->output_terminals())
      out.outputs.insert(entry.first);
    return kinds_.emplace(node.kind, std::move(out)).first->second;
  }

  // The dispatcher is made (and thrown away) to learn its kind exists and takes the priority and
  // CPUs given.
  void check_dispatcher(NodeText const& node) {
    // Reports a bad dispatcher at its place in the file while the file is being read, before a
    // network is built from it.
    try {
      std::unique_ptr<dispatch::BaseDispatcher> const made(registry_.make_dispatcher(
          node.dispatcher.kind, node.dispatcher.name.empty() ? node.name : node.dispatcher.name));
      if (node.dispatcher.priority != 0)
        made->set_priority(node.dispatcher.priority);
      if (!node.dispatcher.cpus.empty())
        made->set_cpu_affinity(node.dispatcher.cpus);
    } catch (std::exception const& error) {
      fail(node.dispatcher.place, error.what());
    }
  }

  // The value of each parameter of `network`: the one its node gives it, else one given from
  // outside (`--set`), else its default. A parameter named like a terminal is refused here, where
  // the terminals are known.
  std::map<std::string, Value> parameter_values(NetworkText& network,
                                                std::map<std::string, Value> const& given) {
    std::map<std::string, Value> values;
    for (ParameterText& parameter : network.parameters) {
      for (auto const* side : {&network.inputs, &network.outputs})
        for (TerminalText const& terminal : *side)
          if (terminal.name == parameter.name)
            fail(parameter.place, "parameter '" + parameter.name +
                                      "' collides with the terminal '" + terminal.name + "'");
      Value value{parameter.declared->default_value(), parameter.default_place};
      if (parameter.given) {
        value.origin = parameter.given_place;
        value.value = parameter_literal(*parameter.declared, *parameter.given, "", value.origin,
                                        "parameter '" + parameter.name + "'");
        parameter.value = value.value;
      }
      auto const from_node = given.find(parameter.name);
      if (from_node != given.end())
        value = from_node->second;
      values[parameter.name] = value;
    }
    return values;
  }

  // A literal for `parameter`, read against its default (or as `type` when one is written) and
  // checked against its rule; `what` names it in messages.
  static data parameter_literal(Parameter const& parameter, Scalar const& scalar,
                                std::string const& type, Place const& at, std::string const& what) {
    std::string error;
    data value;
    if (!type.empty()) {
      data typed;
      if (!detail::convert_typed_literal(scalar, type, typed, error))
        fail(at, "unknown type '" + type +
                     "' (expected: bool, int, long, unsigned long, float, double, text)");
      if (!typed.is_empty())
        value = convert_parameter_value(typed, parameter.type(), error);
    } else {
      value = detail::convert_literal(scalar, parameter.default_value(), error);
    }
    if (value.is_empty())
      fail(at, error + " (" + what + ")");
    std::string const problem = parameter.rule().problem(value);
    if (!problem.empty())
      fail(at, problem + " (" + what + ")");
    return value;
  }

  static ParameterText const* find_parameter(NetworkText const& network, std::string const& name) {
    for (ParameterText const& parameter : network.parameters)
      if (parameter.name == name)
        return &parameter;
    return nullptr;
  }

  static std::string parameter_names(NetworkText const& network) {
    std::vector<std::string> names;
    for (ParameterText const& parameter : network.parameters)
      names.push_back(parameter.name);
    return joined(names);
  }

  // The value a `{parameter: NAME}` setting of a node of `network` takes.
  static Value const& bound_value(NetworkText const& network,
                                  std::map<std::string, Value> const& values,
                                  SettingText const& setting) {
    auto const found = values.find(setting.parameter);
    if (found != values.end())
      return found->second;
    std::vector<std::string> known;
    for (ParameterText const& parameter : network.parameters)
      known.push_back(parameter.name);
    std::vector<std::string> const near = nearest_names(setting.parameter, known, 3);
    fail(setting.place, "unknown parameter '" + setting.parameter + "' (" +
                            (near.empty() ? std::string("the network has no parameters")
                                          : "nearest: " + joined(near)) +
                            ")");
  }

  // A setting of a nested network's node, which gives a parameter of that network its value.
  static Value nested_setting(NetworkText const& network,
                              std::map<std::string, Value> const& values, NodeText& node,
                              SettingText& setting) {
    ParameterText const* const inner = find_parameter(*node.network, setting.terminal);
    for (TerminalText const& input : node.network->inputs)
      if (inner == nullptr && input.name == setting.terminal)
        fail(setting.place, "'" + setting.terminal + "' is an input of the nested network '" +
                                node.name + "', which takes no setting: wire it (its parameters: " +
                                parameter_names(*node.network) + ")");
    if (inner == nullptr)
      fail(setting.place, "unknown parameter '" + setting.terminal + "' of node '" + node.name +
                              "' (" + what_of(node) +
                              "; its parameters: " + parameter_names(*node.network) + ")");
    std::string const what = "parameter '" + setting.terminal + "' of node '" + node.name + "'";
    if (setting.parameter.empty()) {
      setting.value =
          parameter_literal(*inner->declared, setting.scalar, setting.type, setting.place, what);
      return Value{setting.value, setting.place};
    }
    Value const& outer = bound_value(network, values, setting);
    std::string error;
    data const value = convert_parameter_value(outer.value, inner->declared->type(), error);
    if (value.is_empty())
      fail(setting.place,
           "parameter '" + setting.parameter + "' cannot set " + what + ": " + error);
    std::string const problem = inner->declared->rule().problem(value);
    if (!problem.empty())
      fail(outer.origin,
           problem + " (parameter '" + setting.parameter + "', which sets " + what + ")");
    return Value{value, outer.origin};
  }

  // A `{parameter: NAME}` setting of a node of a kind: the parameter's value must suit the input
  // as a literal would.
  void bound_setting(NetworkText const& network, std::map<std::string, Value> const& values,
                     NodeText const& node, KindTerminals const& terminals,
                     SettingText const& setting) {
    auto const input = known_input(node, terminals, setting);
    Value const& bound = bound_value(network, values, setting);
    std::string const what = "input " + setting.terminal + " of node '" + node.name + "'";
    std::string error;
    data const value = convert_setting_value(bound.value, input->second, error);
    if (value.is_empty())
      fail(setting.place,
           "parameter '" + setting.parameter + "' cannot set " + what + ": " + error);
    std::string const problem = registry_.input_rule(node.kind, setting.terminal).problem(value);
    if (!problem.empty())
      fail(bound.origin,
           problem + " (parameter '" + setting.parameter + "', which sets " + what + ")");
  }

  static std::map<std::string, data>::const_iterator known_input(NodeText const& node,
                                                                 KindTerminals const& terminals,
                                                                 SettingText const& setting) {
    auto const found = terminals.inputs.find(setting.terminal);
    if (found == terminals.inputs.end()) {
      std::set<std::string> listed;
      for (auto const& entry : terminals.inputs)
        listed.insert(entry.first);
      fail(setting.place, "unknown input '" + setting.terminal + "' of node '" + node.name + "' (" +
                              what_of(node) + "; its inputs: " + names(listed) + ")");
    }
    return found;
  }

  void convert(NodeText const& node, KindTerminals const& terminals, SettingText& setting) {
    auto const found = known_input(node, terminals, setting);
    std::string error;
    if (!setting.type.empty()) {
      if (!detail::convert_typed_literal(setting.scalar, setting.type, setting.value, error))
        fail(setting.place, "unknown type '" + setting.type +
                                "' (expected: bool, int, long, unsigned long, float, double, "
                                "text)");
    } else {
      setting.value = detail::convert_literal(setting.scalar, found->second, error);
    }
    if (setting.value.is_empty())
      fail(setting.place,
           error + " (setting " + setting.terminal + " of node '" + node.name + "')");
    // The kind's rule, from the registry of this load.
    std::string const problem =
        registry_.input_rule(node.kind, setting.terminal).problem(setting.value);
    if (!problem.empty())
      fail(setting.place,
           problem + " (setting " + setting.terminal + " of node '" + node.name + "')");
  }

  Registry& registry_;
  std::map<std::string, KindTerminals> kinds_;
};

// Applies a setting from outside the file to the node it names.
void apply_setting(NetworkText& root, Setting const& setting) {
  Place const at{"--set " + setting.target + "=" + setting.value, 0, 0};
  auto const dot = setting.target.rfind('.');
  if (dot == std::string::npos && !setting.target.empty()) {
    // A name alone: a parameter of the file's own network.
    for (ParameterText& parameter : root.parameters) {
      if (parameter.name == setting.target) {
        parameter.given = Scalar{setting.value, false};
        parameter.given_place = at;
        return;
      }
    }
    std::vector<std::string> known;
    for (ParameterText const& parameter : root.parameters)
      known.push_back(parameter.name);
    std::vector<std::string> const near = nearest_names(setting.target, known, 3);
    fail(at, "no parameter '" + setting.target + "' in network '" +
                 (root.name.empty() ? root.definition : root.name) + "' (" +
                 (near.empty() ? std::string("it has no parameters") : "nearest: " + joined(near)) +
                 "; a setting of a node reads node.TERMINAL)");
  }
  if (dot == std::string::npos || dot == 0 || dot + 1 == setting.target.size())
    fail(at, "a setting names node.TERMINAL");
  std::string const path = setting.target.substr(0, dot);
  std::string const terminal = setting.target.substr(dot + 1);
  NetworkText* network = &root;
  NodeText* node = nullptr;
  std::size_t begin = 0;
  while (true) {
    std::size_t const slash = path.find('/', begin);
    std::string const name = path.substr(begin, slash == std::string::npos ? slash : slash - begin);
    node = nullptr;
    for (NodeText& candidate : network->nodes)
      if (candidate.name == name)
        node = &candidate;
    if (node == nullptr) {
      std::vector<std::string> known;
      for (NodeText const& candidate : network->nodes)
        known.push_back(candidate.name);
      fail(at, "no node '" + name + "' in network '" +
                   (network->name.empty() ? network->definition : network->name) +
                   "' (nearest: " + joined(nearest_names(name, known, 3)) + ")");
    }
    if (slash == std::string::npos)
      break;
    if (!node->network)
      fail(at, "node '" + name + "' is no network");
    // A network read from a file may be shared by several nodes; this one gets its own copy.
    node->network = std::make_shared<NetworkText>(*node->network);
    network = node->network.get();
    begin = slash + 1;
  }
  for (Wire const& wire : network->wiring)
    if (!wire.loop && wire.to.node == node->name && wire.to.terminal == terminal)
      fail(at, "input '" + path + "." + terminal + "' is wired from " + wire.from.text() +
                   " (line " + std::to_string(wire.to.place.line) +
                   "); a setting only replaces a setting");
  for (SettingText& existing : node->settings) {
    if (existing.terminal == terminal) {
      // As at run time: what follows a parameter is set through the parameter.
      if (!existing.parameter.empty())
        fail(at, "'" + setting.target + "' follows the parameter '" + existing.parameter +
                     "' (line " + std::to_string(existing.place.line) + "); set the parameter");
      existing.scalar = Scalar{setting.value, false};
      existing.type.clear();
      existing.place = at;
      return;
    }
  }
  SettingText added;
  added.terminal = terminal;
  added.scalar = Scalar{setting.value, false};
  added.place = at;
  node->settings.push_back(std::move(added));
}

// Builds the network a description holds: what a C++ build hook written for it would do, step
// for step, in the file's order.
class FileNetworkDef : public NetworkDef {
 public:
  // The base class is initialised before the members, so `text->definition` is read before `text`
  // is moved from. The body has to use `text_` for the same reason.
  explicit FileNetworkDef(std::shared_ptr<NetworkText const> text)
      : NetworkDef(text->definition), text_(std::move(text)) {
    for (TerminalText const& t : text_->inputs)
      *this << Terminal::in(t.name, t.description);
    for (TerminalText const& t : text_->outputs)
      *this >> Terminal::out(t.name, t.description);
  }

  void build(Network& net, DataSourceMap& inputs, DataSinkMap& outputs) override {
    Registry& registry = *text_->registry;
    // The parameters first: the nodes' settings are bound to them as the nodes are made.
    for (ParameterText const& parameter : text_->parameters) {
      guarded(parameter.place, parameter.name, [&] {
        net.add_parameter(*parameter.declared);
        if (parameter.given)
          net.set_parameter(parameter.name, parameter.value);
      });
    }
    std::map<std::string, BaseNode*> made;
    for (NodeText const& node : text_->nodes) {
      BaseNode* created = nullptr;
      Network* nested = nullptr;
      guarded(node.place, node.name, [&] {
        if (node.network) {
          nested = net.create_network(new FileNetworkDef(node.network), nullptr, node.name);
          created = nested;
        } else {
          std::unique_ptr<NodeDef> def(registry.make_node(node.kind));
          std::vector<std::string> inputs_of_kind;
          for (auto const& entry : def->input_terminals())
            inputs_of_kind.push_back(entry.first);
          std::unique_ptr<dispatch::BaseDispatcher> dispatcher(
              registry.make_dispatcher(node.dispatcher.kind, node.dispatcher.name));
          if (node.dispatcher.priority != 0)
            dispatcher->set_priority(node.dispatcher.priority);
          if (!node.dispatcher.cpus.empty())
            dispatcher->set_cpu_affinity(node.dispatcher.cpus);
          Node* const runtime = net.create_node(def.release(), dispatcher.release(), node.name);
          // Sets during a run are checked against the rules of the registry the file was read
          // with, which need not be the global one: every input gets its rule (an empty one
          // where this registry gives none).
          for (std::string const& input : inputs_of_kind)
            runtime->set_input_rule(input, registry.input_rule(node.kind, input));
          created = runtime;
        }
      });
      made[node.name] = created;
      for (SettingText const& setting : node.settings) {
        guarded(setting.place, node.name, [&] {
          if (!setting.parameter.empty())
            net.bind_parameter(setting.parameter, *created, setting.terminal);
          else if (nested != nullptr)
            nested->set_parameter(setting.terminal, setting.value);
          else
            created->add_input(Input(setting.terminal, setting.value));
          note_origin(created, setting.terminal, setting.place);
        });
      }
    }
    for (Wire const& wire : text_->wiring) {
      guarded(wire.to.place, wire.to.node.empty() ? wire.to.terminal : wire.to.node, [&] {
        DataSource& source = wire.from.node.empty()
                                 ? inputs[wire.from.terminal]
                                 : (*made.at(wire.from.node))[wire.from.terminal];
        if (wire.loop)
          made.at(wire.to.node)->loop_condition(LoopCondition(source));
        else if (wire.to.node.empty())
          outputs[wire.to.terminal] << source;
        else {
          made.at(wire.to.node)->add_input(Input(wire.to.terminal, source));
          note_origin(made.at(wire.to.node), wire.to.terminal, wire.to.place);
        }
      });
    }
  }

 private:
  // Runs one step of the build; an error of the library becomes a FileError at the step's place.
  template <typename Step>
  static void guarded(Place const& place, std::string const& node, Step&& step) {
    // A `FileError` is tried first and passes unchanged: one from a nested network already has the
    // more exact place and must not be wrapped in that of the outer node.
    try {
      step();
    } catch (FileError const&) {
      throw;
    } catch (std::exception const& error) {
      fail(place, "node '" + node + "': " + error.what());
    }
  }

  // Tells a node where its input's setting or wiring line stands ("--set PATH=VALUE" for a
  // setting from outside), for the report of a value that fails to convert there; a nested
  // network's inputs are its inner nodes' business.
  static void note_origin(BaseNode* node, std::string const& input, Place const& place) {
    if (auto* const runtime = dynamic_cast<Node*>(node))
      runtime->set_input_origin(input, place_text(place.file, place.line, place.column));
  }

  // Shared with the `NetworkFile`, so the definition stays usable after the `NetworkFile` is gone.
  std::shared_ptr<NetworkText const> text_;
};

// `dir/net.yaml` gives `net`; a file name without a stem, such as an empty one, gives `network`.
std::string stem_of(std::string const& file) {
  std::string const stem = fs::path(file).stem().string();
  return stem.empty() ? std::string("network") : stem;
}

// The steps after reading, in an order that matters: settings from outside are applied first, so
// that the check converts them like those of the file. Of two settings for one terminal the later
// wins, as `apply_setting` replaces the earlier one.
NetworkFile finish_reading(std::shared_ptr<NetworkText> root, LoadOptions const& options,
                           Registry& registry) {
  for (Setting const& setting : options.settings)
    apply_setting(*root, setting);
  Checker(registry).check(*root);
  if (root->name.empty())
    root->name = stem_of(root->place.file);
  return NetworkFile(std::move(root));
}

}  // namespace

// `place_text` reads `file` while the base class is initialised, which comes before `file` is
// moved into `file_`. `message_` keeps the bare message, without the place that `what()` starts
// with.
FileError::FileError(std::string file, int line, int column, std::string const& message)
    : RuntimeError(place_text(file, line, column) + ": " + message),
      file_(std::move(file)),
      line_(line),
      column_(column),
      message_(message) {}

FileError::~FileError() = default;

Setting parse_setting(std::string const& text) {
  auto const equals = text.find('=');
  // "NAME=value" without a dot sets a parameter of the file's own network.
  auto const dot = equals == std::string::npos ? std::string::npos : text.rfind('.', equals);
  if (equals == std::string::npos || equals == 0 ||
      (dot != std::string::npos && (dot == 0 || dot + 1 >= equals)))
    throw RuntimeError("a setting reads node.TERMINAL=value, not '" + text + "'");
  return Setting{text.substr(0, equals), text.substr(equals + 1)};
}

NetworkFile::NetworkFile(std::shared_ptr<detail::NetworkText const> root)
    : root_(std::move(root)) {}

// Without a registry in the options the global one is used. The empty `Place{}` tells `read_file`
// that no other file refers to this one.
NetworkFile NetworkFile::read(std::string const& path, LoadOptions const& options) {
  Registry& registry = options.registry != nullptr ? *options.registry : Registry::global();
  Reader reader(options, registry);
  return finish_reading(reader.read_file(path, path, Place{}), options, registry);
}

// Like `read` for a text in memory. `name` stands for the file in messages and, by its stem, names
// the network if the text does not; `directory` is where the network files it names are looked up.
NetworkFile NetworkFile::parse(std::string const& text, std::string const& name,
                               LoadOptions const& options, std::string const& directory) {
  Registry& registry = options.registry != nullptr ? *options.registry : Registry::global();
  Reader reader(options, registry);
  return finish_reading(reader.read_text(text, name, directory), options, registry);
}

// Uses the name from the file, or the file's stem that `finish_reading` put in its place.
std::unique_ptr<Network> NetworkFile::build() const {
  return build(root_->name);
}

// Each call makes a new definition over the same description, so one `NetworkFile` can build
// several networks.
std::unique_ptr<Network> NetworkFile::build(std::string const& name) const {
  return std::make_unique<Network>(make_definition(), name);
}

// Returns a new object that the caller has to take over; `build` passes it straight to the
// `Network`.
NetworkDef* NetworkFile::make_definition() const {
  return new FileNetworkDef(root_);
}

std::string const& NetworkFile::name() const {
  return root_->name;
}
std::string const& NetworkFile::file() const {
  return root_->place.file;
}

std::unique_ptr<Network> load_network(std::string const& path, LoadOptions const& options) {
  return NetworkFile::read(path, options).build();
}

// Walks a path such as `outer/inner` one level per turn, as `apply_setting` does on the
// description, but over the nodes of a built network. It throws when a name is missing, and so
// returns a reference and not a pointer.
BaseNode& find_node(Network& network, std::string const& path) {
  Network* current = &network;
  std::size_t begin = 0;
  while (true) {
    std::size_t const slash = path.find('/', begin);
    std::string const name = path.substr(begin, slash == std::string::npos ? slash : slash - begin);
    BaseNode* found = nullptr;
    for (auto const& node : current->nodes())
      if (node->name() == name)
        found = node.get();
    if (found == nullptr)
      throw RuntimeError("network '" + network.name() + "' has no node '" + path + "'");
    if (slash == std::string::npos)
      return *found;
    // Reached when more of the path follows, so the node found has to be a network itself. A plain
    // node in the middle of a path is reported like a missing one, with the whole path.
    current = dynamic_cast<Network*>(found);
    if (current == nullptr)
      throw RuntimeError("network '" + network.name() + "' has no node '" + path + "'");
    begin = slash + 1;
  }
}

NodeDef* node_definition(BaseNode& node) {
  return node.get_nodedef();
}

void throw_not_a_bridge(std::string const& path, NodeDef const* def, std::type_info const& wanted) {
  throw RuntimeError("node '" + path + "' is a " + (def != nullptr ? def->name() : "network") +
                     ", not a " + readable_typename(wanted));
}

}  // namespace zelk::files

// `NetworkFile`: a network described in a YAML file (docs/network-files.md), read, checked against
// the registry of kinds, and built into a `Network` exactly as a `NetworkDef`'s build hook would.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <zelk/error.h>
#include <zelk/files/export.h>

namespace zelk {

class BaseNode;
class Network;
class NetworkDef;
class NodeDef;
class Registry;

namespace files {

namespace detail {
struct NetworkText;
}  // namespace detail

// A fault in a network file, at a place in it: "FILE:LINE:COLUMN: MESSAGE", lines and columns
// counted from 1. A fault with no place in a file (a `--set` that names no node) has line 0 and
// reads "FILE: MESSAGE".
class ZELK_FILES_API FileError : public RuntimeError {
 public:
  FileError(std::string file, int line, int column, std::string const& message);
  ~FileError() override;

  std::string const& file() const { return file_; }
  int line() const { return line_; }
  int column() const { return column_; }
  // The text without the place.
  std::string const& message() const { return message_; }

 private:
  std::string file_;
  int line_;
  int column_;
  std::string message_;
};

// One setting given from outside the file: "node.TERMINAL" (a node of a nested network as
// "outer/inner.TERMINAL"), a parameter of a nested network's node ("low.threshold",
// "outer/low.threshold") or, without a dot, a parameter of the file's own network ("threshold"),
// and the value's text, read as a literal of the file would be. A setting that follows a
// parameter (`{parameter: NAME}`) is not replaced: the parameter is set instead.
struct ZELK_FILES_API Setting {
  std::string target;
  std::string value;
};

// "node.TERMINAL=value" or "PARAMETER=value", as a command line writes a setting; RuntimeError
// "a setting reads node.TERMINAL=value, not 'TEXT'" when there is no '=', nothing before it, or a
// '.' before it that has no node or no terminal beside it.
ZELK_FILES_API Setting parse_setting(std::string const& text);

struct ZELK_FILES_API LoadOptions {
  // The kinds the file may use; null: `Registry::global()`.
  Registry* registry = nullptr;
  // Settings that replace (or add to) the file's own, applied in order.
  std::vector<Setting> settings;
  // The directories (colon-separated) in which the plugins a file names are looked for; a file
  // never names a path, only a plugin's name. Empty: no plugin can be loaded for a file.
  std::string plugin_path;

  // Bounds on one load (a file and every file it refers to), so that a hostile file fails with a
  // FileError naming the bound instead of exhausting the stack, the memory or the time of the
  // process. The defaults are far beyond any real network.
  //
  // Files nested in files, the file read counting as the first.
  int max_file_depth = 32;
  // Collections nested in collections within one file (block levels and flow brackets). The
  // YAML parser itself refuses more than about 500 levels, whatever this says.
  int max_yaml_depth = 100;
  // The entries of all files of the load together: nodes, keys, values and list items, an alias
  // counted each time it is used and a file each time it is named.
  std::size_t max_entries = 500000;
  // The nodes of all files of the load together, nested networks counted with the nodes they
  // hold; each node of a kind becomes a thread of its own when the network is built.
  std::size_t max_nodes = 10000;
  // The bytes of one file (or of the text given to `parse`), checked before it is parsed.
  std::size_t max_file_bytes = std::size_t{4} << 20;
  // The bytes of all files of the load together, as they are taken: each file's size each time
  // it is named and read, and each scalar's text each time the loader takes it (an alias each
  // time it is used), so that a short file cannot stand for more text than this.
  std::size_t max_load_bytes = std::size_t{64} << 20;
};

// A network file, read and checked: every kind is registered, every terminal exists, every input
// has one source at most, every literal converts to the type its terminal (or parameter) takes
// and keeps the rule the registry gives the kind's input (or the parameter's range), and every
// `{parameter: NAME}` names a parameter whose value suits what it sets. The built network
// declares the file's parameters (`Network::parameters` lists them with their units, ranges and
// descriptions) and gives every node of a kind the input rules of the load's registry. Reading runs
// no code but the constructors of registered kinds (to learn their terminals) and the
// registration of plugins the file names on the options' plugin path.
//
// A `NetworkFile` is a value: copies share the checked description, which never changes, so
// copies may build networks from several threads.
class ZELK_FILES_API NetworkFile {
 public:
  // Reads and checks `path` and the files it refers to (relative to its own directory). Every
  // fault throws `FileError` naming the file, line and column.
  static NetworkFile read(std::string const& path, LoadOptions const& options = {});
  // The same for a text in memory; `name` stands for the file in messages, and files it refers
  // to are looked for relative to `directory` (the working directory when empty).
  static NetworkFile parse(std::string const& text, std::string const& name,
                           LoadOptions const& options = {}, std::string const& directory = "");

  // The network: a `Network` named as the file says (`name:`), or after the file without its
  // extension. Nothing of it is left when building fails (the error passes on, as a FileError
  // naming the place of the node concerned).
  std::unique_ptr<Network> build() const;
  std::unique_ptr<Network> build(std::string const& name) const;
  // A fresh definition that builds the file's network, for a C++ network that nests it or for a
  // `Network` the host constructs itself; the caller owns it.
  NetworkDef* make_definition() const;

  // The network's name and the file it was read from (the name given to `parse`).
  std::string const& name() const;
  std::string const& file() const;

  // For `read` and `parse`: a file around a checked description.
  explicit NetworkFile(std::shared_ptr<detail::NetworkText const> root);

 private:
  std::shared_ptr<detail::NetworkText const> root_;
};

// Reads `path` and builds its network: `NetworkFile::read(path, options).build()`.
ZELK_FILES_API std::unique_ptr<Network> load_network(std::string const& path,
                                                     LoadOptions const& options = {});

// The node at `path` in `network` ("audio", or "features/framer" inside nested networks);
// RuntimeError "network 'N' has no node 'PATH'" when there is none.
ZELK_FILES_API BaseNode& find_node(Network& network, std::string const& path);

// For `bridge`: the definition of a node, and the error of a node of the wrong kind.
ZELK_FILES_API NodeDef* node_definition(BaseNode& node);
[[noreturn]] ZELK_FILES_API void throw_not_a_bridge(std::string const& path, NodeDef const* def,
                                                    std::type_info const& wanted);

// A host bridge of a network built from a file: the definition of the node at `path`, which must
// be a `Def` (a `node::PublishData` to push into, a `node::CollectData` to take from, a host's
// `SubscribeData`); RuntimeError "node 'PATH' is a KIND, not a TYPE" when it is not.
template <typename Def>
Def& bridge(Network& network, std::string const& path) {
  NodeDef* const def = node_definition(find_node(network, path));
  if (auto* const found = dynamic_cast<Def*>(def))
    return *found;
  throw_not_a_bridge(path, def, typeid(Def));
}

}  // namespace files
}  // namespace zelk

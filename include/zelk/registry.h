// `Registry`: node and dispatcher kinds by name, for programs that build networks they were not
// compiled with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <zelk/export.h>
#include <zelk/parameters.h>
#include <zelk/terminal.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {

class NodeDef;
namespace dispatch {
class BaseDispatcher;
}

// A registered kind: its name, its one-line description and where it came from: "builtin" for
// the kinds `register_builtin_kinds` adds, the path of the plugin for the kinds of a plugin
// (as given to `load_plugin`), and empty for the kinds a host or a companion library adds.
struct ZELK_API KindSummary {
  std::string name;
  std::string description;
  std::string origin;
};

// One terminal of a kind, as a fresh instance of the kind declares it.
struct ZELK_API TerminalInfo {
  std::string name;
  Terminal::Direction direction = Terminal::In;
  bool has_default = false;
  // The default's text form (as `Print` writes it, but "true" or "false" for a `bool`) and the
  // readable name of its type: "text" for
  // `std::string`, otherwise the C++ name ("int", "long", "float", "double", "bool", ...). Both
  // are empty without a default.
  std::string default_text;
  std::string default_type;
  bool synchronous = true;
  std::string description;
  // What the kind allows on this input (see `Registry::set_input_rule`); empty for outputs.
  ValueRule rule;
};

// A kind with its terminals: the inputs, then the outputs, each side in name order with the
// numbers in names read as numbers ("INPUT2" before "INPUT10").
// Definitions keep their terminals by name only, so the order they were declared in is not known.
struct ZELK_API KindInfo {
  std::string name;
  std::string description;
  std::vector<TerminalInfo> terminals;
  // As `KindSummary::origin`.
  std::string origin;
};

class Registry;

// Adds the builtin node kinds and the dispatcher kinds to `registry` (the global registry has
// them already), with the origin "builtin". All or none: when one of their names is registered
// already, nothing is added and it fails as any repeated registration does.
ZELK_API void register_builtin_kinds(Registry& registry);

// Maps the names of node kinds to factories of fresh definitions, and the names of dispatcher
// kinds ("OneShot", "Repeat", ...) to factories of dispatchers. `global()` is the registry every
// tool and host shares: the builtin kinds are in it from its first use on; a companion library
// adds its kinds with its own `register_kinds(Registry&)` (zelk-audio:
// `zelk::audio::register_kinds`), a host with `add_node_kind` or `ZELK_REGISTER_NODE`.
//
// Plugins bring kinds in without a rebuild of the program: a shared object whose registration
// function is written with `ZELK_PLUGIN` is loaded with `load_plugin` (or every plugin of a
// search path with `load_plugins_on_path`), and its kinds join the registry all together or not
// at all. A loaded plugin is never unloaded: its factories and the code of the definitions they
// make live in it, so it stays open for the life of the process, whatever becomes of the
// registry.
//
// Threads: every member is safe from any number of threads at once. Factories are called after
// the registry's lock is released, so a factory may use the registry itself. Loads run one at a
// time per registry; the code of a plugin (its static initialisers and its registration) runs
// without the registry's lock, on a private registry, but it must not load plugins into the
// registry that is loading it.
class ZELK_API Registry {
 public:
  using NodeFactory = std::function<NodeDef*()>;
  using DispatcherFactory = std::function<dispatch::BaseDispatcher*(std::string const& name)>;

  // An empty registry (for tests and for tools that want a private set of kinds).
  Registry();
  Registry(Registry const&) = delete;
  Registry& operator=(Registry const&) = delete;
  ~Registry();

  // The shared registry, with the builtin node kinds (all but the abstract `SubscribeData`) and
  // the six dispatcher kinds registered on first use.
  static Registry& global();

  // Adds a node kind whose factory makes a fresh definition the caller owns; a name registered
  // already fails with RuntimeError "node kind 'X' is registered twice".
  void add_node_kind(std::string const& name, std::string const& description, NodeFactory make);
  // As `add_node_kind`, but a name registered already is left as it is: false then. For
  // registration functions that may run more than once.
  bool try_add_node_kind(std::string const& name, std::string const& description, NodeFactory make);
  // The same for a default-constructible definition `T`, under the name a `T` gives itself.
  template <typename T>
  void add_node_kind(std::string const& description) {
    std::string const name = T().name();
    add_node_kind(name, description, [] { return static_cast<NodeDef*>(new T); });
  }
  // The same as `try_add_node_kind`, for a default-constructible `T` under the name a `T` gives
  // itself.
  template <typename T>
  bool try_add_node_kind(std::string const& description) {
    std::string const name = T().name();
    return try_add_node_kind(name, description, [] { return static_cast<NodeDef*>(new T); });
  }
  // Adds a dispatcher kind; a name registered already fails with RuntimeError "dispatcher kind
  // 'X' is registered twice".
  void add_dispatcher_kind(std::string const& name, std::string const& description,
                           DispatcherFactory make);

  bool has_node_kind(std::string const& kind) const;
  bool has_dispatcher_kind(std::string const& kind) const;

  // A fresh definition of `kind` (the caller owns it). An unknown kind fails with RuntimeError
  // "unknown node kind 'X' (nearest: A, B, C)": up to three registered names, nearest first by
  // edit distance (ignoring case), ties by name; "(none is registered)" in an empty registry.
  NodeDef* make_node(std::string const& kind) const;
  // A fresh dispatcher of `kind` named `name` (the caller owns it); an unknown kind fails as
  // `make_node` does, with "unknown dispatcher kind 'X' (nearest: ...)".
  dispatch::BaseDispatcher* make_dispatcher(std::string const& kind, std::string const& name) const;

  // The registered kinds in name order.
  std::vector<KindSummary> node_kinds() const;
  std::vector<KindSummary> dispatcher_kinds() const;
  // `kind` with its terminals, read from a temporary instance; an unknown kind fails as
  // `make_node` does.
  KindInfo describe(std::string const& kind) const;

  // Gives `kind`'s input `input` a rule: the range or the choices a literal of it must keep, its
  // unit and one line of help, apart from the terminal's own description. Network files and
  // `--set` are checked against it at load, `Network::set_setting` during a run, and `describe`
  // and `zelk-inspect` show it. A later rule for the same input replaces the earlier one. An
  // unknown kind fails as `make_node` does; a name that is no input of the kind fails with
  // RuntimeError "node kind 'K' has no input 'X' (its inputs: A, B)" ("(it has no inputs)" for a
  // kind without any).
  void set_input_rule(std::string const& kind, std::string const& input, ValueRule rule);
  // The rule of `kind`'s input `input`; an empty rule when it has none (or there is no such kind).
  ValueRule input_rule(std::string const& kind, std::string const& input) const;
  // The rules by input of the registered kind that `def` is a definition of: the kind of `def`'s
  // name, when a fresh definition of it has the same dynamic type as `def`. Empty otherwise, so a
  // host's own definition that takes a builtin's name gets no rules meant for another type.
  std::map<std::string, ValueRule> input_rules_for(NodeDef const& def) const;

  // Loads the plugin at `path` (a shared object with a `ZELK_PLUGIN` entry point) and adds its
  // kinds, with `path` as their origin: true when it is loaded now, false when this registry
  // has loaded that file already (the same file by its canonical path, or the same library to
  // the dynamic loader), which adds nothing. Its registration runs on a private registry first,
  // and so do the `ZELK_REGISTER_NODE` registrations of its static initialisers (and of the
  // libraries the loader opens with it for the first time); its kinds are then added all or none,
  // so a plugin one of whose names is registered here already, or that fails in any other way,
  // adds nothing, is unloaded again, and fails. The static initialisers run only when the loader
  // opens the file for the first time in the process: a plugin loaded by a second registry brings
  // it only the kinds of its `ZELK_PLUGIN` body. Failures are RuntimeErrors:
  //   "plugin 'PATH' cannot be loaded: <the dynamic loader's message>"
  //   "plugin 'PATH' has no registration entry point (ZELK_PLUGIN)"
  //   "plugin 'PATH' is built for plugin interface N; this library loads interface 1"
  //   "plugin 'PATH': node kind 'X' is registered twice" (or "dispatcher kind 'X' ...")
  //   "plugin 'PATH': <what the plugin's registration threw>" (or the first failure of a
  //   `ZELK_REGISTER_NODE` in it)
  bool load_plugin(std::string const& path);
  // Loads every regular file whose name ends in ".so" in each of the colon-separated
  // `directories` (as `PATH` lists them: empty entries and missing directories are skipped),
  // directories in list order and files in name order within each, and returns the paths
  // loaded now. The first failure throws; the plugins loaded before it stay loaded.
  std::vector<std::string> load_plugins_on_path(std::string const& directories);
  // The path of "NAME.so", else "libNAME.so", in the first of the colon-separated `directories`
  // that holds one; empty when none does. Only a plain name is looked up: files may name the
  // plugins they need, and a path read from a file must never decide which code runs, so a
  // `name` holding a '/' fails with RuntimeError "plugin name 'NAME' must not hold a '/': name a
  // plugin, not a path".
  static std::string find_plugin(std::string const& name, std::string const& directories);
  // The path of the plugin this thread is opening (as given to `load_plugin`), while the dynamic
  // loader runs the plugin's static initialisers; null otherwise. Valid until that load returns.
  //
  // An exception that escapes a static initialiser of a plugin (other than the registration of
  // `ZELK_REGISTER_NODE`, which fails the load) cannot be caught across the loader: the process
  // ends in std::terminate. While a load is inside the loader, the library's terminate handler
  // writes one line to the standard error first,
  //   "zelk: plugin 'PATH' cannot be loaded: a static initialiser threw: <what()>; the process
  //   cannot go on"
  // ("threw something that is not a std::exception" for other exceptions), then calls the
  // terminate handler that was set before the load (the default one aborts). A host's own
  // handler, set before the load, may call this to learn that the end comes from a plugin's load
  // and end in its own way: zelk-launch exits with status 3, as for any plugin that fails to load.
  static char const* plugin_being_loaded() noexcept;
  // The paths of the plugins this registry has loaded, in load order.
  std::vector<std::string> plugins() const;
  // The search path of plugins the environment names: `ZELK_PLUGIN_PATH`, or "" when unset.
  static std::string plugin_path_from_environment();

 private:
  friend void register_builtin_kinds(Registry& registry);

  struct NodeEntry {
    std::string description;
    NodeFactory make;
    std::string origin;
    // See `set_input_rule`; `type` is the dynamic type of the kind's definitions, learnt when
    // the first rule is given, so that `input_rules_for` tells a namesake apart.
    std::map<std::string, ValueRule> rules;
    std::optional<std::type_index> type;
  };
  struct DispatcherEntry {
    std::string description;
    DispatcherFactory make;
    std::string origin;
  };
  struct Plugin {
    std::string path;
    std::string canonical_path;
    void* handle;
  };

  // Moves every kind of `staging` into this registry with `origin`, all or none: a name
  // registered here already fails with "node kind 'X' is registered twice" (or the dispatcher
  // form) and leaves both registries as they were. With `plugin`, the plugin is recorded as
  // loaded in the same step.
  void adopt(Registry& staging, std::string const& origin, Plugin const* plugin)
      ZELK_EXCLUDES(mutex_);
  bool has_plugin(std::string const& canonical_path, void const* handle) const
      ZELK_EXCLUDES(mutex_);

  // Guards no data of its own: serialises loads, so that the checks of a load and its additions
  // see no other load between them. Held across the plugin's own code; lock order: load_mutex_,
  // then mutex_.
  Mutex load_mutex_ ZELK_ACQUIRED_BEFORE(mutex_);
  // Guards both maps and the plugin list. Held only to read or change them: never while a
  // factory or the code of a plugin runs.
  mutable Mutex mutex_;
  std::map<std::string, NodeEntry> nodes_ ZELK_GUARDED_BY(mutex_);
  std::map<std::string, DispatcherEntry> dispatchers_ ZELK_GUARDED_BY(mutex_);
  std::vector<Plugin> plugins_ ZELK_GUARDED_BY(mutex_);
};

// The version of the interface between this library and its plugins: what a plugin's
// `zelk_plugin_abi_version` returns. It changes when a plugin built against an older library
// could no longer work with this one.
#define ZELK_PLUGIN_ABI 1

// Up to `count` of `candidates` nearest to `name`, nearest first: by edit distance ignoring case,
// ties by name. What the messages about unknown names suggest. Only the first 128 characters of
// each name are compared, so that the cost stays bounded whatever the names' lengths (whole
// names cost the product of their lengths).
ZELK_API std::vector<std::string> nearest_names(std::string const& name,
                                                std::vector<std::string> const& candidates,
                                                std::size_t count);

namespace detail {
// Runs a plugin's registration `body` on `registry` and keeps every exception inside the plugin:
// 0 when it returned, 1 when it threw, with the exception's message copied into `error` (cut
// to `error_size` - 1 bytes and always NUL-terminated). What `ZELK_PLUGIN` calls.
inline int run_plugin_registration(void (*body)(Registry&), Registry* registry, char* error,
                                   std::size_t error_size) noexcept {
  auto const report = [&](char const* message) {
    if (error == nullptr || error_size == 0)
      return;
    std::size_t const length = std::min(std::strlen(message), error_size - 1);
    std::memcpy(error, message, length);
    error[length] = '\0';
  };
  try {
    body(*registry);
    return 0;
  } catch (std::exception const& thrown) {
    report(thrown.what());
  } catch (...) {
    report("the registration threw something that is not a std::exception");
  }
  return 1;
}

// Adds a kind from a static initialiser (what `ZELK_REGISTER_NODE` calls): `add(registry,
// description)` on the global registry, or, while this thread loads a plugin, on that load's
// private registry, so that the kinds join the loading registry all or none with the plugin's
// other kinds. Within a load it throws nothing: the first failure is kept and fails the load.
ZELK_API void add_kind_from_static_initialiser(void (*add)(Registry&, char const*),
                                               char const* description);

// Registers `T` when constructed; what `ZELK_REGISTER_NODE` makes.
template <typename T>
struct NodeKindRegistration {
  explicit NodeKindRegistration(char const* description) {
    add_kind_from_static_initialiser(
        [](Registry& registry, char const* text) { registry.add_node_kind<T>(text); }, description);
  }
};
}  // namespace detail

}  // namespace zelk

#define ZELK_REGISTRY_CONCAT_INNER(a, b) a##b
#define ZELK_REGISTRY_CONCAT(a, b) ZELK_REGISTRY_CONCAT_INNER(a, b)

// Registers the default-constructible host definition `Def` with the global registry when the
// program starts, under the name a `Def` gives itself. Written once at namespace scope in a .cpp
// of the host. A name registered twice throws from a static initialiser, which ends the program.
// Written in a plugin, it registers when the plugin is loaded, into that load's private registry:
// its kind joins the loading registry with the plugin's other kinds, all or none, and a failure
// (a name registered twice, a constructor of `Def` that throws) fails the load with
// "plugin 'PATH': <the failure's message>" instead of ending the process. Only the registration
// itself is guarded so: an exception that escapes any other static initialiser of a plugin cannot
// be stopped in the dynamic loader and ends the process, after a line that names the plugin (see
// `Registry::plugin_being_loaded`).
#define ZELK_REGISTER_NODE(Def, description)                                   \
  static ::zelk::detail::NodeKindRegistration<Def> const ZELK_REGISTRY_CONCAT( \
      zelk_registered_node_kind_, __LINE__)(description)

// The entry point of a plugin, written once in one .cpp of the plugin's shared object, with the
// body that registers the plugin's kinds:
//
//   ZELK_PLUGIN(registry) {
//     registry.add_node_kind<MyNode>("one-line description");
//   }
//
// `registry` is a fresh private registry; whatever the body adds there joins the loading
// registry afterwards, all together or not at all (see `Registry::load_plugin`). An exception
// thrown by the body fails the load with its message. The macro defines two C functions the
// loader looks up: `int zelk_plugin_abi_version()`, which returns `ZELK_PLUGIN_ABI`, and
// `int zelk_plugin_register(zelk::Registry*, char* error, std::size_t error_size)`, which runs
// the body and returns 0, or 1 with the message of what it threw in `error`.
#define ZELK_PLUGIN(registry)                                                                     \
  static void zelk_plugin_register_kinds(::zelk::Registry& registry);                             \
  extern "C" ZELK_API int zelk_plugin_abi_version() {                                             \
    return ZELK_PLUGIN_ABI;                                                                       \
  }                                                                                               \
  extern "C" ZELK_API int zelk_plugin_register(::zelk::Registry* zelk_registry, char* zelk_error, \
                                               std::size_t zelk_error_size) {                     \
    return ::zelk::detail::run_plugin_registration(zelk_plugin_register_kinds, zelk_registry,     \
                                                   zelk_error, zelk_error_size);                  \
  }                                                                                               \
  static void zelk_plugin_register_kinds(::zelk::Registry& registry)

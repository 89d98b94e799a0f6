// `Registry`: node and dispatcher kinds by name, for programs that build networks they were not
// compiled with.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <zelk/export.h>
#include <zelk/terminal.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {

class NodeDef;
namespace dispatch {
class BaseDispatcher;
}

// A registered kind: its name and its one-line description.
struct ZELK_API KindSummary {
  std::string name;
  std::string description;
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
};

// A kind with its terminals: the inputs, then the outputs, each side in name order with the
// numbers in names read as numbers ("INPUT2" before "INPUT10").
// Definitions keep their terminals by name only, so the order they were declared in is not known.
struct ZELK_API KindInfo {
  std::string name;
  std::string description;
  std::vector<TerminalInfo> terminals;
};

// Maps the names of node kinds to factories of fresh definitions, and the names of dispatcher
// kinds ("OneShot", "Repeat", ...) to factories of dispatchers. `global()` is the registry every
// tool and host shares: the builtin kinds are in it from its first use on; a companion library
// adds its kinds with its own `register_kinds(Registry&)` (zelk-audio:
// `zelk::audio::register_kinds`), a host with `add_node_kind` or `ZELK_REGISTER_NODE`. Plugin
// libraries will come in through the same shape of function: each will export a registration
// function taking a `Registry&`, which a loader calls on the global registry; until then a
// program calls the registration functions of the libraries it links.
//
// Threads: every member is safe from any number of threads at once. Factories are called after
// the registry's lock is released, so a factory may use the registry itself.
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

 private:
  struct NodeEntry {
    std::string description;
    NodeFactory make;
  };
  struct DispatcherEntry {
    std::string description;
    DispatcherFactory make;
  };

  // Guards both maps. Held only to read or change them: never while a factory runs.
  mutable Mutex mutex_;
  std::map<std::string, NodeEntry> nodes_ ZELK_GUARDED_BY(mutex_);
  std::map<std::string, DispatcherEntry> dispatchers_ ZELK_GUARDED_BY(mutex_);
};

// Adds the builtin node kinds and the dispatcher kinds to `registry` (the global registry has
// them already). Adding them twice fails as any repeated registration does.
ZELK_API void register_builtin_kinds(Registry& registry);

// Up to `count` of `candidates` nearest to `name`, nearest first: by edit distance ignoring case,
// ties by name. What the messages about unknown names suggest.
ZELK_API std::vector<std::string> nearest_names(std::string const& name,
                                                std::vector<std::string> const& candidates,
                                                std::size_t count);

namespace detail {
// Registers `T` with the global registry when constructed; what `ZELK_REGISTER_NODE` makes.
template <typename T>
struct NodeKindRegistration {
  explicit NodeKindRegistration(char const* description) {
    Registry::global().add_node_kind<T>(description);
  }
};
}  // namespace detail

}  // namespace zelk

#define ZELK_REGISTRY_CONCAT_INNER(a, b) a##b
#define ZELK_REGISTRY_CONCAT(a, b) ZELK_REGISTRY_CONCAT_INNER(a, b)

// Registers the default-constructible host definition `Def` with the global registry when the
// program starts, under the name a `Def` gives itself. Written once at namespace scope in a .cpp
// of the host. A name registered twice throws from a static initialiser, which ends the program.
#define ZELK_REGISTER_NODE(Def, description)                                   \
  static ::zelk::detail::NodeKindRegistration<Def> const ZELK_REGISTRY_CONCAT( \
      zelk_registered_node_kind_, __LINE__)(description)

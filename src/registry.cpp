// The registry of node and dispatcher kinds by name, and the builtin kinds it starts with.
#include <zelk/registry.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <zelk/data.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/nodedef.h>
#include <zelk/zelk-lib.h>

namespace zelk {

namespace {

// The longest message of a plugin's failure that a load keeps, as the registration's buffer.
constexpr std::size_t kErrorLength = 1023;

// How much of each name the suggestions compare: names come from files and command lines, and
// the distance costs the product of the two lengths, so a name of 100,000 characters against
// another one would take minutes. Ordinary names are far shorter and compare whole.
constexpr std::size_t kComparedLength = 128;

// Levenshtein distance ignoring case, so that "sleep" finds "Sleep" first, between the first
// `kComparedLength` characters of each name.
std::size_t edit_distance(std::string const& full_a, std::string const& full_b) {
  std::size_t const a_size = std::min(full_a.size(), kComparedLength);
  std::size_t const b_size = std::min(full_b.size(), kComparedLength);
  char const* const a = full_a.data();
  char const* const b = full_b.data();
  std::vector<std::size_t> row(b_size + 1);
  for (std::size_t j = 0; j <= b_size; ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a_size; ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b_size; ++j) {
      std::size_t const above = row[j];
      bool const same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b_size];
}

// "unknown <what> kind 'X' (nearest: A, B, C)", from the registered names.
RuntimeError unknown_kind(char const* what, std::string const& kind,
                          std::vector<std::string> const& names) {
  // Nearest_names has no distance limit, so near is empty only when names is; a kind that
  // resembles nothing still gets up to three suggestions.
  std::vector<std::string> const near = nearest_names(kind, names, 3);
  std::ostringstream message;
  message << "unknown " << what << " kind '" << kind << "' (";
  if (near.empty())
    message << "none is registered";
  else
    message << "nearest: ";
  for (std::size_t i = 0; i < near.size(); ++i)
    message << (i > 0 ? ", " : "") << near[i];
  message << ")";
  return RuntimeError(message.str());
}

RuntimeError registered_twice(char const* what, std::string const& kind) {
  return RuntimeError(std::string(what) + " kind '" + kind + "' is registered twice");
}

// Reads the map without locking: the caller holds the mutex that guards it.
template <typename Map>
std::vector<std::string> names_of(Map const& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (auto const& entry : map)
    names.push_back(entry.first);
  return names;
}

// Copies name, description and origin out of the entries, so the result stays valid after the
// caller lets go of the mutex. The factory is left out.
template <typename Map>
std::vector<KindSummary> summaries_of(Map const& map) {
  std::vector<KindSummary> kinds;
  kinds.reserve(map.size());
  for (auto const& entry : map)
    kinds.push_back(KindSummary{entry.first, entry.second.description, entry.second.origin});
  return kinds;
}

std::string type_name_of(data const& value) {
  if (value.is_type<std::string>())
    return "text";
  return readable_typename(value.get_type());
}

// Name order with the digits in a name read as a number, so that "INPUT2" comes before
// "INPUT10": the order a reader of a listing expects.
bool _natural_less(std::string const& a, std::string const& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto const digit = [](char c) { return c >= '0' && c <= '9'; };
  // Walks both names in step and returns at the first difference. "INPUT2" and "INPUT10" agree up
  // to the digits; then the runs "2" and "10" are compared as wholes, and the shorter one comes
  // first.
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t const i0 = i;
      std::size_t const j0 = j;
      while (i < a.size() && digit(a[i]))
        ++i;
      while (j < b.size() && digit(b[j]))
        ++j;
      // Leading zeros aside, the longer run of digits is the larger number.
      std::string const x = a.substr(i0, i - i0);
      std::string const y = b.substr(j0, j - j0);
      // A run of zeros alone has no such position. The npos is tested below because substr would
      // throw on it.
      std::size_t const xs = x.find_first_not_of('0');
      std::size_t const ys = y.find_first_not_of('0');
      std::string const xn = xs == std::string::npos ? "" : x.substr(xs);
      std::string const yn = ys == std::string::npos ? "" : y.substr(ys);
      // The numbers are compared as text, never converted, so a run of digits of whatever length
      // cannot overflow. With equal lengths and no leading zeros, text order is number order.
      if (xn.size() != yn.size())
        return xn.size() < yn.size();
      if (xn != yn)
        return xn < yn;
      // Equal numbers, perhaps written with different zeros: both indices already stand behind
      // their runs, so the comparison goes on with what follows.
      continue;
    }
    if (a[i] != b[j])
      return a[i] < b[j];
    ++i;
    ++j;
  }
  // At least one name is used up, and the one with less left comes first. The remainders are
  // compared and not the full sizes, because zeros can set i and j apart: "x01" comes before "x1a"
  // with 0 characters left against 1, though both are 3 long.
  return a.size() - i < b.size() - j;
}

// Appends to out and leaves what is there, so that describe can put the inputs and then the
// outputs into one list.
void describe_side(Terminals const& side, Terminal::Direction direction,
                   std::vector<TerminalInfo>& out) {
  // Sorting pointers spares copying the terminals; they point into side, which must not change
  // until the loop below is done.
  std::vector<Terminals::value_type const*> entries;
  for (auto const& entry : side)
    entries.push_back(&entry);
  // "A01" and "A1" count as equal to _natural_less; the stable sort keeps such names in the order
  // side gave them, so a listing does not vary between calls.
  std::stable_sort(entries.begin(), entries.end(),
                   [](auto const* x, auto const* y) { return _natural_less(x->first, y->first); });
  for (auto const* const item : entries) {
    auto const& entry = *item;
    Terminal const& terminal = entry.second;
    TerminalInfo info;
    info.name = entry.first;
    info.direction = direction;
    // The default value is asked for only when the terminal has one; otherwise the text and type
    // stay as TerminalInfo starts them.
    info.has_default = terminal.has_default_value();
    if (info.has_default) {
      data const value = terminal.default_value();
      // A `bool` reads as a word: "0" would look like a number to whoever writes the value back.
      std::ostringstream text;
      if (value.is_type<bool>())
        text << (value.cast<bool>() ? "true" : "false");
      else
        text << value;
      info.default_text = text.str();
      info.default_type = type_name_of(value);
    }
    info.synchronous = terminal.is_synchronous();
    info.description = terminal.description();
    out.push_back(std::move(info));
  }
}

// The directories of a colon-separated search path, without its empty entries.
std::vector<std::string> directories_of(std::string const& directories) {
  std::vector<std::string> list;
  std::size_t begin = 0;
  // The bound is inclusive, so the step past the last entry ends the loop. "/a::/b" gives "/a"
  // from 0 to 2, skips the empty entry at 3, gives "/b" from 4 to 6, and stops with begin at 7.
  while (begin <= directories.size()) {
    std::size_t end = directories.find(':', begin);
    if (end == std::string::npos)
      end = directories.size();
    if (end > begin)
      list.push_back(directories.substr(begin, end - begin));
    begin = end + 1;
  }
  return list;
}

// A regular file, or a link to one; false for what cannot be read.
bool is_plain_file(std::filesystem::path const& path) {
  // Passing an error code selects the overload that does not throw; on an error the answer is
  // simply false.
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// The text in what follows the closing quote directly, so callers start it with their own space or
// colon.
RuntimeError plugin_error(std::string const& path, std::string const& what) {
  return RuntimeError("plugin '" + path + "'" + what);
}

// The dynamic loader's last message for this thread.
std::string loader_error() {
  // Dlerror clears the message as it returns it, so it is called once and its result kept; a
  // second call would give null.
  char const* const message = dlerror();
  return message != nullptr ? message : "unknown error";
}

// The load under way on this thread, while the loader opens a plugin: where the registrations
// of its static initialisers go, and the first of their failures. Thread-local, because the
// loader runs a library's static initialisers on the thread that opens it; a load started from
// inside a static initialiser stacks its own over this one and puts it back afterwards.
struct StaticRegistrations {
  Registry* staging;
  // The plugin's path as given to the load: what `Registry::plugin_being_loaded` returns.
  char const* path;
  bool failed = false;
  std::string first_error;
};
thread_local StaticRegistrations* _static_registrations = nullptr;

// Diverts this thread's static registrations to `staging` while it lives.
class DivertStaticRegistrations {
 public:
  DivertStaticRegistrations(Registry& staging, std::string const& path)
      : record_{&staging, path.c_str(), false, {}},
        outer_(std::exchange(_static_registrations, &record_)) {}
  DivertStaticRegistrations(DivertStaticRegistrations const&) = delete;
  DivertStaticRegistrations& operator=(DivertStaticRegistrations const&) = delete;
  ~DivertStaticRegistrations() { _static_registrations = outer_; }
  bool failed() const { return record_.failed; }
  std::string const& first_error() const { return record_.first_error; }

 private:
  StaticRegistrations record_;
  StaticRegistrations* const outer_;
};

// An exception that escapes a static initialiser of a library being opened cannot be caught: it
// would unwind through the loader's frames while the loader holds its locks, so the process
// ends in std::terminate. While a load is inside the loader, the terminate handler below says
// first which plugin it was and what escaped, then hands on to the handler from before.
//
// Guards the count of loads inside the loader, across all registries (each registry serialises
// only its own loads), and the installation and removal of the handler. Never held while the
// loader runs, so that a load from inside a static initialiser may take it again.
Mutex _terminate_mutex;
int _loads_in_loader ZELK_GUARDED_BY(_terminate_mutex) = 0;
// The handler the first of the loads inside the loader found, given back when the last one
// leaves. Atomic as well: the handler reads it without the lock, which a terminating thread must
// not wait for.
std::atomic<std::terminate_handler> _terminate_before{nullptr};

// Appends `text` to `line`, cut where the line is full: the handler builds its line without
// allocating, since what escaped may be a std::bad_alloc.
template <std::size_t N>
void append_cut(std::array<char, N>& line, std::size_t& length, char const* text) {
  for (; *text != '\0' && length < line.size(); ++text)
    line[length++] = *text;
}

[[noreturn]] void terminate_naming_the_plugin() {
  StaticRegistrations const* const load = _static_registrations;
  // Another thread that ends the process while a plugin is opened says nothing of the plugin.
  if (load != nullptr) {
    std::array<char, 4096> line;
    std::size_t length = 0;
    // What escaped, as far as it can be read; the what() of an exception is cut as a failing
    // registration's message is.
    std::array<char, kErrorLength + 1> what{};
    bool const thrown = std::current_exception() != nullptr;
    bool is_exception = false;
    if (thrown) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (std::exception const& error) {
        is_exception = true;
        char const* const message = error.what();
        std::size_t const cut = std::min(std::strlen(message), kErrorLength);
        std::memcpy(what.data(), message, cut);
        what[cut] = '\0';
      } catch (...) {
      }
    }
    append_cut(line, length, "zelk: plugin '");
    append_cut(line, length, load->path);
    append_cut(line, length, "' cannot be loaded: a static initialiser ");
    if (is_exception) {
      append_cut(line, length, "threw: ");
      append_cut(line, length, what.data());
    } else if (thrown) {
      append_cut(line, length, "threw something that is not a std::exception");
    } else {
      append_cut(line, length, "called std::terminate");
    }
    append_cut(line, length, "; the process cannot go on\n");
    if (length == line.size())
      line[length - 1] = '\n';
    std::size_t written = 0;
    while (written < length) {
      ssize_t const n = write(2, line.data() + written, length - written);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      written += static_cast<std::size_t>(n);
    }
  }
  std::terminate_handler const before = _terminate_before.load();
  if (before != nullptr)
    before();
  std::abort();
}

// While it lives, a std::terminate on a thread inside a load names the plugin that thread opens.
class TerminateNamesPlugin {
 public:
  TerminateNamesPlugin() {
    MutexLock lock(_terminate_mutex);
    if (_loads_in_loader++ == 0) {
      // The handler to hand on to is in place before this one is: a std::terminate on another
      // thread in between finds it there. This handler itself (put back by a host that saved it
      // during an earlier load) is never its own one to hand on to.
      std::terminate_handler const current = std::get_terminate();
      if (current != terminate_naming_the_plugin)
        _terminate_before.store(current);
      std::terminate_handler const replaced = std::set_terminate(terminate_naming_the_plugin);
      // A host that set its own handler in between is the one to hand on to.
      if (replaced != current && replaced != terminate_naming_the_plugin)
        _terminate_before.store(replaced);
    }
  }
  TerminateNamesPlugin(TerminateNamesPlugin const&) = delete;
  TerminateNamesPlugin& operator=(TerminateNamesPlugin const&) = delete;
  ~TerminateNamesPlugin() {
    MutexLock lock(_terminate_mutex);
    // A handler the host set meanwhile is left in place.
    if (--_loads_in_loader == 0 && std::get_terminate() == terminate_naming_the_plugin)
      std::set_terminate(_terminate_before.load());
  }
};

// A plugin's library, closed again unless it is kept: every failure of a load unloads it.
class LibraryHandle {
 public:
  LibraryHandle() : handle_(nullptr) {}
  LibraryHandle(LibraryHandle const&) = delete;
  LibraryHandle& operator=(LibraryHandle const&) = delete;
  ~LibraryHandle() {
    if (handle_ != nullptr)
      dlclose(handle_);
  }
  void* get() const { return handle_; }
  void reset(void* handle) {
    if (handle_ != nullptr)
      dlclose(handle_);
    handle_ = handle;
  }
  // Keeps the library open for the life of the process.
  void* keep() { return std::exchange(handle_, nullptr); }

 private:
  void* handle_;
};

// D must be constructible from the node's name. The factory returns a raw pointer from new, which
// passes ownership to whoever calls make_dispatcher.
template <typename D>
void add_dispatcher(Registry& registry, std::string const& name, std::string const& description) {
  registry.add_dispatcher_kind(
      name, description,
      [](std::string const& node) -> dispatch::BaseDispatcher* { return new D(node); });
}

// T needs a default constructor. The cast makes the lambda return a NodeDef*, and the caller of
// the factory owns the new object.
template <typename T>
void add_node(Registry& registry, std::string const& name, std::string const& description) {
  registry.add_node_kind(name, description, [] { return static_cast<NodeDef*>(new T); });
}

// What the settings of the builtin kinds mean, for listings and for the checks of literals. A
// bound refuses only what the node could never use: every value a node took before keeps
// working (a Sleep of 0 seconds, a negative MAX_ITER that never ends, a negative DELAY that
// looks ahead). The terminals' own descriptions stay empty.
void add_builtin_rules(Registry& registry) {
  std::optional<double> const open;
  registry.set_input_rule(
      "Sleep", "SECONDS",
      ValueRule::of_range(0.0, open, "s",
                          "the length of one period; a period below 100 microseconds lasts 100"));
  registry.set_input_rule(
      "Sleep", "INTERRUPT_CYCLE",
      ValueRule::of_range(
          open, open, "ms",
          "above 0 a waiting firing sleeps until its tick; 0 or below it watches busily"));
  registry.set_input_rule(
      "Sleep", "USE_INPUT_OUTPUT",
      ValueRule::of_range(open, open, "",
                          "whether OUTPUT carries INPUT's value (else an empty value)"));
  // The look window on INPUT is opened for the delay when the run starts: a larger delay later
  // would read values the window has already let go.
  ValueRule delay = ValueRule::of_range(
      open, open, "iterations",
      "above 0 pushes INPUT that much later (empty values first); below 0 looks ahead");
  delay.fixed_during_run = true;
  registry.set_input_rule("Delay", "DELAY", std::move(delay));
  registry.set_input_rule(
      "IterCount", "SYNCHRONOUS",
      ValueRule::of_range(open, open, "",
                          "whether every firing waits for INPUT's value of its count"));
  registry.set_input_rule(
      "Iterate", "MAX_ITER",
      ValueRule::of_range(
          open, open, "firings",
          "firings that push true before the first false; a negative one never ends"));
  registry.set_input_rule("Constant", "VALUE",
                          ValueRule::of_range(open, open, "", "the value pushed on every firing"));
  registry.set_input_rule(
      "InputStream", "INPUT",
      ValueRule::of_range(open, open, "", "the path of the file to open for reading"));
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::global() {
  // Made, with the builtins, on first use: a host's static registration may run before any
  // static of the library it could otherwise depend on. Never destroyed, so that a static of a
  // host may still look a kind up while the program ends.
  static Registry* const registry = [] {
    auto* made = new Registry;
    // Receives the new object as an argument: calling global() from in here would enter the
    // initialization of the same static again. Other threads that arrive meanwhile wait until the
    // builtins are in.
    register_builtin_kinds(*made);
    return made;
  }();
  return *registry;
}

// Takes no lock itself, because try_add_node_kind does. When the name is taken this throws, and
// the first registration stays in force.
void Registry::add_node_kind(std::string const& name, std::string const& description,
                             NodeFactory make) {
  if (!try_add_node_kind(name, description, std::move(make)))
    throw registered_twice("node", name);
}

bool Registry::try_add_node_kind(std::string const& name, std::string const& description,
                                 NodeFactory make) {
  MutexLock lock(mutex_);
  return nodes_.emplace(name, NodeEntry{description, std::move(make), "", {}, std::nullopt}).second;
}

void Registry::add_dispatcher_kind(std::string const& name, std::string const& description,
                                   DispatcherFactory make) {
  MutexLock lock(mutex_);
  if (!dispatchers_.emplace(name, DispatcherEntry{description, std::move(make), ""}).second)
    throw registered_twice("dispatcher", name);
}

// The answer may be out of date as soon as the lock is released; to add a kind only if it is new,
// use try_add_node_kind instead of asking here first.
bool Registry::has_node_kind(std::string const& kind) const {
  MutexLock lock(mutex_);
  return nodes_.count(kind) != 0;
}

bool Registry::has_dispatcher_kind(std::string const& kind) const {
  MutexLock lock(mutex_);
  return dispatchers_.count(kind) != 0;
}

NodeDef* Registry::make_node(std::string const& kind) const {
  // The factory is copied under the lock and called after it is released, so a node's constructor,
  // which may be slow or use the registry itself, does not run with the mutex held. The caller
  // owns the node.
  NodeFactory make;
  {
    MutexLock lock(mutex_);
    auto const found = nodes_.find(kind);
    // The names for the message are gathered while the lock is still held; the exception releases
    // it on the way out.
    if (found == nodes_.end())
      throw unknown_kind("node", kind, names_of(nodes_));
    make = found->second.make;
  }
  return make();
}

dispatch::BaseDispatcher* Registry::make_dispatcher(std::string const& kind,
                                                    std::string const& name) const {
  // Copied out and called unlocked, as in make_node; name is handed on to the factory.
  DispatcherFactory make;
  {
    MutexLock lock(mutex_);
    auto const found = dispatchers_.find(kind);
    if (found == dispatchers_.end())
      throw unknown_kind("dispatcher", kind, names_of(dispatchers_));
    make = found->second.make;
  }
  return make(name);
}

void Registry::set_input_rule(std::string const& kind, std::string const& input, ValueRule rule) {
  {
    MutexLock lock(mutex_);
    if (nodes_.find(kind) == nodes_.end())
      throw unknown_kind("node", kind, names_of(nodes_));
  }
  std::unique_ptr<NodeDef> const instance(make_node(kind));
  auto const& inputs = instance->input_terminals();
  if (inputs.find(input) == inputs.end()) {
    std::string names;
    for (auto const& entry : inputs)
      names += (names.empty() ? "" : ", ") + entry.first;
    // A kind without inputs says so rather than listing nothing.
    throw RuntimeError("node kind '" + kind + "' has no input '" + input + "' (" +
                       (names.empty() ? "it has no inputs" : "its inputs: " + names) + ")");
  }
  NodeDef const& made = *instance;
  std::type_index const type(typeid(made));
  MutexLock lock(mutex_);
  auto const found = nodes_.find(kind);
  if (found == nodes_.end())
    throw unknown_kind("node", kind, names_of(nodes_));
  found->second.rules[input] = std::move(rule);
  found->second.type = type;
}

ValueRule Registry::input_rule(std::string const& kind, std::string const& input) const {
  MutexLock lock(mutex_);
  auto const found = nodes_.find(kind);
  if (found == nodes_.end())
    return ValueRule();
  auto const rule = found->second.rules.find(input);
  return rule != found->second.rules.end() ? rule->second : ValueRule();
}

std::map<std::string, ValueRule> Registry::input_rules_for(NodeDef const& def) const {
  MutexLock lock(mutex_);
  auto const found = nodes_.find(def.name());
  if (found == nodes_.end() || found->second.rules.empty() || !found->second.type ||
      *found->second.type != std::type_index(typeid(def)))
    return {};
  return found->second.rules;
}

// A snapshot in name order, which comes from the map; kinds added later do not show up in it.
std::vector<KindSummary> Registry::node_kinds() const {
  MutexLock lock(mutex_);
  return summaries_of(nodes_);
}

std::vector<KindSummary> Registry::dispatcher_kinds() const {
  MutexLock lock(mutex_);
  return summaries_of(dispatchers_);
}

KindInfo Registry::describe(std::string const& kind) const {
  KindInfo info;
  info.name = kind;
  {
    MutexLock lock(mutex_);
    auto const found = nodes_.find(kind);
    if (found != nodes_.end()) {
      info.description = found->second.description;
      info.origin = found->second.origin;
    }
  }
  std::unique_ptr<NodeDef> const instance(make_node(kind));
  describe_side(instance->input_terminals(), Terminal::In, info.terminals);
  describe_side(instance->output_terminals(), Terminal::Out, info.terminals);
  for (TerminalInfo& terminal : info.terminals)
    if (terminal.direction == Terminal::In)
      terminal.rule = input_rule(kind, terminal.name);
  return info;
}

namespace detail {

void add_kind_from_static_initialiser(void (*add)(Registry&, char const*),
                                      char const* description) {
  StaticRegistrations* const load = _static_registrations;
  if (load == nullptr) {
    // A host's own registration: a failure ends the program, as a throw from a static
    // initialiser does.
    add(Registry::global(), description);
    return;
  }
  // Nothing may leave a static initialiser of a library being opened: the loader could not stop
  // it, and the process would end. The first failure fails the load instead, with its message cut
  // as a registration's is; a failure whose message cannot be kept still fails it.
  auto const keep = [load](char const* message) noexcept {
    if (load->failed)
      return;
    load->failed = true;
    try {
      load->first_error.assign(message, std::min(std::strlen(message), kErrorLength));
    } catch (...) {
      load->first_error.clear();
    }
  };
  try {
    add(*load->staging, description);
  } catch (std::exception const& error) {
    keep(error.what());
  } catch (...) {
    keep("a node kind's registration threw something that is not a std::exception");
  }
}

}  // namespace detail

std::vector<std::string> nearest_names(std::string const& name,
                                       std::vector<std::string> const& candidates,
                                       std::size_t count) {
  std::vector<std::pair<std::size_t, std::string>> ranked;
  ranked.reserve(candidates.size());
  for (auto const& candidate : candidates)
    ranked.emplace_back(edit_distance(name, candidate), candidate);
  // Pairs sort by distance and then by name, so equally near candidates come out alphabetically
  // and the message is the same each time.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> near;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i)
    near.push_back(ranked[i].second);
  return near;
}

// Moves everything from staging into this registry, or nothing when a name clashes. In both cases
// staging ends up empty. A null plugin means that the kinds come from no library.
void Registry::adopt(Registry& staging, std::string const& origin, Plugin const* plugin) {
  // Taken out of the staging registry first, so that the two locks are never held together.
  std::map<std::string, NodeEntry> nodes;
  std::map<std::string, DispatcherEntry> dispatchers;
  {
    MutexLock lock(staging.mutex_);
    nodes.swap(staging.nodes_);
    dispatchers.swap(staging.dispatchers_);
  }
  MutexLock lock(mutex_);
  // Both maps are checked in full before the first insertion, under the one lock that also covers
  // the insertions. Merging these loops with the ones below would leave half a plugin registered
  // after a clash.
  for (auto const& entry : nodes)
    if (nodes_.count(entry.first) != 0)
      throw registered_twice("node", entry.first);
  for (auto const& entry : dispatchers)
    if (dispatchers_.count(entry.first) != 0)
      throw registered_twice("dispatcher", entry.first);
  for (auto& entry : nodes) {
    // Set here for each entry, so whatever origin the staging registry had recorded is replaced.
    entry.second.origin = origin;
    nodes_.emplace(entry.first, std::move(entry.second));
  }
  for (auto& entry : dispatchers) {
    entry.second.origin = origin;
    dispatchers_.emplace(entry.first, std::move(entry.second));
  }
  // Recorded under the same lock as the kinds, so no other thread sees the kinds of a plugin that
  // plugins() does not list yet.
  if (plugin != nullptr)
    plugins_.push_back(*plugin);
}

bool Registry::has_plugin(std::string const& canonical_path, void const* handle) const {
  MutexLock lock(mutex_);
  // Either match is enough. A null handle asks about the path alone, since load_plugin records
  // only handles that dlopen returned successfully.
  return std::any_of(plugins_.begin(), plugins_.end(), [&](Plugin const& plugin) {
    return plugin.canonical_path == canonical_path || plugin.handle == handle;
  });
}

bool Registry::load_plugin(std::string const& path) {
  MutexLock load(load_mutex_);
  // A file that cannot be made canonical (a missing one) is left to the loader to report.
  std::error_code failed;
  std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  std::string const canonical_path = failed ? path : canonical.string();
  if (has_plugin(canonical_path, nullptr))
    return false;

  // A name without a '/' is a file here: the loader would look for it on its search path.
  std::string const file = path.find('/') == std::string::npos ? "./" + path : path;
  // Declared before the staging registry, which holds factories whose code is in the library:
  // the registry is gone before a failure closes the library.
  LibraryHandle library;
  // Whatever the plugin adds, from its static initialisers as from its registration, waits here
  // until the whole load has succeeded.
  Registry staging;
  bool static_failed = false;
  std::string static_error;
  {
    DivertStaticRegistrations const divert(staging, path);
    TerminateNamesPlugin const name_on_terminate;
    library.reset(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
    static_failed = divert.failed();
    static_error = divert.first_error();
  }
  if (library.get() == nullptr)
    throw plugin_error(path, " cannot be loaded: " + loader_error());
  // The same library under another name: the loader hands out the handle it has already.
  if (has_plugin(canonical_path, library.get()))
    return false;
  if (static_failed)
    throw plugin_error(
        path, ": " + (static_error.empty() ? "a node kind's registration failed" : static_error));

  using AbiVersion = int (*)();
  using Register = int (*)(Registry*, char*, std::size_t);
  auto const abi_version =
      reinterpret_cast<AbiVersion>(dlsym(library.get(), "zelk_plugin_abi_version"));
  auto const register_kinds =
      reinterpret_cast<Register>(dlsym(library.get(), "zelk_plugin_register"));
  if (abi_version == nullptr || register_kinds == nullptr)
    throw plugin_error(path, " has no registration entry point (ZELK_PLUGIN)");
  int const version = abi_version();
  if (version != ZELK_PLUGIN_ABI)
    throw plugin_error(path, " is built for plugin interface " + std::to_string(version) +
                                 "; this library loads interface " +
                                 std::to_string(ZELK_PLUGIN_ABI));

  std::array<char, kErrorLength + 1> error{};
  if (register_kinds(&staging, error.data(), error.size()) != 0)
    throw plugin_error(path, std::string(": ") + error.data());
  Plugin const plugin{path, canonical_path, library.get()};
  try {
    adopt(staging, path, &plugin);
  } catch (RuntimeError const& clash) {
    throw plugin_error(path, std::string(": ") + clash.what());
  }
  library.keep();
  return true;
}

char const* Registry::plugin_being_loaded() noexcept {
  StaticRegistrations const* const load = _static_registrations;
  return load != nullptr ? load->path : nullptr;
}

// Directories are taken in the order given. A plugin that fails to load throws out of here, and
// the ones loaded before it remain registered.
std::vector<std::string> Registry::load_plugins_on_path(std::string const& directories) {
  std::vector<std::string> loaded;
  for (auto const& directory : directories_of(directories)) {
    std::error_code failed;
    std::vector<std::filesystem::path> files;
    // A directory that cannot be opened is skipped without an error; a failure part way keeps the
    // files found so far.
    for (std::filesystem::directory_iterator it(directory, failed), end; !failed && it != end;
         it.increment(failed)) {
      std::filesystem::path const& file = it->path();
      // Only the last extension counts: "libx.so" is taken, "libx.so.1" is not.
      if (file.extension() == ".so" && is_plain_file(file))
        files.push_back(file);
    }
    // The order in which a directory is iterated is unspecified; sorting by file name makes the
    // load order, and so which of two clashing plugins fails, repeatable.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) {
      return a.filename().string() < b.filename().string();
    });
    // Files that were loaded already return false and are left out of the result.
    for (auto const& file : files)
      if (load_plugin(file.string()))
        loaded.push_back(file.string());
  }
  return loaded;
}

std::string Registry::find_plugin(std::string const& name, std::string const& directories) {
  if (name.find('/') != std::string::npos)
    throw RuntimeError("plugin name '" + name + "' must not hold a '/': name a plugin, not a path");
  // The first match wins: an earlier directory beats a later one, and within a directory "x.so"
  // beats "libx.so" for the name x.
  for (auto const& directory : directories_of(directories))
    for (std::string const& file : {name + ".so", "lib" + name + ".so"}) {
      std::filesystem::path const candidate = std::filesystem::path(directory) / file;
      if (is_plain_file(candidate))
        return candidate.string();
    }
  return "";
}

// The paths as they were given to load_plugin, not their canonical forms, in the order of loading.
std::vector<std::string> Registry::plugins() const {
  MutexLock lock(mutex_);
  std::vector<std::string> paths;
  paths.reserve(plugins_.size());
  for (auto const& plugin : plugins_)
    paths.push_back(plugin.path);
  return paths;
}

std::string Registry::plugin_path_from_environment() {
  char const* const directories = std::getenv("ZELK_PLUGIN_PATH");
  // Getenv returns null for an unset variable, and a std::string must not be built from null.
  return directories != nullptr ? directories : "";
}

void register_builtin_kinds(Registry& target) {
  // Staged, so that the builtins come all together and with their origin.
  Registry staging;
  Registry& registry = staging;
  add_node<node::AND>(registry, "AND", "pushes the logical and of INPUT1 to INPUT16 (bool)");
  add_node<node::OR>(registry, "OR", "pushes the logical or of INPUT1 to INPUT16 (bool)");
  add_node<node::NOT>(registry, "NOT", "pushes the negation of INPUT (bool)");
  add_node<node::NOP>(registry, "NOP", "passes INPUT on unchanged");
  add_node<node::Constant>(registry, "Constant", "pushes the current value of VALUE every firing");
  add_node<node::Greater>(registry, "Greater", "pushes INPUT1 > INPUT2 for numbers (bool)");
  add_node<node::GreaterEqual>(registry, "GreaterEqual",
                               "pushes INPUT1 >= INPUT2 for numbers (bool)");
  add_node<node::Smaller>(registry, "Smaller", "pushes INPUT1 < INPUT2 for numbers (bool)");
  add_node<node::SmallerEqual>(registry, "SmallerEqual",
                               "pushes INPUT1 <= INPUT2 for numbers (bool)");
  add_node<node::Equal>(registry, "Equal", "pushes INPUT1 == INPUT2 for numbers (bool)");
  add_node<node::Delay>(registry, "Delay",
                        "delays INPUT by DELAY values (empty values first), or looks ahead");
  add_node<node::IterCount>(registry, "IterCount",
                            "pushes its iteration count (unsigned long) every firing");
  add_node<node::Sleep>(registry, "Sleep", "paces its firings to one per SECONDS of real time");
  add_node<node::IF>(registry, "IF", "pushes THEN when COND holds, ELSE otherwise");
  add_node<node::Iterate>(registry, "Iterate",
                          "pushes true for the first MAX_ITER firings, then false");
  add_node<node::InputStream>(registry, "InputStream",
                              "opens the file named by INPUT and pushes it as a std::istream*");
  add_node<node::Print>(registry, "Print", "writes INPUT to the standard output, one line each");
  add_node<node::PublishData>(registry, "PublishData",
                              "pushes the values the host publishes into it");
  add_node<node::CollectData>(registry, "CollectData", "keeps INPUT's values for the host to take");

  add_dispatcher<dispatch::OneShot>(registry, "OneShot", "runs once at the start");
  add_dispatcher<dispatch::Repeat>(registry, "Repeat",
                                   "runs pass after pass from the start while passes process");
  add_dispatcher<dispatch::TriggeredRepeat>(registry, "TriggeredRepeat",
                                            "as Repeat, but the first pass waits for an arrival");
  add_dispatcher<dispatch::TriggeredMultiShot>(
      registry, "TriggeredMultiShot",
      "lock-step: runs on an arrival, and again at once after a pass that processed");
  add_dispatcher<dispatch::TriggeredOneShot>(registry, "TriggeredOneShot",
                                             "lock-step: runs once for every arrival");
  add_dispatcher<dispatch::OfflineDispatcher>(registry, "OfflineDispatcher",
                                              "behaves as TriggeredOneShot");
  add_builtin_rules(registry);
  target.adopt(staging, "builtin", nullptr);
}

}  // namespace zelk

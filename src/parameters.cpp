// Live settings and network parameters: the values a host changes while a network runs.
//
// Every change of every network of the process is made under one mutex, the settings mutex, which
// guards the parameter tables of the networks and the values set on the nodes. A change stores the
// new values, then raises the version of each node it touched (release); a node compares its
// version before each attempt to fire (acquire) and, when it moved, copies the values into its
// inputs under the same mutex. So a firing that begins after a change has returned sees it, a
// firing under way keeps the values it began with, and a node whose settings never change pays
// one atomic load per attempt. Lock order: the settings mutex, then a registry's mutex (a node's
// rule may be looked up while it is held); nothing else is taken under it, and no callback runs
// under it.
#include <zelk/network.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelk/error.h>
#include <zelk/node.h>
#include <zelk/registry.h>
#include <zelk/threads.h>

#include "parameter-table.h"
#include "setting-values.h"

namespace zelk {
namespace detail {

namespace {

Mutex& settings_mutex() {
  // Never destroyed: a network may be changed from a static's destructor.
  static Mutex* const mutex = new Mutex;
  return *mutex;
}

// The order in which changes took effect; guarded by the settings mutex.
std::uint64_t _last_sequence = 0;

// The callback whose call is under way on this thread, so that a callback that removes itself
// does not wait for its own end.
thread_local void const* _running_callback = nullptr;

// The settings mutex's condition variable: signalled when a callback call ends.
ConditionVariable& callback_ended() {
  static ConditionVariable* const condition = new ConditionVariable;
  return *condition;
}

}  // namespace

}  // namespace detail

namespace {

using detail::Binding;
using detail::LiveSettings;
using detail::ParameterEntry;
using detail::ParameterTable;
using detail::PendingChange;

// A path split into the node it names ("detector/low/gt", empty for the network itself) and the
// name after the dot ("B").
struct SplitPath {
  std::string node;
  std::string member;
};

SplitPath split_path(std::string const& path) {
  std::size_t const slash = path.rfind('/');
  std::size_t const dot = path.find('.', slash == std::string::npos ? 0 : slash + 1);
  if (dot == std::string::npos) {
    if (slash != std::string::npos)
      throw RuntimeError("'" + path +
                         "' names no setting or parameter: a path reads NODE.INPUT, "
                         "NETWORK.PARAMETER or a parameter's name");
    return SplitPath{"", path};
  }
  return SplitPath{path.substr(0, dot), path.substr(dot + 1)};
}

std::string join(std::vector<std::string> const& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

// What a path names: a node's input, or a network's parameter.
struct Target {
  Node* node = nullptr;
  Network* network = nullptr;
  std::string member;
  // The node's or the network's path from where the lookup began ("" for that network itself).
  std::string path;
};

Target resolve(Network const& from, std::string const& path) {
  SplitPath const split = split_path(path);
  Target target;
  target.member = split.member;
  target.path = split.node;
  if (split.node.empty()) {
    target.network = const_cast<Network*>(&from);
    return target;
  }
  BaseNode* const found = from.find_node(split.node);
  if (found == nullptr)
    throw RuntimeError("network '" + from.name() + "' has no node '" + split.node + "'");
  target.node = dynamic_cast<Node*>(found);
  target.network = dynamic_cast<Network*>(found);
  if (target.node == nullptr && target.network == nullptr)
    throw RuntimeError("node '" + split.node + "' takes no settings");
  return target;
}

std::string full(std::string const& node_path, std::string const& member) {
  return node_path.empty() ? member : node_path + "." + member;
}

// The parameter `name` of `network`, or null; the settings mutex is held.
ParameterEntry const* entry_of(Network const& network, std::string const& name) {
  ParameterTable const* const table = ParameterTable::find(network);
  if (table == nullptr)
    return nullptr;
  for (ParameterEntry const& entry : table->entries)
    if (entry.declared.name() == name)
      return &entry;
  return nullptr;
}

// The path of the parameter `name` of the network that holds the node at `node_path`.
std::string parameter_path(std::string const& node_path, std::string const& name) {
  std::size_t const slash = node_path.rfind('/');
  return slash == std::string::npos ? name : node_path.substr(0, slash) + "." + name;
}

// The rule of `node`'s `input`: its own, else its kind's in the global registry (whose mutex
// comes after the settings mutex). The settings mutex is held.
ValueRule rule_while_locked(Node const& node, std::string const& input) {
  if (LiveSettings const* const live = ParameterTable::live_of(node)) {
    auto const found = live->rules.find(input);
    if (found != live->rules.end())
      return found->second;
  }
  auto const rules = Registry::global().input_rules_for(*node.get_nodedef());
  auto const found = rules.find(input);
  return found != rules.end() ? found->second : ValueRule();
}

// The input `input` of `node` as something a value may be set on: its proxy and its terminal's
// default. Throws the texts of `Network::set_setting` for an input that is none. The settings
// mutex is held.
DataProxy& settable_input(Node& node, std::string const& path, std::string const& input) {
  if (!node.input_map().has(input))
    throw RuntimeError("node '" + path + "' has no input '" + input +
                       "' (its inputs: " + join(node.get_input_names()) + ")");
  DataProxy& proxy = *node.input_map().query(input);
  if (!proxy.is_static()) {
    throw RuntimeError("input '" + path + "." + input + "' " +
                       (proxy.is_connected() && proxy.get_upstream() != nullptr
                            ? "is wired, not a setting"
                            : "has no value to replace"));
  }
  return proxy;
}

// Refuses a change of `node`'s `input` that its rule says the node reads only when a run starts
// while the tree the node is in executes (a run is always the outermost network's); `from` is a
// network of that tree. The settings mutex is held: a run that begins after this look
// initialises its nodes under that mutex, after the change is stored, and so takes it.
void refuse_fixed_while_running(Network const& from, Node const& node, std::string const& input,
                                std::string const& path) {
  Network const* outermost = &from;
  while (Network const* const parent = ParameterTable::parent(*outermost))
    outermost = parent;
  if (outermost->is_executing() && rule_while_locked(node, input).fixed_during_run)
    throw RuntimeError("setting '" + path + "' is read when a run starts; set it between runs");
}

data terminal_default(Node const& node, std::string const& input) {
  auto const& terminals = node.get_nodedef()->input_terminals();
  auto const found = terminals.find(input);
  return found != terminals.end() ? found->second.default_value() : data();
}

// The value `value` becomes on `node`'s `input`, converted and checked; the settings mutex is
// held. `what` leads the message of a refusal.
data setting_value(Node& node, std::string const& input, data const& value,
                   std::string const& what) {
  std::string error;
  data const converted = convert_setting_value(value, terminal_default(node, input), error);
  if (converted.is_empty())
    throw RuntimeError(what + ": " + error);
  std::string const problem = rule_while_locked(node, input).problem(converted);
  if (!problem.empty())
    throw RuntimeError(what + ": " + problem);
  return converted;
}

data parameter_value(ParameterEntry const& entry, data const& value, std::string const& what) {
  std::string error;
  data const converted = convert_parameter_value(value, entry.declared.type(), error);
  if (converted.is_empty())
    throw RuntimeError(what + ": " + error);
  std::string const problem = entry.declared.rule().problem(converted);
  if (!problem.empty())
    throw RuntimeError(what + ": " + problem);
  return converted;
}

// Adds to `changes` what setting the parameter `entry` of `owner` to `value` changes: the
// parameter, and through its bindings every setting and nested parameter. Throws, changing
// nothing, when one of them refuses its value. The settings mutex is held.
void plan_parameter(Network& owner, ParameterEntry& entry, std::string const& path,
                    data const& value, std::vector<PendingChange>& changes, int depth = 0) {
  if (depth > 1000)
    throw RuntimeError("parameter '" + path + "' is bound in a cycle");
  PendingChange change;
  change.parameter = &entry;
  change.owner = &owner;
  change.value = parameter_value(entry, value, "parameter '" + path + "'");
  changes.push_back(change);
  for (Binding const& binding : entry.bindings) {
    std::string const target = full(binding.path, binding.input);
    if (auto* const node = dynamic_cast<Node*>(binding.node)) {
      settable_input(*node, binding.path, binding.input);
      refuse_fixed_while_running(owner, *node, binding.input, target);
      PendingChange setting;
      setting.node = node;
      setting.input = binding.input;
      setting.value = setting_value(*node, binding.input, change.value,
                                    "parameter '" + path + "' sets '" + target + "'");
      changes.push_back(setting);
    } else if (auto* const nested = dynamic_cast<Network*>(binding.node)) {
      ParameterEntry* const inner = ParameterTable::of(*nested).entry(binding.input);
      if (inner == nullptr)
        throw RuntimeError("network '" + binding.path + "' has no parameter '" + binding.input +
                           "'");
      plan_parameter(*nested, *inner, target, change.value, changes, depth + 1);
    }
  }
}

struct Notice {
  Network* owner;
  std::string path;
  bool is_parameter;
  data value;
  std::uint64_t sequence;
};

// Stores the planned values and raises the version of every node concerned; returns what the
// callbacks are told. The settings mutex is held.
std::vector<Notice> commit(std::vector<PendingChange> const& changes) {
  std::vector<Notice> notices;
  for (PendingChange const& change : changes) {
    std::uint64_t const sequence = ++detail::_last_sequence;
    if (change.parameter != nullptr) {
      change.parameter->value = change.value;
      notices.push_back(
          Notice{change.owner, change.parameter->declared.name(), true, change.value, sequence});
    } else {
      ParameterTable::live(*change.node).values[change.input] = change.value;
      ParameterTable::raise_version(*change.node);
    }
  }
  return notices;
}

std::vector<std::shared_ptr<detail::CallbackState>> callbacks_of(Network& network) {
  std::vector<std::shared_ptr<detail::CallbackState>> list;
  if (ParameterTable const* const table = ParameterTable::find(network))
    for (auto const& entry : table->callbacks)
      list.push_back(entry.second);
  return list;
}

// Calls the callbacks of `notice.owner` and of every network around it, each with the path from
// its own network. The settings mutex is not held.
void announce(std::vector<Notice> const& notices) {
  for (Notice const& notice : notices) {
    Network* network = notice.owner;
    std::string path = notice.path;
    while (network != nullptr) {
      std::vector<std::shared_ptr<detail::CallbackState>> callbacks;
      {
        MutexLock lock(detail::settings_mutex());
        callbacks = callbacks_of(*network);
        for (auto const& state : callbacks)
          ++state->running;
      }
      SettingChange const change{path, notice.is_parameter, notice.value, notice.sequence};
      for (auto const& state : callbacks) {
        void const* const outer = detail::_running_callback;
        detail::_running_callback = state.get();
        try {
          state->callback(change);
        } catch (...) {
        }
        detail::_running_callback = outer;
      }
      {
        MutexLock lock(detail::settings_mutex());
        for (auto const& state : callbacks)
          --state->running;
      }
      if (!callbacks.empty())
        detail::callback_ended().notify_all();
      Network* const parent = ParameterTable::parent(*network);
      // A parameter of the network itself ("threshold") becomes one of a node ("low.threshold");
      // a path with a node in it gains a level ("low/gt.B").
      if (parent != nullptr)
        path = network->name() + (path.find('.') == std::string::npos ? "." : "/") + path;
      network = parent;
    }
  }
}

// The notice of a setting changed directly: owned by the network that holds the node.
Notice setting_notice(Network& from, Target const& target, data const& value,
                      std::uint64_t sequence) {
  // The node's own network and its path there: the last name of the path, in the network that
  // holds it.
  Network* owner = &from;
  std::string node_path = target.path;
  std::size_t const slash = node_path.rfind('/');
  if (slash != std::string::npos) {
    owner = dynamic_cast<Network*>(from.find_node(node_path.substr(0, slash)));
    node_path = node_path.substr(slash + 1);
  }
  return Notice{owner, full(node_path, target.member), false, value, sequence};
}

}  // namespace

// --- Node ----------------------------------------------------------------------------------------

bool detail::latest_setting(Node const& node, std::string const& input, data& value) {
  MutexLock lock(detail::settings_mutex());
  LiveSettings const* const live = ParameterTable::live_of(node);
  if (live == nullptr)
    return false;
  auto const found = live->values.find(input);
  if (found == live->values.end())
    return false;
  value = found->second;
  return true;
}

void Node::set_input_rule(std::string const& input, ValueRule rule) {
  MutexLock lock(detail::settings_mutex());
  ParameterTable::live(*this).rules[input] = std::move(rule);
}

ValueRule Node::input_rule(std::string const& input) const {
  MutexLock lock(detail::settings_mutex());
  return rule_while_locked(*this, input);
}

void Node::apply_settings() {
  // Acquire: pairs with the release of the change that raised the version.
  std::uint64_t const version = settings_version_.load(std::memory_order_acquire);
  if (version == applied_version_)
    return;
  std::vector<std::pair<DataProxy*, data>> values;
  {
    MutexLock lock(detail::settings_mutex());
    applied_version_ = settings_version_.load(std::memory_order_relaxed);
    for (auto const& entry : live_->values)
      values.emplace_back(inputs_->query(entry.first), entry.second);
  }
  for (auto const& entry : values)
    entry.first->set_static(entry.second);
}

// --- Network -------------------------------------------------------------------------------------

BaseNode* Network::find_node(std::string const& path) const {
  Network const* current = this;
  std::size_t begin = 0;
  while (true) {
    std::size_t const slash = path.find('/', begin);
    std::string const name = path.substr(begin, slash == std::string::npos ? slash : slash - begin);
    BaseNode* found = nullptr;
    for (auto const& node : current->nodes()) {
      if (node->name() == name) {
        found = node.get();
        break;
      }
    }
    if (found == nullptr || slash == std::string::npos)
      return found;
    current = dynamic_cast<Network const*>(found);
    if (current == nullptr)
      return nullptr;
    begin = slash + 1;
  }
}

void Network::add_parameter(Parameter const& parameter) {
  std::string const& name = parameter.name();
  bool const plain = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return c == '.' || c == '/' || c == '=' || c == ' ' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
  if (!plain)
    throw RuntimeError("network '" + name_ + "': '" + name + "' is not a parameter name");
  if (inputs_->has(name) || outputs_->has(name) || def_->input_terminals().count(name) != 0 ||
      def_->output_terminals().count(name) != 0)
    throw RuntimeError("network '" + name_ + "': parameter '" + name +
                       "' collides with the terminal '" + name + "'");
  std::string const problem = parameter.rule().problem(parameter.default_value());
  if (!problem.empty())
    throw RuntimeError("network '" + name_ + "': parameter '" + name + "': the default " + problem);
  MutexLock lock(detail::settings_mutex());
  ParameterTable& table = ParameterTable::of(*this);
  if (table.entry(name) != nullptr)
    throw RuntimeError("network '" + name_ + "': parameter '" + name + "' is declared twice");
  table.entries.push_back(ParameterEntry{parameter, parameter.default_value(), {}, ""});
}

bool Network::has_parameter(std::string const& name) const {
  MutexLock lock(detail::settings_mutex());
  return entry_of(*this, name) != nullptr;
}

void Network::bind_parameter(std::string const& parameter, BaseNode& node,
                             std::string const& input) {
  // The node's path from this network, found by identity.
  std::string node_path;
  bool found = false;
  std::function<void(Network const&, std::string const&)> walk = [&](Network const& network,
                                                                     std::string const& prefix) {
    for (auto const& inner : network.nodes()) {
      if (found)
        return;
      std::string const path = prefix + inner->name();
      if (inner.get() == &node) {
        node_path = path;
        found = true;
        return;
      }
      if (auto const* const nested = dynamic_cast<Network const*>(inner.get()))
        walk(*nested, path + "/");
    }
  };
  walk(*this, "");
  std::string const target = full(node_path, input);
  if (!found)
    throw RuntimeError("network '" + name_ + "': parameter '" + parameter + "' cannot set '" +
                       node.name() + "." + input + "': the node is not in this network");

  std::vector<PendingChange> changes;
  {
    MutexLock lock(detail::settings_mutex());
    ParameterTable& table = ParameterTable::of(*this);
    ParameterEntry* const entry = table.entry(parameter);
    if (entry == nullptr)
      throw RuntimeError("network '" + name_ + "' has no parameter '" + parameter + "'");
    std::string const what = "parameter '" + parameter + "' sets '" + target + "'";
    if (auto* const runtime = dynamic_cast<Node*>(&node)) {
      if (!runtime->input_map().has(input))
        throw RuntimeError(what + ": node '" + node_path + "' has no input '" + input +
                           "' (its inputs: " + join(runtime->get_input_names()) + ")");
      DataProxy& proxy = *runtime->input_map().query(input);
      if (proxy.is_connected() && !proxy.is_static() && proxy.get_upstream() != nullptr)
        throw RuntimeError(what + ": the input is wired");
      LiveSettings& live = ParameterTable::live(*runtime);
      auto const follows = live.followed.find(input);
      if (follows != live.followed.end())
        throw RuntimeError(what + ": it follows the parameter '" + follows->second + "' already");
      data const value = setting_value(*runtime, input, entry->value, what);
      // Before any run, on the host thread: the input takes the value at once.
      proxy.set_static(value);
      live.values[input] = value;
      live.followed[input] = parameter;
      ParameterTable::raise_version(*runtime);
      ParameterTable::mark_applied(*runtime);
    } else if (auto* const nested = dynamic_cast<Network*>(&node)) {
      ParameterEntry* const inner = ParameterTable::of(*nested).entry(input);
      if (inner == nullptr)
        throw RuntimeError(what + ": network '" + node_path + "' has no parameter '" + input + "'");
      if (!inner->followed.empty())
        throw RuntimeError(what + ": it follows the parameter '" + inner->followed + "' already");
      plan_parameter(*nested, *inner, target, entry->value, changes);
      inner->followed = parameter;
    } else {
      throw RuntimeError(what + ": the node takes no settings");
    }
    entry->bindings.push_back(Binding{&node, input, node_path});
    commit(changes);
  }
  // Bound before any run: the nodes concerned take the values when the run starts.
}

void Network::set_setting(std::string const& path, data const& value) {
  Target const target = resolve(*this, path);
  if (target.node == nullptr) {
    if (!target.network->has_parameter(target.member))
      throw RuntimeError("network '" + name_ + "' has no parameter '" + path + "'");
    throw RuntimeError("'" + path + "' is a parameter, not a setting; set the parameter");
  }
  Notice notice{};
  {
    MutexLock lock(detail::settings_mutex());
    settable_input(*target.node, target.path, target.member);
    refuse_fixed_while_running(*this, *target.node, target.member, path);
    LiveSettings& live = ParameterTable::live(*target.node);
    auto const follows = live.followed.find(target.member);
    if (follows != live.followed.end())
      throw RuntimeError("setting '" + path + "' follows the parameter '" +
                         parameter_path(target.path, follows->second) + "'; set the parameter");
    data const converted =
        setting_value(*target.node, target.member, value, "setting '" + path + "'");
    live.values[target.member] = converted;
    ParameterTable::raise_version(*target.node);
    notice = setting_notice(*this, target, converted, ++detail::_last_sequence);
  }
  announce({notice});
}

void Network::set_parameter(std::string const& path, data const& value) {
  Target const target = resolve(*this, path);
  if (target.network == nullptr)
    throw RuntimeError("network '" + name_ + "' has no parameter '" + path + "'");
  std::vector<Notice> notices;
  {
    MutexLock lock(detail::settings_mutex());
    ParameterEntry* const entry = ParameterTable::of(*target.network).entry(target.member);
    if (entry == nullptr)
      throw RuntimeError("network '" + name_ + "' has no parameter '" + path + "'");
    if (!entry->followed.empty())
      throw RuntimeError("parameter '" + path + "' follows the parameter '" + entry->followed +
                         "' of the network around it; set that one");
    std::vector<PendingChange> changes;
    plan_parameter(*target.network, *entry, path, value, changes);
    notices = commit(changes);
  }
  announce(notices);
}

bool Network::is_parameter(std::string const& path) const {
  Target target;
  try {
    target = resolve(*this, path);
  } catch (RuntimeError const&) {
    return false;
  }
  return target.network != nullptr && target.network->has_parameter(target.member);
}

void Network::set(std::string const& path, data const& value) {
  if (is_parameter(path))
    set_parameter(path, value);
  else
    set_setting(path, value);
}

data Network::value_of(std::string const& path) const {
  Target const target = resolve(*this, path);
  if (target.network != nullptr) {
    MutexLock lock(detail::settings_mutex());
    if (ParameterEntry const* const entry = entry_of(*target.network, target.member))
      return entry->value;
    throw RuntimeError("network '" + name_ + "' has no parameter '" + path + "'");
  }
  return setting(path).value;
}

namespace {

ParameterInfo info_of(ParameterEntry const& entry, std::string const& prefix) {
  ParameterInfo info;
  info.path = full(prefix, entry.declared.name());
  info.type = entry.declared.type();
  info.value = entry.value;
  info.default_value = entry.declared.default_value();
  info.rule = entry.declared.rule();
  info.description = entry.declared.description();
  for (Binding const& binding : entry.bindings)
    info.bound.push_back(full(binding.path, binding.input));
  return info;
}

// The parameters of `network` and of the networks nested in it; the settings mutex is held.
void collect_parameters(Network const& network, std::string const& prefix,
                        std::vector<ParameterInfo>& out) {
  if (ParameterTable const* const table = ParameterTable::find(network))
    for (ParameterEntry const& entry : table->entries)
      out.push_back(info_of(entry, prefix));
  for (auto const& node : network.nodes())
    if (auto const* const nested = dynamic_cast<Network const*>(node.get()))
      collect_parameters(*nested, prefix.empty() ? nested->name() : prefix + "/" + nested->name(),
                         out);
}

// The settings of `node` at `path`; the settings mutex is held.
void collect_settings(Node& node, std::string const& path, std::vector<SettingInfo>& out) {
  LiveSettings const* const live = ParameterTable::live_of(node);
  for (std::string const& input : node.get_input_names()) {
    DataProxy& proxy = *node.input_map().query(input);
    if (!proxy.is_static())
      continue;
    SettingInfo info;
    info.path = path + "." + input;
    info.default_value = terminal_default(node, input);
    bool found = false;
    if (live != nullptr) {
      auto const value = live->values.find(input);
      if (value != live->values.end()) {
        info.value = value->second;
        found = true;
      }
      auto const follows = live->followed.find(input);
      if (follows != live->followed.end())
        info.parameter = parameter_path(path, follows->second);
    }
    if (!found) {
      // Never changed during a run: the proxy's own value is the one given before it.
      info.value = proxy.last();
    }
    out.push_back(std::move(info));
  }
}

void collect_all_settings(Network const& network, std::string const& prefix,
                          std::vector<SettingInfo>& out,
                          std::vector<std::pair<Node*, std::size_t>>& placed) {
  for (auto const& node : network.nodes()) {
    std::string const path = prefix + node->name();
    if (auto* const runtime = dynamic_cast<Node*>(node.get())) {
      placed.emplace_back(runtime, out.size());
      collect_settings(*runtime, path, out);
    } else if (auto const* const nested = dynamic_cast<Network const*>(node.get())) {
      collect_all_settings(*nested, path + "/", out, placed);
    }
  }
}

}  // namespace

std::vector<ParameterInfo> Network::parameters() const {
  std::vector<ParameterInfo> list;
  MutexLock lock(detail::settings_mutex());
  collect_parameters(*this, "", list);
  return list;
}

ParameterInfo Network::parameter(std::string const& path) const {
  Target const target = resolve(*this, path);
  if (target.network != nullptr) {
    MutexLock lock(detail::settings_mutex());
    if (ParameterEntry const* const entry = entry_of(*target.network, target.member))
      return info_of(*entry, target.path);
  }
  throw RuntimeError("network '" + name_ + "' has no parameter '" + path + "'");
}

std::vector<SettingInfo> Network::settings() const {
  std::vector<SettingInfo> list;
  std::vector<std::pair<Node*, std::size_t>> placed;
  {
    MutexLock lock(detail::settings_mutex());
    collect_all_settings(*this, "", list, placed);
  }
  // The rules are looked up after the walk: each takes the settings mutex itself.
  for (std::size_t i = 0; i < placed.size(); ++i) {
    std::size_t const end = i + 1 < placed.size() ? placed[i + 1].second : list.size();
    for (std::size_t at = placed[i].second; at < end; ++at) {
      std::string const& path = list[at].path;
      list[at].rule = placed[i].first->input_rule(path.substr(path.rfind('.') + 1));
    }
  }
  return list;
}

SettingInfo Network::setting(std::string const& path) const {
  Target const target = resolve(*this, path);
  if (target.node == nullptr) {
    if (!target.network->has_parameter(target.member))
      throw RuntimeError("network '" + name_ + "' has no parameter '" + path + "'");
    throw RuntimeError("'" + path + "' is a parameter, not a setting");
  }
  std::vector<SettingInfo> list;
  {
    MutexLock lock(detail::settings_mutex());
    settable_input(*target.node, target.path, target.member);
    collect_settings(*target.node, target.path, list);
  }
  for (SettingInfo& info : list) {
    if (info.path == path || info.path == full(target.path, target.member)) {
      info.path = path;
      info.rule = target.node->input_rule(target.member);
      return info;
    }
  }
  throw RuntimeError("input '" + path + "' has no value to replace");
}

std::uint64_t Network::add_change_callback(ChangeCallback callback) {
  auto state = std::make_shared<detail::CallbackState>();
  state->callback = std::move(callback);
  MutexLock lock(detail::settings_mutex());
  ParameterTable& table = ParameterTable::of(*this);
  std::uint64_t const id = table.next_callback++;
  table.callbacks.emplace(id, std::move(state));
  return id;
}

void Network::remove_change_callback(std::uint64_t id) {
  UniqueLock lock(detail::settings_mutex());
  ParameterTable& table = ParameterTable::of(*this);
  auto const found = table.callbacks.find(id);
  if (found == table.callbacks.end())
    return;
  std::shared_ptr<detail::CallbackState> const state = found->second;
  table.callbacks.erase(found);
  if (detail::_running_callback == state.get())
    return;
  detail::callback_ended().wait(lock, [&] { return state->running == 0; });
}

BaseNode& Network::add_input(Input&& input) {
  if (input.source() == nullptr && input.has_value() && has_parameter(input.name())) {
    set_parameter(input.name(), input.value());
    return *this;
  }
  return BaseNode::add_input(std::move(input));
}

}  // namespace zelk

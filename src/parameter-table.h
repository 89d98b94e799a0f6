// The parameter tables of networks and the live settings of nodes (private to the library; see
// src/parameters.cpp for the protocol).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/parameters.h>

namespace zelk::detail {

// What a node holds of its settings beyond its inputs; guarded by the settings mutex.
struct LiveSettings {
  // The last value set, by input.
  std::map<std::string, data> values;
  // The node's own rules (see `Node::set_input_rule`).
  std::map<std::string, ValueRule> rules;
  // The inputs a parameter sets: the parameter's path from the network that declares it.
  std::map<std::string, std::string> followed;
};

struct CallbackState {
  ChangeCallback callback;
  // Calls under way; guarded by the settings mutex.
  int running = 0;
};

struct Binding {
  // Not owned: a node of the network's tree (a `Node` for an input, a `Network` for one of its
  // parameters).
  BaseNode* node;
  std::string input;
  // The path of `node` from the network that declares the parameter.
  std::string path;
};

struct ParameterEntry {
  Parameter declared;
  data value;
  std::vector<Binding> bindings;
  // The parameter of an enclosing network that sets this one; empty when none does.
  std::string followed;
};

// One change about to be made: the values are stored only when every one of them fits.
struct PendingChange {
  Node* node = nullptr;
  std::string input;
  ParameterEntry* parameter = nullptr;
  // The network that declares `parameter`.
  Network* owner = nullptr;
  data value;
};

struct ParameterTable {
  std::vector<ParameterEntry> entries;
  std::map<std::uint64_t, std::shared_ptr<CallbackState>> callbacks;
  std::uint64_t next_callback = 1;

  // The table of `network`, made on first use; the settings mutex is held.
  static ParameterTable& of(Network& network) {
    if (!network.parameters_)
      network.parameters_ = std::make_unique<ParameterTable>();
    return *network.parameters_;
  }
  static ParameterTable const* find(Network const& network) { return network.parameters_.get(); }

  ParameterEntry* entry(std::string const& name) {
    for (ParameterEntry& entry : entries)
      if (entry.declared.name() == name)
        return &entry;
    return nullptr;
  }

  static LiveSettings& live(Node& node) {
    if (!node.live_)
      node.live_ = std::make_unique<LiveSettings>();
    return *node.live_;
  }
  static LiveSettings const* live_of(Node const& node) { return node.live_.get(); }
  static void raise_version(Node& node) {
    // Release: the values stored before it are seen by the thread that sees this version.
    node.settings_version_.fetch_add(1, std::memory_order_release);
  }
  // The inputs hold every value set so far (the host thread, before any run).
  static void mark_applied(Node& node) { node.applied_version_ = node.settings_version_.load(); }
  static Network* parent(Network const& network) { return network.parent_; }
};

// The value last set on `node`'s `input` by a live change, which its input takes at its next
// firing; false when none was set. Takes the settings mutex.
bool latest_setting(Node const& node, std::string const& input, data& value);

}  // namespace zelk::detail

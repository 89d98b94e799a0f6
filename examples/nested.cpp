// nested: networks inside networks, and what `dump_structures` tells about them.
//
// A value goes from a Constant through two nested networks (each a NetworkDef of its own, with a
// named input and output) to Print. Before running, the program prints the records of
// `dump_structures()` as an indented tree: every record names its enclosing network as `parent`,
// and the inputs and outputs say where each value comes from and goes to, across the network
// boundaries too.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <zelk/zelk-lib.h>

using namespace zelk;

namespace {

// The innermost network: IN -> deepest (NOP) -> OUT.
class Inner : public NetworkDef {
 public:
  Inner() : NetworkDef("Inner") {}
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    Node* deepest =
        net.create_node(new node::NOP, new dispatch::TriggeredOneShot("deepest"), "deepest");
    *deepest << Input("INPUT", in["IN"]);
    out["OUT"] << (*deepest)["OUTPUT"];
  }
};

// IN -> first (NOP) -> inner (Inner) -> OUT.
class Stage : public NetworkDef {
 public:
  Stage() : NetworkDef("Stage") {}
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    Node* first = net.create_node(new node::NOP, new dispatch::TriggeredOneShot("first"), "first");
    *first << Input("INPUT", in["IN"]);
    Network* inner = net.create_network(new Inner, nullptr, "inner");
    *inner << Input("IN", (*first)["OUTPUT"]);
    out["OUT"] << (*inner)["OUT"];
  }
};

// source (Constant) -> stage (Stage) -> print (Print).
class Pipeline : public NetworkDef {
 public:
  Pipeline() : NetworkDef("Pipeline") {}
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    Node* source = net.create_node(new node::Constant, new dispatch::OneShot("source"), "source");
    *source << Input("VALUE", "hello from two networks down");
    Network* stage = net.create_network(new Stage, nullptr, "stage");
    *stage << Input("IN", (*source)["OUTPUT"]);
    Node* print =
        net.create_node(new node::Print, new dispatch::TriggeredOneShot("print"), "print");
    *print << Input("INPUT", (*stage)["OUT"]);
  }
};

// Prints the records as a tree; identifiers are shown by the names they stand for.
void print_tree(std::vector<NetworkStructure> const& records) {
  std::map<std::string, std::string> names;
  std::map<std::string, int> depth;
  for (NetworkStructure const& r : records) {
    names[r.identifier] = r.name;
    depth[r.identifier] = r.parent.empty() ? 0 : depth[r.parent] + 1;
  }
  auto name_of = [&](std::string const& identifier) {
    auto found = names.find(identifier);
    return found == names.end() ? identifier : found->second;
  };
  auto targets = [&](std::vector<NetworkOutput> const& list) {
    std::string text;
    for (NetworkOutput const& t : list)
      text += (text.empty() ? "" : ", ") + name_of(t.node) + "." + t.name;
    return text.empty() ? std::string("(nothing)") : text;
  };

  for (NetworkStructure const& r : records) {
    std::string const pad(2 * static_cast<std::size_t>(depth[r.identifier]), ' ');
    // A network's record holds its own name as definition; a node's names its definition.
    std::cout << pad << r.name << ": " << (r.is_network ? "network" : r.definition) << "\n";
    for (std::string const& input : r.inputs) {
      std::cout << pad << "  in  " << input << ": ";
      if (r.input_notes.count(input))
        std::cout << r.input_notes.at(input);
      else if (r.input_sources.count(input) && !r.is_network)
        std::cout << "<- " << name_of(r.input_sources.at(input).node) << "."
                  << r.input_sources.at(input).name;
      else if (r.input_sources.count(input))
        std::cout << "<- " << name_of(r.input_sources.at(input).node);
      if (r.inner_input_targets.count(input))
        std::cout << "; inside -> " << targets(r.inner_input_targets.at(input));
      std::cout << "\n";
    }
    for (std::string const& output : r.outputs) {
      std::cout << pad << "  out " << output << ": ";
      if (r.inner_output_sources.count(output))
        std::cout << "inside <- " << name_of(r.inner_output_sources.at(output).node) << "; ";
      std::cout << "-> "
                << (r.output_targets.count(output) ? targets(r.output_targets.at(output))
                                                   : std::string("(nothing)"))
                << "\n";
    }
  }
}

}  // namespace

int main() {
  Network pipeline(new Pipeline, "pipeline");
  print_tree(pipeline.dump_structures());
  std::cout << "\nrunning:\n" << std::flush;
  pipeline.execute();
}

// The clustered graph (`Network::dump_clustered_graph`), read back with Graphviz's own parser
// (libcgraph): one cluster per nested network, one vertex per node, edges from the real producer
// to the real consumer through network boundaries with their terminal names, loop conditions as
// dashed edges, sinks of no node at one "host" vertex, names that need quoting, and `dot`'s
// acceptance of the text.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <graphviz/cgraph.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/data.h>
#include <zelk/datasink.h>
#include <zelk/dispatch.h>
#include <zelk/input.h>
#include <zelk/node.h>
#include <zelk/node/Iterate.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

#include "file_support.h"
#include "node_fixtures.h"

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSource;
using zelk::DataSourceMap;
using zelk::FunctionalDataSink;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Network;
using zelk::Node;
using zelk::Terminal;
using zelk_test::exited_zero;
using zelk_test::read_file;
using zelk_test::TempFile;
namespace dispatch = zelk::dispatch;
using zelk_test::Built;

// " → " in UTF-8, as the edge labels write it.
std::string const kArrow = " \xe2\x86\x92 ";

// A host definition with the given terminals; these tests never run it.
class Terminals : public zelk::NodeDef {
 public:
  Terminals(std::vector<std::string> const& inputs, std::vector<std::string> const& outputs,
            std::string const& name = "Terminals")
      : NodeDef(name) {
    for (auto const& input : inputs)
      *this << Terminal::in(input, "");
    for (auto const& output : outputs)
      *this >> Terminal::out(output, "");
  }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

// A node with one input "INPUT" (fed from `from`, when given) and one output "OUTPUT".
Node* pass(Network& net, std::string const& name, DataSource* from = nullptr) {
  Node* node = net.create_node(new Terminals({"INPUT"}, {"OUTPUT"}, "Pass"),
                               new dispatch::TriggeredOneShot(), name);
  if (from != nullptr)
    *node << Input("INPUT", *from);
  return node;
}

// A node with only an output "OUTPUT".
Node* source(Network& net, std::string const& name) {
  return net.create_node(new Terminals({}, {"OUTPUT"}, "Source"), new dispatch::OneShot(), name);
}

// A node of no dispatcher with the input "in\\N" and the output "out\\G", terminal names made of
// Graphviz's own label escapes ("\\N" stands for a node's name, "\\G" for the graph's).
Node* odd(Network& net, std::string const& name) {
  return net.create_node(new Terminals({"in\\N"}, {"out\\G"}, "Odd\\E"), nullptr, name);
}

// --- reading the text back ----------------------------------------------------------------------

// A label's text as Graphviz shows it: cgraph has already turned \" into a quote; "\\" is a
// backslash and "\n" a line break.
std::string shown(std::string const& label) {
  std::string text;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '\\' && i + 1 < label.size()) {
      char const next = label[++i];
      text += next == 'n' ? '\n' : next;
    } else {
      text += label[i];
    }
  }
  return text;
}

std::string attribute(void* object, char const* name) {
  std::string key(name);
  char const* const value = agget(object, key.data());
  return value != nullptr ? value : "";
}

// What Graphviz read: the clusters (by the path of their labels, "N/M"), the vertices (their path
// and their label's lines, "N/M/S (Pass)", or "host") and the edges ("P -> N/Q [OUTPUT → INPUT]"
// and the style, if any), each list sorted.
struct Parsed {
  bool ok = false;
  int subgraphs_not_clusters = 0;
  std::vector<std::string> clusters;
  std::vector<std::string> vertices;
  std::vector<std::string> edges;
  int node_count = 0;
  int edge_count = 0;
  std::string graph_label;
};

void read_clusters(Agraph_t* graph, std::string const& prefix, Parsed& parsed,
                   std::map<Agnode_t*, std::string>& paths) {
  for (Agnode_t* node = agfstnode(graph); node != nullptr; node = agnxtnode(graph, node))
    paths[node] = prefix;
  for (Agraph_t* sub = agfstsubg(graph); sub != nullptr; sub = agnxtsubg(sub)) {
    if (std::string(agnameof(sub)).rfind("cluster", 0) != 0) {
      ++parsed.subgraphs_not_clusters;
      continue;
    }
    std::string const path = prefix + shown(attribute(sub, "label"));
    parsed.clusters.push_back(path);
    read_clusters(sub, path + "/", parsed, paths);
  }
}

Parsed parse(std::string const& text) {
  Parsed parsed;
  std::unique_ptr<Agraph_t, int (*)(Agraph_t*)> graph(agmemread(text.c_str()), agclose);
  if (!graph)
    return parsed;
  parsed.ok = agisdirected(graph.get()) != 0 && agisstrict(graph.get()) == 0;
  parsed.graph_label = shown(attribute(graph.get(), "label"));
  parsed.node_count = agnnodes(graph.get());
  parsed.edge_count = agnedges(graph.get());
  std::map<Agnode_t*, std::string> paths;
  read_clusters(graph.get(), "", parsed, paths);
  std::map<Agnode_t*, std::string> names;
  for (Agnode_t* node = agfstnode(graph.get()); node != nullptr;
       node = agnxtnode(graph.get(), node)) {
    std::string const label = shown(attribute(node, "label"));
    // The name and the definition's name, on two lines; the name itself may hold line breaks.
    std::size_t const split = label.rfind('\n');
    std::string const name = split == std::string::npos ? label : label.substr(0, split);
    names[node] = paths[node] + name;
    parsed.vertices.push_back(split == std::string::npos
                                  ? names[node]
                                  : names[node] + " (" + label.substr(split + 1) + ")");
  }
  for (Agnode_t* node = agfstnode(graph.get()); node != nullptr;
       node = agnxtnode(graph.get(), node)) {
    for (Agedge_t* edge = agfstout(graph.get(), node); edge != nullptr;
         edge = agnxtout(graph.get(), edge)) {
      std::string line = names[agtail(edge)] + " -> " + names[aghead(edge)] + " [" +
                         shown(attribute(edge, "label")) + "]";
      std::string const style = attribute(edge, "style");
      if (!style.empty())
        line += " " + style;
      parsed.edges.push_back(line);
    }
  }
  std::sort(parsed.clusters.begin(), parsed.clusters.end());
  std::sort(parsed.vertices.begin(), parsed.vertices.end());
  std::sort(parsed.edges.begin(), parsed.edges.end());
  return parsed;
}

// What the network has: its nested networks and its nodes, by the same paths.
void walk(Network const& network, std::string const& prefix, std::vector<std::string>& clusters,
          std::vector<std::string>& vertices) {
  for (auto const& node : network.nodes()) {
    std::string const path = prefix + node->name();
    if (auto const* nested = dynamic_cast<Network const*>(node.get())) {
      clusters.push_back(path);
      walk(*nested, path + "/", clusters, vertices);
    } else {
      vertices.push_back(path + " (" + node->get_nodedef()->name() + ")");
    }
  }
}

std::string clustered_graph_of(Network const& network) {
  std::ostringstream os;
  network.dump_clustered_graph(os);
  return os.str();
}

std::string edge(std::string const& from, std::string const& output, std::string const& to,
                 std::string const& input, std::string const& style = "") {
  return from + " -> " + to + " [" + output + kArrow + input + "]" +
         (style.empty() ? "" : " " + style);
}

std::string loop(std::string const& from, std::string const& output, std::string const& to) {
  return edge(from, output, to, "loop", "dashed");
}

// --- the networks -------------------------------------------------------------------------------

// A host's own sinks, made on demand and kept alive (longer than the network that feeds them).
class HostSinks {
 public:
  FunctionalDataSink& make() {
    sinks_.push_back(std::make_unique<FunctionalDataSink>([](data const&) {}));
    return *sinks_.back();
  }

 private:
  std::vector<std::unique_ptr<FunctionalDataSink>> sinks_;
};

// A network to draw and the edges its graph must have (in any order).
struct Fixture {
  std::string name;
  std::function<void(Network&, DataSourceMap&, DataSinkMap&, HostSinks&)> build;
  std::vector<std::string> edges;
  // Whether the graph has the vertex "host".
  bool host = false;
};

// gtest names a failing case by its fixture's name, not by its bytes.
void PrintTo(Fixture const& fixture, std::ostream* os) {
  *os << fixture.name;
}

std::vector<Fixture> const& fixtures() {
  static std::vector<Fixture> const table = {
      // P -> N.IN -> Q -> M.IN -> S -> M.OUT -> N.OUT -> R, with M nested inside N.
      {"TwoLevelsOfNesting",
       [](Network& net, DataSourceMap&, DataSinkMap&, HostSinks&) {
         Node* p = source(net, "P");
         Network* n = net.create_network(
             new Built([](Network& outer, DataSourceMap& in, DataSinkMap& out) {
               Node* q = pass(outer, "Q", &in["IN"]);
               Network* m = outer.create_network(
                   new Built([](Network& inner, DataSourceMap& m_in, DataSinkMap& m_out) {
                     Node* s = pass(inner, "S", &m_in["IN"]);
                     m_out["OUT"] << (*s)["OUTPUT"];
                   }),
                   nullptr, "M");
               *m << Input("IN", (*q)["OUTPUT"]);
               out["OUT"] << (*m)["OUT"];
             }),
             nullptr, "N");
         *n << Input("IN", (*p)["OUTPUT"]);
         pass(net, "R", &(*n)["OUT"]);
       },
       {edge("P", "OUTPUT", "N/Q", "INPUT"), edge("N/Q", "OUTPUT", "N/M/S", "INPUT"),
        edge("N/M/S", "OUTPUT", "R", "INPUT")}},

      // A feeds B beside it and N's input, which feeds X and Y inside; X feeds Z beside it and
      // N's output, which feeds C and D outside.
      {"FanOutInsideAndAcrossBoundaries",
       [](Network& net, DataSourceMap&, DataSinkMap&, HostSinks&) {
         Node* a = source(net, "A");
         pass(net, "B", &(*a)["OUTPUT"]);
         Network* n =
             net.create_network(new Built([](Network& inner, DataSourceMap& in, DataSinkMap& out) {
                                  Node* x = pass(inner, "X", &in["IN"]);
                                  pass(inner, "Y", &in["IN"]);
                                  pass(inner, "Z", &(*x)["OUTPUT"]);
                                  out["OUT"] << (*x)["OUTPUT"];
                                }),
                                nullptr, "N");
         *n << Input("IN", (*a)["OUTPUT"]);
         pass(net, "C", &(*n)["OUT"]);
         pass(net, "D", &(*n)["OUT"]);
       },
       {edge("A", "OUTPUT", "B", "INPUT"), edge("A", "OUTPUT", "N/X", "INPUT"),
        edge("A", "OUTPUT", "N/Y", "INPUT"), edge("N/X", "OUTPUT", "N/Z", "INPUT"),
        edge("N/X", "OUTPUT", "C", "INPUT"), edge("N/X", "OUTPUT", "D", "INPUT")}},

      // SUM.OUTPUT -> LAG -> SUM.BACK beside each other, and a ring through a boundary:
      // N/F -> N.OUT -> G -> N.IN -> N/F.
      {"FeedbackLoops",
       [](Network& net, DataSourceMap&, DataSinkMap&, HostSinks&) {
         Node* in = source(net, "IN");
         Node* sum = net.create_node(new Terminals({"INPUT", "BACK"}, {"OUTPUT"}, "Sum"),
                                     new dispatch::TriggeredOneShot(), "SUM");
         *sum << Input("INPUT", (*in)["OUTPUT"]);
         Node* lag = pass(net, "LAG", &(*sum)["OUTPUT"]);
         *sum << Input("BACK", (*lag)["OUTPUT"]);
         Network* n = net.create_network(
             new Built([](Network& inner, DataSourceMap& n_in, DataSinkMap& n_out) {
               Node* f = pass(inner, "F", &n_in["IN"]);
               n_out["OUT"] << (*f)["OUTPUT"];
             }),
             nullptr, "N");
         Node* g = pass(net, "G", &(*n)["OUT"]);
         *n << Input("IN", (*g)["OUTPUT"]);
       },
       {edge("IN", "OUTPUT", "SUM", "INPUT"), edge("SUM", "OUTPUT", "LAG", "INPUT"),
        edge("LAG", "OUTPUT", "SUM", "BACK"), edge("N/F", "OUTPUT", "G", "INPUT"),
        edge("G", "OUTPUT", "N/F", "INPUT")}},

      // I's own output is its loop condition (a dashed edge back to itself); C's output is the
      // loop condition of K inside N, through N's input, which also feeds K's data input.
      {"LoopConditions",
       [](Network& net, DataSourceMap&, DataSinkMap&, HostSinks&) {
         Node* i = net.create_node(new zelk::node::Iterate(), new dispatch::Repeat(), "I");
         *i << LoopCondition((*i)["OUTPUT"]);
         pass(net, "USE", &(*i)["OUTPUT"]);
         Node* c = source(net, "C");
         Network* n =
             net.create_network(new Built([](Network& inner, DataSourceMap& in, DataSinkMap&) {
                                  Node* k = pass(inner, "K", &in["GO"]);
                                  *k << LoopCondition(in["GO"]);
                                }),
                                nullptr, "N");
         *n << Input("GO", (*c)["OUTPUT"]);
       },
       {loop("I", "OUTPUT", "I"), edge("I", "OUTPUT", "USE", "INPUT"),
        edge("C", "OUTPUT", "N/K", "INPUT"), loop("C", "OUTPUT", "N/K")}},

      // Names and terminals that cannot stand bare in DOT, among them Graphviz's own escapes
      // ("\N" is a node's name, "\G" the graph's) and the keywords.
      {"NamesThatNeedQuoting",
       [](Network& net, DataSourceMap&, DataSinkMap&, HostSinks&) {
         Node* audio = net.create_node(new Terminals({}, {"out put"}, "Def \"A\""),
                                       new dispatch::OneShot(), "audio in");
         Network* stage =
             net.create_network(new Built([](Network& inner, DataSourceMap& in, DataSinkMap& out) {
                                  Node* hi = odd(inner, "say \"hi\"");
                                  *hi << Input("in\\N", in["IN"]);
                                  Node* path = odd(inner, "C:\\dir\\");
                                  *path << Input("in\\N", (*hi)["out\\G"]);
                                  out["OUT"] << (*path)["out\\G"];
                                }),
                                nullptr, "feature stage\n(two lines)");
         *stage << Input("IN", (*audio)["out put"]);
         Node* keyword = odd(net, "node");
         *keyword << Input("in\\N", (*stage)["OUT"]);
         Node* empty = odd(net, "");
         *empty << Input("in\\N", (*keyword)["out\\G"]);
       },
       {edge("audio in", "out put", "feature stage\n(two lines)/say \"hi\"", "in\\N"),
        edge("feature stage\n(two lines)/say \"hi\"", "out\\G",
             "feature stage\n(two lines)/C:\\dir\\", "in\\N"),
        edge("feature stage\n(two lines)/C:\\dir\\", "out\\G", "node", "in\\N"),
        edge("node", "out\\G", "", "in\\N")}},

      // Three nodes named "level": one beside two nested networks that hold one each.
      {
          "SameNamesInDifferentNetworks",
          [](Network& net, DataSourceMap&, DataSinkMap&, HostSinks&) {
            Node* src = source(net, "src");
            Node* level = pass(net, "level", &(*src)["OUTPUT"]);
            std::vector<Network*> sides;
            for (char const* name : {"left", "right"}) {
              sides.push_back(net.create_network(
                  new Built([](Network& inner, DataSourceMap& in, DataSinkMap& out) {
                    Node* inner_level = pass(inner, "level", &in["IN"]);
                    out["OUT"] << (*inner_level)["OUTPUT"];
                  }),
                  nullptr, name));
              *sides.back() << Input("IN", (*level)["OUTPUT"]);
            }
            Node* join = net.create_node(new Terminals({"A", "B"}, {}, "Join"), nullptr, "join");
            *join << Input("A", (*sides[0])["OUT"]) << Input("B", (*sides[1])["OUT"]);
          },
          {edge("src", "OUTPUT", "level", "INPUT"), edge("level", "OUTPUT", "left/level", "INPUT"),
           edge("level", "OUTPUT", "right/level", "INPUT"),
           edge("left/level", "OUTPUT", "join", "A"), edge("right/level", "OUTPUT", "join", "B")}},

      // A host's own sink on a node's output and on the outermost network's output; a network
      // output that nothing takes draws nothing.
      {"SinksOfNoNodeMeetAtTheHost",
       [](Network& net, DataSourceMap&, DataSinkMap& out, HostSinks& host) {
         Node* x = source(net, "X");
         Node* y = pass(net, "Y", &(*x)["OUTPUT"]);
         host.make() << (*x)["OUTPUT"];
         out["RESULT"] << (*y)["OUTPUT"];
         host.make() << net["RESULT"];
         out["UNUSED"] << (*x)["OUTPUT"];
       },
       {edge("X", "OUTPUT", "Y", "INPUT"), edge("X", "OUTPUT", "host", "(sink)", "dotted"),
        edge("Y", "OUTPUT", "host", "(sink)", "dotted")},
       true},
  };
  return table;
}

class ClusteredGraph : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    Fixture const& fixture = GetParam();
    network_ = std::make_unique<Network>(
        new Built([this, &fixture](Network& net, DataSourceMap& in, DataSinkMap& out) {
          fixture.build(net, in, out, hosts_);
        }),
        "net");
    text_ = clustered_graph_of(*network_);
  }

  HostSinks hosts_;
  std::unique_ptr<Network> network_;
  std::string text_;
};

TEST_P(ClusteredGraph, GraphvizReadsOneClusterPerNestedNetworkOneVertexPerNodeAndTheRealEdges) {
  Parsed const parsed = parse(text_);
  ASSERT_TRUE(parsed.ok) << "libcgraph could not read (or read no plain digraph in):\n" << text_;
  EXPECT_EQ(parsed.graph_label, "net");
  EXPECT_EQ(parsed.subgraphs_not_clusters, 0) << text_;

  std::vector<std::string> clusters;
  std::vector<std::string> vertices;
  walk(*network_, "", clusters, vertices);
  if (GetParam().host)
    vertices.push_back("host");
  std::sort(clusters.begin(), clusters.end());
  std::sort(vertices.begin(), vertices.end());
  EXPECT_EQ(parsed.clusters, clusters) << text_;
  EXPECT_EQ(parsed.node_count, static_cast<int>(vertices.size())) << text_;
  EXPECT_EQ(parsed.vertices, vertices) << text_;

  std::vector<std::string> edges = GetParam().edges;
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(parsed.edge_count, static_cast<int>(edges.size())) << text_;
  EXPECT_EQ(parsed.edges, edges) << text_;
}

// --- Graphviz's dot ------------------------------------------------------------------------------

TEST_P(ClusteredGraph, DotRendersItWithoutAWord) {
  if (!exited_zero(std::system("command -v dot >/dev/null 2>&1")))
    GTEST_SKIP() << "Graphviz's dot is not on the PATH (scripts/install-deps.sh installs it)";
  TempFile dot_file(".dot");
  TempFile svg_file(".svg");
  TempFile errors(".err");
  ASSERT_FALSE(dot_file.path().empty() || svg_file.path().empty() || errors.path().empty());
  {
    std::ofstream out(dot_file.path());
    out << text_;
  }
  std::string const render =
      "dot -Tsvg '" + dot_file.path() + "' -o '" + svg_file.path() + "' 2>'" + errors.path() + "'";
  EXPECT_TRUE(exited_zero(std::system(render.c_str()))) << "dot -Tsvg rejected:\n"
                                                        << text_ << "\n"
                                                        << read_file(errors.path());
  EXPECT_EQ(read_file(errors.path()), "") << text_;
  EXPECT_NE(read_file(svg_file.path()).find("<svg"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Networks, ClusteredGraph, ::testing::ValuesIn(fixtures()),
                         [](::testing::TestParamInfo<Fixture> const& info) {
                           return info.param.name;
                         });

// --- the text itself
// ------------------------------------------------------------------------------

TEST(ClusteredGraphText, OneDigraphLeftToRightWithClustersAndLabelledBoxes) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* p = source(net, "P");
                    Network* n = net.create_network(
                        new Built([](Network& inner, DataSourceMap& in, DataSinkMap&) {
                          pass(inner, "Q", &in["IN"]);
                        }),
                        nullptr, "N");
                    *n << Input("IN", (*p)["OUTPUT"]);
                  }),
                  "net");
  std::string const text = clustered_graph_of(network);
  EXPECT_EQ(text.rfind("digraph {\n", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  std::vector<std::string> const parts = {"rankdir=LR",
                                          "node [shape=box",
                                          "fontname=",
                                          "  n1 [label=\"P\\nSource\"];\n",
                                          "  subgraph cluster_1 {\n",
                                          "label=\"N\"",
                                          "    n2 [label=\"Q\\nPass\"];\n",
                                          "  n1 -> n2 [label=\"OUTPUT" + kArrow + "INPUT\"];\n"};
  for (std::string const& part : parts) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " missing from\n" << text;
  }
  EXPECT_EQ(text.find("host"), std::string::npos) << "no sink of no node, no host vertex";
}

TEST(ClusteredGraphText, DumpGraphIsUnchangedByIt) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* p = source(net, "low pass");
                    pass(net, "node", &(*p)["OUTPUT"]);
                  }),
                  "net");
  std::ostringstream before;
  network.dump_graph(before, true);
  (void)clustered_graph_of(network);
  std::ostringstream after;
  network.dump_graph(after, true);
  EXPECT_EQ(before.str(), "digraph {\n\"low pass\"\n\"low pass\" -> \"node\"\n\"node\"\n}\n");
  EXPECT_EQ(after.str(), before.str());
}

TEST(ClusteredGraphText, TheGraphOfANestedNetworkSendsWhatLeavesItToTheHost) {
  Network* inner = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* p = source(net, "P");
                    inner = net.create_network(
                        new Built([](Network& n, DataSourceMap& in, DataSinkMap& out) {
                          Node* q = pass(n, "Q", &in["IN"]);
                          out["OUT"] << (*q)["OUTPUT"];
                        }),
                        nullptr, "N");
                    *inner << Input("IN", (*p)["OUTPUT"]);
                    pass(net, "R", &(*inner)["OUT"]);
                  }),
                  "net");
  std::string const text = clustered_graph_of(*inner);
  Parsed const parsed = parse(text);
  ASSERT_TRUE(parsed.ok) << text;
  EXPECT_EQ(parsed.graph_label, "N");
  EXPECT_TRUE(parsed.clusters.empty()) << text;
  EXPECT_EQ(parsed.vertices, (std::vector<std::string>{"Q (Pass)", "host"})) << text;
  // R's input is outside the graph: its edge goes to the host, with R's terminal name.
  EXPECT_EQ(parsed.edges,
            (std::vector<std::string>{edge("Q", "OUTPUT", "host", "INPUT", "dotted")}))
      << text;
}

}  // namespace

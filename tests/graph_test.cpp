// Graph export and identifiers: the DOT lines of nodes and networks (order, repeats, nested
// networks, sinks of no node), the quoting of names that cannot stand bare in DOT, Graphviz's
// acceptance of the text, and the form of node and network identifiers.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/dispatch.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/input.h>
#include <zelk/node.h>
#include <zelk/node/Constant.h>
#include <zelk/node/Iterate.h>
#include <zelk/node/NOP.h>
#include <zelk/node/NOT.h>
#include <zelk/node/Print.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

#include "file_support.h"
#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::FunctionalDataSink;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Network;
using zelk::NetworkDef;
using zelk::Node;
using zelk::Terminal;
using zelk_test::exited_zero;
using zelk_test::read_file;
using zelk_test::TempFile;
namespace dispatch = zelk::dispatch;
namespace builtin = zelk::node;
using zelk_test::address_of;
using zelk_test::Built;

// A host definition with the given terminals; these tests never run it.
class Terminals : public zelk::NodeDef {
 public:
  // Terminals are declared in the order of the vectors, which lets a test set that order against
  // the order of the names.
  Terminals(std::vector<std::string> const& inputs, std::vector<std::string> const& outputs)
      : NodeDef("Terminals") {
    for (auto const& name : inputs)
      *this << Terminal::in(name, "");
    for (auto const& name : outputs)
      *this >> Terminal::out(name, "");
  }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

// Starts a graph: its input is a literal value and not a connection, so no edge leads to it.
Node* constant(Network& net, std::string const& name) {
  Node* node = net.create_node(new builtin::Constant(), new dispatch::OneShot(), name);
  *node << Input("VALUE", "1");
  return node;
}

// One input and one output. The connection is made before the helper returns, so for a shared
// source the order of these calls is the order of its edge lines.
Node* nop(Network& net, std::string const& name, zelk::DataSource& from) {
  Node* node = net.create_node(new builtin::NOP(), new dispatch::TriggeredOneShot(), name);
  *node << Input("INPUT", from);
  return node;
}

// Ends a chain: it appears as the target of an edge and with a name line of its own.
Node* print(Network& net, std::string const& name, zelk::DataSource& from) {
  Node* node = net.create_node(new builtin::Print(), new dispatch::TriggeredOneShot(), name);
  *node << Input("INPUT", from);
  return node;
}

// Takes the common base, so a nested network can be written on its own as well as the outermost
// one. `top` adds the "digraph {" and "}" lines; without it the text is the body alone.
std::string graph_of(zelk::BaseNode const& node, bool top) {
  std::ostringstream os;
  node.dump_graph(os, top);
  return os.str();
}

// Records the text written so far at every flush of the stream.
class FlushRecorder : public std::stringbuf {
 public:
  // Entries are cumulative: each is the whole text up to that flush, not just what was added since
  // the one before.
  std::vector<std::string> flushes;

 protected:
  // `std::ostream::flush`, and so `std::endl`, arrives here. Returning 0 reports success; -1 would
  // set the stream's badbit and later writes would be lost.
  int sync() override {
    flushes.push_back(str());
    return 0;
  }
};

// --- lines ------------------------------------------------------------------------------------

TEST(Graph, TwoNodesWriteFiveLinesEachFlushedAndWithoutTopTheMiddleThree) {
  // A gives a name line and one edge line, B a name line; with the two lines around them that
  // makes five.
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* a = constant(net, "A");
                    print(net, "B", (*a)["OUTPUT"]);  // no outputs: only its name line
                  }),
                  "net");
  FlushRecorder buffer;
  std::ostream os(&buffer);
  network.dump_graph(os, true);
  EXPECT_EQ(buffer.str(), "digraph {\nA\nA -> B\nB\n}\n");
  // Five snapshots, each one line longer than the last, prove a flush after every line. A single
  // flush at the end would leave one entry.
  EXPECT_EQ(buffer.flushes, (std::vector<std::string>{
                                "digraph {\n", "digraph {\nA\n", "digraph {\nA\nA -> B\n",
                                "digraph {\nA\nA -> B\nB\n", "digraph {\nA\nA -> B\nB\n}\n"}));

  EXPECT_EQ(graph_of(network, false), "A\nA -> B\nB\n");
}

TEST(Graph, OutputsInNameOrderSinksInConnectionOrderOneLinePerConnection) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    // Declared Y before X: the lines still follow the name order of the outputs.
                    Node* s = net.create_node(new Terminals({}, {"Y", "X"}), nullptr, "S");
                    // A null dispatcher is enough, since the nodes are drawn and not run.
                    Node* j = net.create_node(new Terminals({"A", "B", "C"}, {}), nullptr, "J");
                    Node* k = net.create_node(new Terminals({"IN"}, {}), nullptr, "K");
                    *j << Input("A", (*s)["X"]);
                    *k << Input("IN", (*s)["X"]);
                    *j << Input("C", (*s)["X"]);
                    *j << Input("B", (*s)["Y"]);
                  }),
                  "net");
  // X comes first, with its sinks as they were connected: J by A, K by IN, J by C. Y follows with
  // J by B. The three lines from S to J are not merged, and they do not follow the names of J's
  // inputs.
  EXPECT_EQ(graph_of(network, false), "S\nS -> J\nS -> K\nS -> J\nS -> J\nJ\nK\n");
}

TEST(Graph, NestedNetworksAreTheFarEndAndTheirBoundariesDrawNoEdges) {
  // P -> N.IN -> Q -> M.IN -> S -> M.OUT -> N.OUT -> R, with M nested inside N.
  Network network(
      new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* p = constant(net, "P");
        // Inside a builder the two maps are the network's own boundary: `in` is read as a source
        // and `out` is fed as a sink. From outside, the same terminals are reached through `Input`
        // and by indexing the network.
        Network* n = net.create_network(
            new Built([](Network& outer, DataSourceMap& in, DataSinkMap& out) {
              Node* q = nop(outer, "Q", in["IN"]);
              Network* m = outer.create_network(
                  new Built([](Network& inner, DataSourceMap& m_in, DataSinkMap& m_out) {
                    Node* s = nop(inner, "S", m_in["IN"]);
                    m_out["OUT"] << (*s)["OUTPUT"];
                  }),
                  nullptr, "M");
              *m << Input("IN", (*q)["OUTPUT"]);
              // Links the boundary of M to the boundary of N; neither end is a plain node, so this
              // connection gives no line.
              out["OUT"] << (*m)["OUT"];
            }),
            nullptr, "N");
        *n << Input("IN", (*p)["OUTPUT"]);
        print(net, "R", (*n)["OUT"]);
      }),
      "net");
  // P's edge ends at N and not at Q, Q's at M and not at S, and S's at M, whose output it feeds.
  // The links M.OUT to N.OUT and N.OUT to R start at a boundary, so they are absent and R stands
  // without an edge.
  EXPECT_EQ(graph_of(network, true), "digraph {\nP\nP -> N\nQ\nQ -> M\nS\nS -> M\nR\n}\n");
}

// A loop condition steers the nodes of its dispatcher, so its edge goes to them; a host's own
// sink has no node to point to and stays the quoted vertex "(no node)".
TEST(Graph, ALoopConditionPointsToTheNodesItSteersAHostSinkToNoNode) {
  // Declared before the network and therefore destroyed after it, so the sink exists for as long
  // as the network that is connected to it.
  FunctionalDataSink host([](data const&) {});
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* i = net.create_node(new builtin::Iterate(), new dispatch::Repeat(), "I");
                    Node* l = nop(net, "L", (*i)["OUTPUT"]);
                    *l << LoopCondition((*i)["OUTPUT"]);
                    host << (*l)["OUTPUT"];
                  }),
                  "net");
  EXPECT_EQ(graph_of(network, false), "I\nI -> L\nI -> L\nL\nL -> \"(no node)\"\n");
}

// A nested network of an `Iterate` named "iter" whose dispatcher is looped by the node "cond":
// IN -> cond, iter -> cond (wired first), cond loops iter, iter -> OUT.
Network* looped_stage(Network& net, std::string const& name, zelk::DataSource& from) {
  Network* inner = net.create_network(
      new Built([](Network& s, DataSourceMap& in, DataSinkMap& out) {
        // Its output gets two sinks, `cond` and then the boundary OUT, and the edge lines after
        // "iter" keep that order.
        Node* iter = s.create_node(new builtin::Iterate(), new dispatch::Repeat(), "iter");
        // `Terminals` serves here because the condition needs two inputs. Input B closes the cycle
        // from `iter` to `cond` and, through the loop condition, back to `iter`.
        Node* cond = s.create_node(new Terminals({"A", "B"}, {"OUTPUT"}),
                                   new dispatch::TriggeredOneShot(), "cond");
        *cond << Input("A", in["IN"]) << Input("B", (*iter)["OUTPUT"]);
        *iter << LoopCondition((*cond)["OUTPUT"]);
        out["OUT"] << (*iter)["OUTPUT"];
      }),
      nullptr, name);
  *inner << Input("IN", from);
  return inner;
}

// Used twice, each copy's condition points to its own copy's looped node, by the vertex that
// copy's node has; nothing points to a vertex of no node.
TEST(Graph, LoopConditionsOfANestedNetworkUsedTwicePointToTheirOwnCopy) {
  // Kept outside the builder, so that this copy can also be written alone at the end.
  Network* left = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* mic = constant(net, "mic");
                    left = looped_stage(net, "left", (*mic)["OUTPUT"]);
                    Network* right = looped_stage(net, "right", (*mic)["OUTPUT"]);
                    print(net, "R", (*right)["OUT"]);
                  }),
                  "net");
  std::string const text = graph_of(network, true);
  // "iter" and "cond" occur in both copies, so all four nodes take their paths, quoted because a
  // slash cannot stand in a bare DOT name. The other names are unique and stay bare. The edge to
  // "left" is drawn although nothing reads that network's output.
  EXPECT_EQ(text,
            "digraph {\nmic\nmic -> left\nmic -> right\n"
            "\"left/iter\"\n\"left/iter\" -> \"left/cond\"\n\"left/iter\" -> left\n"
            "\"left/cond\"\n\"left/cond\" -> \"left/iter\"\n"
            "\"right/iter\"\n\"right/iter\" -> \"right/cond\"\n\"right/iter\" -> right\n"
            "\"right/cond\"\n\"right/cond\" -> \"right/iter\"\n"
            "R\n}\n");
  // Implied by the comparison above, but it names the reason when a condition has lost its looped
  // node.
  EXPECT_EQ(text.find("(no node)"), std::string::npos) << text;
  // Written alone, a copy holds its looped node under its plain name.
  ASSERT_NE(left, nullptr);
  // The edge to "left" remains even though that network is the one being written: it is still the
  // far end of its own output.
  EXPECT_EQ(graph_of(*left, false), "iter\niter -> cond\niter -> left\ncond\ncond -> iter\n");
}

// A condition inside a nested network that loops a dispatcher outside it: written alone, the
// nested network has no vertex for the looped node, and the edge keeps the vertex of no node;
// written with its parent, the edge reaches the looped node.
TEST(Graph, ALoopConditionOfADispatcherOutsideTheGraphPointsToNoNode) {
  Network* inner = nullptr;
  Network network(
      new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* iter = net.create_node(new builtin::Iterate(), new dispatch::Repeat(), "iter");
        // Filled in by the inner builder, which has run by the time `create_network` returns; the
        // loop condition below dereferences it. The builder therefore has to capture it by
        // reference.
        Node* cond = nullptr;
        inner = net.create_network(new Built([&cond](Network& s, DataSourceMap& in, DataSinkMap&) {
                                     cond = nop(s, "cond", in["IN"]);
                                   }),
                                   nullptr, "inner");
        *inner << Input("IN", (*iter)["OUTPUT"]);
        *iter << LoopCondition((*cond)["OUTPUT"]);
      }),
      "net");
  ASSERT_NE(inner, nullptr);
  // `iter` belongs to the parent and is not among the nodes written here, so the edge has no
  // vertex to go to.
  EXPECT_EQ(graph_of(*inner, false), "cond\ncond -> \"(no node)\"\n");
  // Here `iter` is part of the graph. Both node names are unique, so no path is needed even for
  // the nested `cond`.
  EXPECT_EQ(graph_of(network, false), "iter\niter -> inner\ncond\ncond -> iter\n");
}

// --- nodes that share a name ------------------------------------------------------------------

// A nested network of one gain stage: IN -> gain -> OUT.
Network* stage(Network& net, std::string const& name, zelk::DataSource& from) {
  Network* inner =
      net.create_network(new Built([](Network& s, DataSourceMap& in, DataSinkMap& out) {
                           // The fixed name is the point of this helper: using it twice gives two
                           // nodes called "gain" in one graph.
                           Node* gain = nop(s, "gain", in["IN"]);
                           out["OUT"] << (*gain)["OUTPUT"];
                         }),
                         nullptr, name);
  *inner << Input("IN", from);
  return inner;
}

// A network to build and the whole text expected of it, including the lines that open and close
// the graph.
struct SharedCase {
  // Plain words with spaces; the generator at the end of the suite turns them into a test name, so
  // they have to stay distinct.
  char const* name;
  std::function<void(Network&)> build;
  char const* graph;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `SharedCase`. Without it a failing parameter would be printed as raw bytes.
void PrintTo(SharedCase const& c, std::ostream* os) {
  *os << c.name;
}

class SharedNames : public ::testing::TestWithParam<SharedCase> {};

// Every node keeps a vertex of its own: a shared name gives way to the node's path inside the
// network, and a path taken already to the path and a number; unique names stay as they are.
TEST_P(SharedNames, NodesThatShareANameHaveVerticesOfTheirOwn) {
  Network network(
      new Built([&](Network& net, DataSourceMap&, DataSinkMap&) { GetParam().build(net); }), "net");
  EXPECT_EQ(graph_of(network, true), GetParam().graph);
}

INSTANTIATE_TEST_SUITE_P(
    Graph, SharedNames,
    ::testing::Values(
        SharedCase{"a nested network used twice",
                   [](Network& net) {
                     Node* mic = constant(net, "mic");
                     // Both stages hold a "gain", so each is written by its path, "left/gain" and
                     // "right/gain"; neither keeps the short name.
                     Network* left = stage(net, "left", (*mic)["OUTPUT"]);
                     stage(net, "right", (*mic)["OUTPUT"]);
                     print(net, "R", (*left)["OUT"]);
                   },
                   "digraph {\nmic\nmic -> left\nmic -> right\n\"left/gain\"\n"
                   "\"left/gain\" -> left\n\"right/gain\"\n\"right/gain\" -> right\nR\n}\n"},
        SharedCase{"two nodes of one name side by side",
                   [](Network& net) {
                     Node* first = constant(net, "x");
                     // Both nodes lie directly in the outermost network, so the path of each is
                     // just "x" and cannot tell them apart: the first keeps it and the second
                     // becomes "x#2".
                     Node* second = nop(net, "x", (*first)["OUTPUT"]);
                     print(net, "out", (*second)["OUTPUT"]);
                   },
                   "digraph {\nx\nx -> \"x#2\"\n\"x#2\"\n\"x#2\" -> out\nout\n}\n"},
        SharedCase{"a node named like the path of another",
                   [](Network& net) {
                     Node* mic = constant(net, "mic");
                     Network* a = stage(net, "a", (*mic)["OUTPUT"]);
                     Network* b = stage(net, "b", (*a)["OUT"]);
                     // This name is unique among the nodes, so it stays as it is although the node
                     // is created last. That takes the path "a/gain" from the node inside `a`,
                     // which becomes "a/gain#2", while "b/gain" is free.
                     print(net, "a/gain", (*b)["OUT"]);
                   },
                   "digraph {\nmic\nmic -> a\n\"a/gain#2\"\n\"a/gain#2\" -> a\n\"b/gain\"\n"
                   "\"b/gain\" -> b\n\"a/gain\"\n}\n"},
        SharedCase{"a node named as its network",
                   [](Network& net) {
                     Node* mic = constant(net, "mic");
                     Network* outer = net.create_network(
                         new Built([](Network& s, DataSourceMap& in, DataSinkMap&) {
                           // Here the node shares its name with the network around it. The
                           // network, as the end of the edge from "mic", keeps "band", and the
                           // node is written as "band/band".
                           nop(s, "band", in["IN"]);
                         }),
                         nullptr, "band");
                     *outer << Input("IN", (*mic)["OUTPUT"]);
                   },
                   "digraph {\nmic\nmic -> band\n\"band/band\"\n}\n"}),
    [](::testing::TestParamInfo<SharedCase> const& info) {
      // GoogleTest accepts letters, digits and underscores in these names, so "two nodes of one
      // name side by side" becomes "two_nodes_of_one_name_side_by_side". Only spaces are replaced;
      // a case name with other punctuation would be refused.
      std::string name;
      for (char const* c = info.param.name; *c != '\0'; ++c)
        name += *c == ' ' ? '_' : *c;
      return name;
    });

// A nested network written on its own names its vertices within itself: there its inner node's
// name is unique.
TEST(Graph, ANestedNetworkWrittenAloneSharesNoNameWithItsTwin) {
  Network* left = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* mic = constant(net, "mic");
                    left = stage(net, "left", (*mic)["OUTPUT"]);
                    stage(net, "right", (*mic)["OUTPUT"]);
                  }),
                  "net");
  // Stops the test here if the builder did not set the pointer, since the next check dereferences
  // it.
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(graph_of(*left, false), "gain\ngain -> left\n");
}

// --- names --------------------------------------------------------------------------------------

struct NameCase {
  char const* name;
  // The exact characters expected in the output, including the quotes where the name needs them.
  char const* dot;
};

class DotNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DotNames, PlainIdentifiersStayBareOthersAreQuoted) {
  std::string const name = GetParam().name;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* u = constant(net, "U");
                    // The odd name sits between two plain nodes, so it is checked in three places:
                    // as the target of an edge, on its own line and as the source of an edge.
                    Node* odd = nop(net, name, (*u)["OUTPUT"]);
                    print(net, "V", (*odd)["OUTPUT"]);
                  }),
                  "net");
  std::string const id = GetParam().dot;
  EXPECT_EQ(graph_of(network, false), "U\nU -> " + id + "\n" + id + "\n" + id + " -> V\nV\n");
}

// Letters, digits and underscores stay bare unless a digit leads. DOT's keywords count in any
// case, so "Graph" and "EDGE" are quoted, while "nodes" and "digraph2" merely contain one. Inside
// quotes a quote or a backslash gets a backslash before it, a line break becomes a backslash and
// an n, and the UTF-8 bytes pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Graph, DotNames,
    ::testing::Values(NameCase{"A", "A"}, NameCase{"NOT_3", "NOT_3"}, NameCase{"_x9", "_x9"},
                      NameCase{"nodes", "nodes"}, NameCase{"digraph2", "digraph2"},
                      NameCase{"low pass", "\"low pass\""}, NameCase{"low-pass", "\"low-pass\""},
                      NameCase{"3rd", "\"3rd\""}, NameCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                      NameCase{"C:\\dir\\", "\"C:\\\\dir\\\\\""},
                      NameCase{"two\nlines", "\"two\\nlines\""}, NameCase{"", "\"\""},
                      NameCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""}, NameCase{"node", "\"node\""},
                      NameCase{"Graph", "\"Graph\""}, NameCase{"EDGE", "\"EDGE\""},
                      NameCase{"subgraph", "\"subgraph\""}, NameCase{"Strict", "\"Strict\""},
                      NameCase{"digraph", "\"digraph\""}));

// --- Graphviz ---------------------------------------------------------------------------------

std::size_t count_edges(std::string const& text) {
  std::size_t edges = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" -> ") != std::string::npos)
      ++edges;
  }
  return edges;
}

TEST(Graphviz, AcceptsTheGraphOfNestedNetworksFanOutLoopConditionsAndOddNames) {
  // `command -v` succeeds when the shell finds the program. Skipping instead of failing keeps the
  // suite usable on machines without Graphviz.
  if (!exited_zero(std::system("command -v dot >/dev/null 2>&1")))
    GTEST_SKIP() << "Graphviz's dot is not on the PATH (scripts/install-deps.sh installs it)";

  // Declared ahead of the network that feeds it, so that it is destroyed later.
  FunctionalDataSink host([](data const&) {});
  Network network(
      new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source = constant(net, "audio in");
        Node* level = nop(net, "level", (*source)["OUTPUT"]);  // fan-out of "audio in"
        Network* stage = net.create_network(
            new Built([](Network& outer, DataSourceMap& in, DataSinkMap& out) {
              Node* band = nop(outer, "3rd band", in["IN"]);
              Node* quoted = nop(outer, "say \"hi\"", in["IN"]);  // fan-out of a boundary
              // The name is a DOT keyword and belongs to a network, so it is tested as the target
              // of an edge and gets no name line.
              Network* graph = outer.create_network(
                  new Built([](Network& inner, DataSourceMap& g_in, DataSinkMap& g_out) {
                    // The name ends in a backslash. Written without escaping, that one would
                    // escape the closing quote and the string would run on into the text after it.
                    Node* path = nop(inner, "C:\\dir\\", g_in["IN"]);
                    g_out["OUT"] << (*path)["OUTPUT"];
                  }),
                  nullptr, "graph");
              *graph << Input("IN", (*band)["OUTPUT"]);
              out["OUT"] << (*graph)["OUT"];
              // A second output, so that the nested network feeds two readers outside: `negate`
              // from QUOTED and "sink" from OUT.
              out["QUOTED"] << (*quoted)["OUTPUT"];
            }),
            nullptr, "feature stage");
        *stage << Input("IN", (*source)["OUTPUT"]);
        // Its output has no data connection, so the one edge line from "iter-1" comes from the
        // loop condition.
        Node* iterate = net.create_node(new builtin::Iterate(), new dispatch::Repeat(), "iter-1");
        *level << LoopCondition((*iterate)["OUTPUT"]);
        // Named after a keyword: bare, "node" would open a statement of default attributes, and an
        // edge starting with it would be a syntax error.
        Node* negate =
            net.create_node(new builtin::NOT(), new dispatch::TriggeredOneShot(), "node");
        *negate << Input("INPUT", (*stage)["QUOTED"]);
        print(net, "sink", (*stage)["OUT"]);
        host << (*negate)["OUTPUT"];
      }),
      "net");
  std::string const text = graph_of(network, true);
  // The quoted names, the boundary edges, the loop condition and the host's sink are there.
  for (char const* line : {"\"audio in\" -> level\n", "\"audio in\" -> \"feature stage\"\n",
                           "\"3rd band\" -> \"graph\"\n", "\"C:\\\\dir\\\\\" -> \"graph\"\n",
                           "\"say \\\"hi\\\"\" -> \"feature stage\"\n", "\"iter-1\" -> level\n",
                           "\"node\" -> \"(no node)\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }

  TempFile dot_file(".dot");
  TempFile svg_file(".svg");
  TempFile canon_file(".canon");
  TempFile errors(".err");
  // Stops before any command is built around an empty file name.
  ASSERT_FALSE(dot_file.path().empty() || svg_file.path().empty() || canon_file.path().empty() ||
               errors.path().empty());
  {
    // The inner scope closes the file, so the text is on disk before `dot` opens it.
    std::ofstream out(dot_file.path());
    out << text;
  }
  // Single quotes keep the shell from splitting or expanding the paths, provided that no path
  // contains one. Error output goes to a file so that a failure can show what Graphviz objected
  // to.
  std::string const render =
      "dot -Tsvg '" + dot_file.path() + "' -o '" + svg_file.path() + "' 2>'" + errors.path() + "'";
  EXPECT_TRUE(exited_zero(std::system(render.c_str()))) << "dot -Tsvg rejected:\n"
                                                        << text << "\n"
                                                        << read_file(errors.path());
  // The canonical form is Graphviz's own rewriting of the graph it has read, so its edges can be
  // counted against ours. The redirection empties the error file first, so messages from the
  // rendering do not mix in.
  std::string const canon = "dot -Tcanon '" + dot_file.path() + "' -o '" + canon_file.path() +
                            "' 2>'" + errors.path() + "'";
  // Fatal, unlike the rendering check: the comparison below reads the file that this command
  // writes.
  ASSERT_TRUE(exited_zero(std::system(canon.c_str()))) << "dot -Tcanon rejected:\n"
                                                       << text << "\n"
                                                       << read_file(errors.path());
  // Graphviz read one edge for every edge line (a multigraph keeps the repeats).
  EXPECT_EQ(count_edges(read_file(canon_file.path())), count_edges(text))
      << read_file(canon_file.path());
}

// --- identifiers --------------------------------------------------------------------------------

TEST(Identifier, NamesKindDefinitionNameAndAddress) {
  Node* inner_node = nullptr;
  Network* nested = nullptr;
  // The last argument of `Built` names the definition and the last argument of the network names
  // the object; the identifier holds both, as in "Outer:net".
  Network network(new Built(
                      [&](Network& net, DataSourceMap&, DataSinkMap&) {
                        inner_node = net.create_node(new builtin::NOT(), nullptr, "NOT_3");
                        nested = net.create_network(
                            new Built([](Network&, DataSourceMap&, DataSinkMap&) {}, "Inner"),
                            nullptr, "sub");
                      },
                      "Outer"),
                  "net");
  EXPECT_EQ(network.get_identifier(), "Network:Outer:net:" + address_of(&network));
  EXPECT_EQ(nested->get_identifier(), "Network:Inner:sub:" + address_of(nested));
  EXPECT_EQ(inner_node->get_identifier(), "Node:NOT:NOT_3:" + address_of(inner_node));
  // `regex_match` has to cover the whole identifier, so extra text at either end fails. The
  // pattern suits the plain names chosen here; one such as "low pass" would not match.
  std::regex const form("(Node|Network):[A-Za-z]+:[A-Za-z_0-9]+:0x[0-9a-f]+");
  // The casts give the braced list a single element type; from mixed pointers to networks and
  // nodes the loop could not deduce one.
  for (zelk::BaseNode const* node :
       {static_cast<zelk::BaseNode const*>(&network), static_cast<zelk::BaseNode const*>(nested),
        static_cast<zelk::BaseNode const*>(inner_node)}) {
    EXPECT_TRUE(std::regex_match(node->get_identifier(), form)) << node->get_identifier();
  }

  // Built while the first network still exists, so the two addresses must differ. A twin made
  // after the first was destroyed could get the same address and the same identifier.
  Network twin(new Built([](Network&, DataSourceMap&, DataSinkMap&) {}, "Outer"), "net");
  EXPECT_NE(twin.get_identifier(), network.get_identifier())
      << "same definition and name, another object";
}

}  // namespace

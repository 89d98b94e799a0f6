// Structure records: the records of a network tree in pre-order with their parents and children,
// the notes and sources of node inputs, the targets of outputs, the two sides of a network
// boundary, and what is recorded for ends that belong to no node.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <zelk/basenode.h>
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
#include <zelk/node/Print.h>
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

#include "node_fixtures.h"

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSource;
using zelk::DataSourceMap;
using zelk::ForwardingDataProxy;
using zelk::FunctionalDataSink;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Network;
using zelk::NetworkDef;
using zelk::NetworkStructure;
using zelk::Node;
using zelk::Terminal;
namespace dispatch = zelk::dispatch;
namespace builtin = zelk::node;
using zelk_test::Built;

// The nothrow move lets std::vector move records when it grows, where it would otherwise copy
// their strings and maps.
static_assert(std::is_copy_constructible<NetworkStructure>::value &&
                  std::is_nothrow_move_constructible<NetworkStructure>::value,
              "records are plain values");

// The literal "1" makes VALUE a static input, so a node from this helper has a note for its input
// and no source.
Node* constant(Network& net, std::string const& name) {
  Node* node = net.create_node(new builtin::Constant(), new dispatch::OneShot(), name);
  *node << Input("VALUE", "1");
  return node;
}

// `from` may be a node's output, the inner side of a network input or a host's own proxy. That
// choice decides which node and name the record gives as the source of INPUT.
Node* nop(Network& net, std::string const& name, DataSource& from) {
  Node* node = net.create_node(new builtin::NOP(), new dispatch::TriggeredOneShot(), name);
  *node << Input("INPUT", from);
  return node;
}

// A Print node has no outputs, so it ends a chain and its record has neither output names nor
// targets.
Node* print(Network& net, std::string const& name, DataSource& from) {
  Node* node = net.create_node(new builtin::Print(), new dispatch::TriggeredOneShot(), name);
  *node << Input("INPUT", from);
  return node;
}

// The pairs of the records as plain pairs, so that whole maps compare and print.
using Pair = std::pair<std::string, std::string>;
using Sources = std::map<std::string, Pair>;
using Targets = std::map<std::string, std::vector<Pair>>;

// Each terminal name maps to a pair of the feeding node's identifier, or kNoNode, and the name
// recorded for that end.
Sources sources(std::map<std::string, zelk::NetworkInput> const& records) {
  Sources result;
  for (auto const& entry : records)
    result[entry.first] = Pair(entry.second.node, entry.second.name);
  return result;
}

Targets targets(std::map<std::string, std::vector<zelk::NetworkOutput>> const& records) {
  Targets result;
  for (auto const& entry : records) {
    // Looking up the key creates the entry even when the loop below adds nothing, so an output
    // without consumers stays in the result with an empty list. A missing key and an empty list
    // therefore compare as different.
    std::vector<Pair>& list = result[entry.first];
    for (auto const& target : entry.second)
      list.emplace_back(target.node, target.name);
  }
  return result;
}

using Names = std::vector<std::string>;

// Every field but `parent` of `record` equals the record that `node` gives of itself.
void expect_record_of(NetworkStructure const& record, zelk::BaseNode const& node) {
  // The record is taken from the node where it stands in its network. Comparing the two shows that
  // the tree walk and the single dump agree; the tests spell out separately what the values must
  // be.
  NetworkStructure const alone = node.dump_structure();
  // The callers check several nodes with this one helper, so the trace puts the node's name into
  // each failure message.
  SCOPED_TRACE(node.name());
  EXPECT_EQ(alone.parent, "") << "a record taken alone has no parent";
  EXPECT_EQ(record.identifier, alone.identifier);
  EXPECT_EQ(record.is_network, alone.is_network);
  EXPECT_EQ(record.definition, alone.definition);
  EXPECT_EQ(record.name, alone.name);
  EXPECT_EQ(record.inputs, alone.inputs);
  EXPECT_EQ(record.outputs, alone.outputs);
  EXPECT_EQ(record.children, alone.children);
  EXPECT_EQ(record.input_notes, alone.input_notes);
  EXPECT_EQ(sources(record.input_sources), sources(alone.input_sources));
  EXPECT_EQ(targets(record.output_targets), targets(alone.output_targets));
  EXPECT_EQ(sources(record.inner_output_sources), sources(alone.inner_output_sources));
  EXPECT_EQ(targets(record.inner_input_targets), targets(alone.inner_input_targets));
}

// The exact text a record holds in place of a node identifier when the other end of a connection
// belongs to no node.
char const* const kNoNode = "(no node)";

// --- a flat network -----------------------------------------------------------------------------

TEST(Structure, NetworkOfTwoNodesGivesThreeRecordsInOrder) {
  // The builder lambda sets these by reference while the network is being constructed, so they may
  // be used only after that.
  Node* a = nullptr;
  Node* b = nullptr;
  Network network(new Built(
                      [&](Network& net, DataSourceMap&, DataSinkMap&) {
                        a = constant(net, "A");
                        b = print(net, "B", (*a)["OUTPUT"]);
                      },
                      "Pair"),
                  "net");
  std::vector<NetworkStructure> const records = network.dump_structures();
  // An ASSERT, because the fixed indices below would read past the end of a shorter vector.
  ASSERT_EQ(records.size(), 3u);

  NetworkStructure const& top = records[0];
  EXPECT_EQ(top.identifier, network.get_identifier());
  EXPECT_TRUE(top.is_network);
  EXPECT_EQ(top.parent, "");
  // The definition object was given the name "Pair", and that name must not show up here.
  EXPECT_EQ(top.definition, "net") << "a network's definition field holds its own name";
  EXPECT_EQ(top.name, "net");
  EXPECT_TRUE(top.inputs.empty());
  EXPECT_TRUE(top.outputs.empty());
  // Children are listed in order of creation, A before B. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(top.children, (Names{a->get_identifier(), b->get_identifier()}));
  EXPECT_TRUE(top.input_notes.empty());
  EXPECT_TRUE(top.input_sources.empty());
  EXPECT_TRUE(top.output_targets.empty());
  EXPECT_TRUE(top.inner_output_sources.empty());
  EXPECT_TRUE(top.inner_input_targets.empty());

  NetworkStructure const& first = records[1];
  EXPECT_EQ(first.identifier, a->get_identifier());
  EXPECT_FALSE(first.is_network);
  EXPECT_EQ(first.parent, network.get_identifier());
  EXPECT_EQ(first.definition, "Constant");
  EXPECT_EQ(first.name, "A");
  EXPECT_EQ(first.inputs, Names{"VALUE"});
  EXPECT_EQ(first.outputs, Names{"OUTPUT"});
  EXPECT_TRUE(first.children.empty());
  // VALUE was given the literal "1", which is recorded as the note "static: 1"; the map of sources
  // stays empty for it.
  EXPECT_EQ(first.input_notes, (std::map<std::string, std::string>{{"VALUE", "static: 1"}}));
  EXPECT_TRUE(first.input_sources.empty());
  // The one connection is recorded at both ends: here A names B and its terminal INPUT, and
  // further down B names A and its terminal OUTPUT.
  EXPECT_EQ(targets(first.output_targets),
            (Targets{{"OUTPUT", {Pair(b->get_identifier(), "INPUT")}}}));

  NetworkStructure const& second = records[2];
  EXPECT_EQ(second.identifier, b->get_identifier());
  EXPECT_EQ(second.parent, network.get_identifier());
  EXPECT_EQ(second.definition, "Print");
  EXPECT_TRUE(second.outputs.empty());
  EXPECT_TRUE(second.output_targets.empty());
  EXPECT_TRUE(second.input_notes.empty());
  EXPECT_EQ(sources(second.input_sources),
            (Sources{{"INPUT", Pair(a->get_identifier(), "OUTPUT")}}));

  // The parent fields are checked explicitly above, since this helper leaves them out of the
  // comparison.
  expect_record_of(records[0], network);
  expect_record_of(records[1], *a);
  expect_record_of(records[2], *b);
}

// A host definition with every kind of input and an output with and one without consumers.
class Probe : public zelk::NodeDef {
 public:
  // The terminals are declared out of alphabetical order on purpose of comparison: the record must
  // list them sorted by name, whatever the order here.
  Probe() : NodeDef("Probe") {
    *this << Terminal::in("FED", "") << Terminal::in("LITERAL", "")
          << Terminal::in("DEFAULTED", "").def(data(7)) << Terminal::in("UNWIRED", "");
    *this >> Terminal::out("USED", "") >> Terminal::out("UNUSED", "");
  }
  // The test only describes the network and never executes it, so the probe needs no behaviour of
  // its own.
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

TEST(Structure, EachInputHasANoteOrASourceAndEveryOutputATargetList) {
  Node* feeder = nullptr;
  Node* probe = nullptr;
  Node* user = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    feeder = constant(net, "feeder");
                    // The dispatcher may be null here because nothing is executed. DEFAULTED and
                    // UNWIRED are left out of the wiring below, so that one falls back to its
                    // default and the other has no value at all.
                    probe = net.create_node(new Probe, nullptr, "probe");
                    *probe << Input("FED", (*feeder)["OUTPUT"]) << Input("LITERAL", "3");
                    user = print(net, "user", (*probe)["USED"]);
                  }),
                  "net");
  std::vector<NetworkStructure> const records = network.dump_structures();
  ASSERT_EQ(records.size(), 4u);
  NetworkStructure const& record = records[2];
  // The records are the network, feeder, probe and user, so the probe is at index 2. A different
  // order stops the test here instead of failing every check below.
  ASSERT_EQ(record.identifier, probe->get_identifier());
  EXPECT_EQ(record.inputs, (Names{"DEFAULTED", "FED", "LITERAL", "UNWIRED"}));
  EXPECT_EQ(record.outputs, (Names{"UNUSED", "USED"}));
  // Three inputs have notes and the fourth, FED, appears only among the sources, so each of the
  // four is described exactly once. The default data(7) and the literal "3" both read as static
  // values.
  EXPECT_EQ(record.input_notes, (std::map<std::string, std::string>{
                                    {"DEFAULTED", "static: 7"},
                                    {"LITERAL", "static: 3"},
                                    {"UNWIRED", "disconnected:"},
                                }));
  EXPECT_EQ(sources(record.input_sources),
            (Sources{{"FED", Pair(feeder->get_identifier(), "OUTPUT")}}));
  // UNUSED must be present with an empty list; leaving the key out would fail the comparison.
  EXPECT_EQ(targets(record.output_targets),
            (Targets{{"UNUSED", {}}, {"USED", {Pair(user->get_identifier(), "INPUT")}}}));
}

// --- nested networks ------------------------------------------------------------------------

// P -> N.IN -> {Q, Q2}; Q -> M.IN -> S -> M.OUT -> N.OUT -> R; Q2 -> N.SPARE (no consumer). M is
// nested in N, N in the top network.
class Nested : public ::testing::Test {
 protected:
  Nested()
      : top(new Built([this](Network& net, DataSourceMap&, DataSinkMap&) {
              p = constant(net, "P");
              // `n` is assigned only when create_network returns, after the inner builder has run,
              // so that builder must work through `outer` and not through `n`. The same holds for
              // `m` one level down.
              n = net.create_network(
                  new Built([this](Network& outer, DataSourceMap& in, DataSinkMap& out) {
                    // Q is connected to IN before Q2, and the boundary test expects the inner
                    // targets in that order.
                    q = nop(outer, "Q", in["IN"]);
                    q2 = nop(outer, "Q2", in["IN"]);
                    m = outer.create_network(
                        new Built([this](Network& inner, DataSourceMap& m_in, DataSinkMap& m_out) {
                          s = nop(inner, "S", m_in["IN"]);
                          m_out["OUT"] << (*s)["OUTPUT"];
                        }),
                        nullptr, "M");
                    *m << Input("IN", (*q)["OUTPUT"]);
                    out["OUT"] << (*m)["OUT"];
                    // SPARE has a producer inside and nobody outside, so its record has an inner
                    // source but an empty target list.
                    out["SPARE"] << (*q2)["OUTPUT"];
                  }),
                  nullptr, "N");
              *n << Input("IN", (*p)["OUTPUT"]);
              r = print(net, "R", (*n)["OUT"]);
            }),
            "top") {}

  // These pointers must be declared before `top`. Members are initialised in order of declaration,
  // and the builders run while `top` is constructed; null initialisers that ran after it would
  // wipe out what the builders stored.
  Node* p = nullptr;
  Network* n = nullptr;
  Node* q = nullptr;
  Node* q2 = nullptr;
  Network* m = nullptr;
  Node* s = nullptr;
  Node* r = nullptr;
  Network top;
};

TEST_F(Nested, RecordsComeInPreOrderEachNamingItsDirectEnclosingNetwork) {
  std::vector<NetworkStructure> const records = top.dump_structures();
  // Pre-order puts the whole subtree of N, down to S inside M, before R, although R is a direct
  // child of the top network. `parents` runs parallel to this list, with null for the root, whose
  // parent field is empty.
  std::vector<zelk::BaseNode const*> const order = {&top, p, n, q, q2, m, s, r};
  std::vector<zelk::BaseNode const*> const parents = {nullptr, &top, &top, n, n, n, m, &top};
  ASSERT_EQ(records.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(records[i].identifier, order[i]->get_identifier()) << "record " << i;
    EXPECT_EQ(records[i].parent, parents[i] ? parents[i]->get_identifier() : "") << "record " << i;
    expect_record_of(records[i], *order[i]);
  }
  // Only direct children are listed: S belongs to M at index 5 and does not appear under N at
  // index 2.
  EXPECT_EQ(records[2].children,
            (Names{q->get_identifier(), q2->get_identifier(), m->get_identifier()}));
  EXPECT_EQ(records[5].children, Names{s->get_identifier()});
}

TEST_F(Nested, NetworkRecordsDescribeBothSidesOfTheBoundary) {
  NetworkStructure const record = n->dump_structure();
  EXPECT_TRUE(record.is_network);
  EXPECT_EQ(record.definition, "N");
  EXPECT_EQ(record.name, "N");
  EXPECT_EQ(record.inputs, Names{"IN"});
  EXPECT_EQ(record.outputs, (Names{"OUT", "SPARE"}));
  EXPECT_TRUE(record.input_notes.empty());
  // Outside: the feeder and the network input's own name; the consumers outside.
  EXPECT_EQ(sources(record.input_sources), (Sources{{"IN", Pair(p->get_identifier(), "IN")}}));
  EXPECT_EQ(targets(record.output_targets),
            (Targets{{"OUT", {Pair(r->get_identifier(), "INPUT")}}, {"SPARE", {}}}));
  // Inside: the inner consumers in connection order; the inner producers and their names.
  EXPECT_EQ(
      targets(record.inner_input_targets),
      (Targets{{"IN", {Pair(q->get_identifier(), "INPUT"), Pair(q2->get_identifier(), "INPUT")}}}));
  // The second part of each pair is the producing node's name, not its terminal: OUT is wired from
  // M's terminal OUT but recorded as "M".
  EXPECT_EQ(sources(record.inner_output_sources),
            (Sources{{"OUT", Pair(m->get_identifier(), "M")},
                     {"SPARE", Pair(q2->get_identifier(), "Q2")}}));

  NetworkStructure const inner = m->dump_structure();
  // The name is M's own input IN, although the value comes from Q's terminal OUTPUT.
  EXPECT_EQ(sources(inner.input_sources), (Sources{{"IN", Pair(q->get_identifier(), "IN")}}));
  EXPECT_EQ(targets(inner.output_targets), (Targets{{"OUT", {Pair(n->get_identifier(), "OUT")}}}))
      << "a nested network's output feeds the enclosing network's output";
  EXPECT_EQ(sources(inner.inner_output_sources),
            (Sources{{"OUT", Pair(s->get_identifier(), "S")}}));
}

TEST_F(Nested, NodesAtABoundaryNameTheNetworkAndItsTerminal) {
  // Connections stop at the boundary: P names N as its target and not Q or Q2 behind it, just as R
  // below names N as its source and not M or S.
  EXPECT_EQ(targets(p->dump_structure().output_targets),
            (Targets{{"OUTPUT", {Pair(n->get_identifier(), "IN")}}}));
  EXPECT_EQ(sources(q->dump_structure().input_sources),
            (Sources{{"INPUT", Pair(n->get_identifier(), "IN")}}));
  EXPECT_EQ(targets(s->dump_structure().output_targets),
            (Targets{{"OUTPUT", {Pair(m->get_identifier(), "OUT")}}}));
  EXPECT_EQ(sources(r->dump_structure().input_sources),
            (Sources{{"INPUT", Pair(n->get_identifier(), "OUT")}}));
}

// --- ends of no node ----------------------------------------------------------------------------

TEST(Structure, EndsOfNoNodeAreRecordedAsNoNode) {
  // Declared before the network, so both are destroyed after it and outlive the connections made
  // to them.
  ForwardingDataProxy host_source(nullptr, "HOST");
  FunctionalDataSink host_sink([](data const&) {});
  Node* x = nullptr;
  Node* hosted = nullptr;
  Network* fed = nullptr;
  // The network, X, Y, hosted and fed make the five records counted at the end.
  Network network(new Built([&](Network& net, DataSourceMap& in, DataSinkMap& out) {
                    x = nop(net, "X", in["IN"]);  // a network input that nothing feeds
                    Node* y = net.create_node(new builtin::NOP(), new dispatch::Repeat(), "Y");
                    *y << LoopCondition((*x)["OUTPUT"]);  // the dispatcher's sink
                    host_sink << (*x)["OUTPUT"];          // a host's own sink
                    hosted = nop(net, "hosted", host_source);
                    (void)out["EMPTY"];                  // an output that nothing feeds
                    out["HOSTED"] << host_source;        // fed by an end of no node
                    out["LOOP"] << (*hosted)["OUTPUT"];  // consumed by a host's sink outside
                    // Looking up IN is enough to give this network an input, even though nothing
                    // inside consumes it.
                    fed = net.create_network(new Built([](Network&, DataSourceMap& f_in,
                                                          DataSinkMap&) { (void)f_in["IN"]; }),
                                             nullptr, "fed");
                    *fed << Input("IN", host_source);
                  }),
                  "net");
  FunctionalDataSink outside([](data const&) {});
  outside << network["LOOP"];

  NetworkStructure const top = network.dump_structure();
  // An unfed network input still gets a source entry, with its own name beside the placeholder.
  EXPECT_EQ(sources(top.input_sources), (Sources{{"IN", Pair(kNoNode, "IN")}}));
  EXPECT_EQ(targets(top.inner_input_targets),
            (Targets{{"IN", {Pair(x->get_identifier(), "INPUT")}}}));
  // EMPTY has no producer and so no name, HOSTED takes the name of the host's proxy, and LOOP
  // takes that of the node feeding it.
  EXPECT_EQ(sources(top.inner_output_sources),
            (Sources{{"EMPTY", Pair(kNoNode, "")},
                     {"HOSTED", Pair(kNoNode, "HOST")},
                     {"LOOP", Pair(hosted->get_identifier(), "hosted")}}));
  EXPECT_EQ(targets(top.output_targets),
            (Targets{{"EMPTY", {}}, {"HOSTED", {}}, {"LOOP", {Pair(kNoNode, "")}}}));

  // Neither sink has a node or a name, so the same pair must appear twice, once per connection and
  // not merged.
  EXPECT_EQ(targets(x->dump_structure().output_targets),
            (Targets{{"OUTPUT", {Pair(kNoNode, ""), Pair(kNoNode, "")}}}))
      << "the loop-condition sink, then the host's sink";
  EXPECT_EQ(sources(hosted->dump_structure().input_sources),
            (Sources{{"INPUT", Pair(kNoNode, "HOST")}}));
  // The host's proxy feeds this input, yet the record gives the input's own name IN, whereas the
  // plain node above records "HOST" for the same proxy.
  EXPECT_EQ(sources(fed->dump_structure().input_sources), (Sources{{"IN", Pair(kNoNode, "IN")}}));

  // The whole tree is described without trouble.
  EXPECT_EQ(network.dump_structures().size(), 5u);
}

}  // namespace

// `Network::dump_clustered_graph`: the data flow of a whole network, nesting shown as clusters.
//
// The text has three parts: the defaults of the drawing; the vertices, one per plain node, each
// declared inside the clusters of the nested networks it sits in; the edges, at the top level.
// Vertex and cluster ids come from counters in the order of the walk ("n1", "n2", ...;
// "cluster_1", ...), so they are unique whatever the names; the names themselves only appear in
// labels, as quoted strings.
//
// An edge joins a node's output to a node's input. Where an output feeds a network boundary (the
// input proxy of a nested network, or the output proxy of the network the producer sits in), the
// walk goes on through that proxy's own downstream sinks, recursively, to the input queues at the
// end: one edge per path, from the real producer to the real consumer.
//
// A dispatcher's loop-condition sink becomes a dashed edge to every node of the graph that the
// dispatcher drives. Every other sink at the end of a path that is no input of a node of the
// graph (a host's own sink, a loop-condition sink of a dispatcher that no node of the graph owns,
// or, in the graph of a nested network, an input of a node outside it) goes to one vertex
// "host" (by dotted edges), drawn only when some edge needs it: the values leave the graph there,
// and the picture says so instead of dropping them. Sources of no node (a host pushing into a
// network's input) draw nothing: the walk starts from node outputs only.
#include <zelk/network.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/dataproxy.h>
#include <zelk/dispatch.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/queueing-dataproxy.h>

#include "dot-text.h"
#include "proxy-walk.h"

namespace zelk {

namespace {

// " → ", between the producer's and the consumer's terminal in an edge label (UTF-8).
constexpr char kArrow[] = " \xe2\x86\x92 ";
// The font of every label; Graphviz substitutes a similar one where it is missing.
constexpr char kFont[] = "Helvetica";
// The id and the label of the vertex for sinks that belong to no node of the graph.
constexpr char kHostId[] = "host";
// The far end's name in an edge label when a sink of no node has no name of its own.
constexpr char kUnnamedSink[] = "(sink)";

// The fill and the border of a cluster, by nesting depth (1 for a network nested in the
// outermost one), going round.
struct ClusterColours {
  char const* fill;
  char const* border;
};
constexpr ClusterColours kClusterColours[] = {
    {"#eef3fa", "#8ea7c8"},
    {"#fbf6e8", "#cdb57a"},
    {"#eef7ee", "#8fbf8f"},
    {"#f7eef6", "#bf8fb8"},
};

class ClusteredGraph {
 public:
  explicit ClusteredGraph(std::ostream& os) : os_(os) {}

  void write(Network const& network) {
    os_ << "digraph {\n";
    os_ << "  graph [rankdir=LR, label=" << detail::dot_quoted(network.name())
        << ", labelloc=t, fontname=\"" << kFont
        << "\", fontsize=14, bgcolor=white, pad=0.2, nodesep=0.25, ranksep=0.45];\n";
    os_ << "  node [shape=box, style=\"rounded,filled\", fillcolor=white, color=\"#4d4d4d\", "
           "fontname=\""
        << kFont << "\", fontsize=11, margin=\"0.12,0.05\"];\n";
    os_ << "  edge [fontname=\"" << kFont
        << "\", fontsize=8, fontcolor=\"#404040\", color=\"#606060\", arrowsize=0.6];\n";
    vertices(network, 1);
    std::ostringstream edges;
    edges_of(network, edges);
    if (host_used_) {
      os_ << "  " << kHostId << " [label=\"" << kHostId
          << "\", shape=ellipse, style=dashed, fillcolor=none];\n";
    }
    os_ << edges.str() << "}" << std::endl;
  }

 private:
  // Declares the vertices of `network`'s plain nodes and a cluster for each nested network, in
  // the network's order, at `depth` (1: the outermost network's own level).
  void vertices(Network const& network, int depth) {
    std::string const indent(2 * static_cast<std::size_t>(depth), ' ');
    for (std::unique_ptr<BaseNode> const& node : network.nodes()) {
      if (auto const* const nested = dynamic_cast<Network const*>(node.get())) {
        ClusterColours const& colours =
            kClusterColours[static_cast<std::size_t>(depth - 1) % std::size(kClusterColours)];
        os_ << indent << "subgraph cluster_" << ++clusters_ << " {\n";
        os_ << indent << "  graph [label=" << detail::dot_quoted(nested->name())
            << ", labeljust=l, fontsize=12, style=\"rounded,filled\", fillcolor=\"" << colours.fill
            << "\", color=\"" << colours.border << "\", margin=10];\n";
        vertices(*nested, depth + 1);
        os_ << indent << "}\n";
        continue;
      }
      std::string const id = "n" + std::to_string(vertices_.size() + 1);
      vertices_[node.get()] = id;
      os_ << indent << id << " [label=\"" << detail::dot_escaped(node->name()) << "\\n"
          << detail::dot_escaped(node->get_nodedef()->name()) << "\"];\n";
      if (dispatch::BaseDispatcher const* const dispatcher = node->get_dispatcher())
        loop_sinks_[dispatcher->loop_condition_sink()] = dispatcher;
    }
  }

  // The edges from the outputs of `network`'s plain nodes, nested networks included: nodes in
  // the network's order, outputs in name order, sinks in connection order.
  void edges_of(Network const& network, std::ostream& edges) {
    for (std::unique_ptr<BaseNode> const& node : network.nodes()) {
      if (auto const* const nested = dynamic_cast<Network const*>(node.get())) {
        edges_of(*nested, edges);
        continue;
      }
      std::string const& from = vertices_.at(node.get());
      detail::for_each_proxy(node->output_map(), [&](DataProxy& output) {
        std::vector<DataSink const*> boundaries;
        for (DataSink const* sink : output.get_downstream())
          follow(*sink, from, output.name(), boundaries, edges);
      });
    }
  }

  // Writes the edges from the output `output` of vertex `from` that the sink leads to.
  // `boundaries` holds the boundary proxies on the way there, so that a ring of boundary proxies
  // (which no real wiring makes) ends the walk instead of repeating it for ever.
  void follow(DataSink const& sink, std::string const& from, std::string const& output,
              std::vector<DataSink const*>& boundaries, std::ostream& edges) {
    BaseNode const* const owner = sink.get_node();
    if (owner != nullptr && dynamic_cast<QueueingDataProxy const*>(&sink) != nullptr) {
      auto const consumer = vertices_.find(owner);
      if (consumer != vertices_.end()) {
        edge(edges, from, consumer->second, output, sink.name(), "");
        return;
      }
    }
    auto const* const boundary = dynamic_cast<ForwardingDataProxy const*>(&sink);
    if (boundary != nullptr && dynamic_cast<Network const*>(owner) != nullptr) {
      if (std::find(boundaries.begin(), boundaries.end(), &sink) != boundaries.end())
        return;
      boundaries.push_back(&sink);
      for (DataSink const* next : boundary->get_downstream())
        follow(*next, from, output, boundaries, edges);
      boundaries.pop_back();
      return;
    }
    auto const loop = loop_sinks_.find(&sink);
    if (loop != loop_sinks_.end()) {
      bool drawn = false;
      for (BaseNode const* driven : loop->second->nodes()) {
        auto const target = vertices_.find(driven);
        if (target == vertices_.end())
          continue;
        edge(edges, from, target->second, output, "loop", "dashed");
        drawn = true;
      }
      if (drawn)
        return;
    }
    host_used_ = true;
    edge(edges, from, kHostId, output, sink.name().empty() ? kUnnamedSink : sink.name(), "dotted");
  }

  static void edge(std::ostream& edges, std::string const& from, std::string const& to,
                   std::string const& output, std::string const& input, char const* style) {
    edges << "  " << from << " -> " << to << " [label=\"" << detail::dot_escaped(output) << kArrow
          << detail::dot_escaped(input) << "\"";
    if (*style != '\0')
      edges << ", style=" << style;
    edges << "];\n";
  }

  std::ostream& os_;
  // The vertex id of every plain node of the graph.
  std::map<BaseNode const*, std::string> vertices_;
  // The dispatchers of the graph's nodes, by their loop-condition sinks.
  std::map<DataSink const*, dispatch::BaseDispatcher const*> loop_sinks_;
  int clusters_ = 0;
  bool host_used_ = false;
};

}  // namespace

void Network::dump_clustered_graph(std::ostream& os) const {
  ClusteredGraph(os).write(*this);
}

}  // namespace zelk

/*
 * Turns a network into what the page shows: a fixed picture of nodes, edges and dispatchers, then
 * repeated state messages. read_structure builds the picture, hello_message sends it with the
 * parameters and settings, and the Sampler relies on its dispatcher indices. Between state
 * messages, sample adds one letter per dispatcher to the timelines, using the running and failed
 * flags left by earlier calls; state refreshes those flags from the metrics and empties the
 * timelines into its message. The picture holds plain pointers to dispatchers, so these must
 * outlive it.
 */
#include "snapshot.h"

#include <memory>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/network.h>
#include <zelk/parameters.h>
#include <zelk/scheduler.h>

#include "protocol.h"

namespace zelk::studio::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The outermost network has the empty path, so its name appears in no path: a top-level node is
// "mix", and a node inside it "mix/gain".
std::string child_path(std::string const& parent, std::string const& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Walks the tree depth first, in creation order: every node's entry, and every node's and
// network's identifier with its path (for the edges, which name their far ends by identifier).
void walk(Network const& network, std::string const& path, Structure& structure,
          std::map<std::string, std::string>& paths, std::vector<BaseNode const*>& order) {
  for (std::unique_ptr<BaseNode> const& child : network.nodes()) {
    Structure::Entry entry;
    entry.path = child_path(path, child->name());
    entry.name = child->name();
    entry.kind = child->get_nodedef() != nullptr ? child->get_nodedef()->name() : "";
    entry.parent = path;
    entry.inputs = child->get_input_names();
    entry.outputs = child->get_output_names();
    auto const* nested = dynamic_cast<Network const*>(child.get());
    entry.network = nested != nullptr;
    // A nested network's own dispatcher is left out here and in read_structure.
    if (!entry.network && child->get_dispatcher() != nullptr)
      entry.dispatcher = child->get_dispatcher()->name();
    paths[child->get_identifier()] = entry.path;
    // This list and structure.nodes grow together, so one index means the same node in both;
    // read_structure depends on that.
    order.push_back(child.get());
    // Copied, not moved, because entry.path is still needed for the recursion. A network's entry
    // comes before those of its children.
    structure.nodes.push_back(entry);
    if (nested != nullptr)
      walk(*nested, entry.path, structure, paths, order);
  }
}

// The dispatcher's state as the page names it; `failed` wins over the rest.
char state_letter(dispatch::BaseDispatcher const& dispatcher, bool running, bool failed) {
  if (failed)
    return 'E';
  // Outside a run the dispatcher is not asked, so one that still reports Finished shows I, not F.
  if (!running)
    return 'I';
  if (dispatcher.is_blocked())
    return 'B';
  switch (dispatcher.get_status()) {
    case dispatch::BaseDispatcher::Running:
      // A step that waits for its event (a pacer's tick, the audio's next period) waits.
      return dispatcher.is_waiting_in_step() ? 'W' : 'S';
    case dispatch::BaseDispatcher::Wait:
    case dispatch::BaseDispatcher::Queued:
      return 'W';
    case dispatch::BaseDispatcher::Finished:
      return 'F';
    default:
      return 'I';
  }
}

char const* state_name(char letter) {
  switch (letter) {
    case 'S':
      return "stepping";
    case 'W':
      return "waiting";
    case 'B':
      return "blocked";
    case 'F':
      return "finished";
    case 'E':
      return "failed";
    default:
      return "idle";
  }
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Structure read_structure(Network const& network) {
  Structure structure;
  structure.name = network.name();
  std::map<std::string, std::string> paths;
  std::vector<BaseNode const*> order;
  // Lets links to the outermost network's identifier resolve, as edges that end at the empty path.
  paths[network.get_identifier()] = "";
  walk(network, "", structure, paths, order);

  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  auto add_edge = [&](std::string const& from, std::string const& output, NetworkOutput const& to) {
    auto const found = paths.find(to.node);
    if (found == paths.end())
      return;  // a host's own sink, a loop condition: no edge of the picture
    // The key is both ends with both port names, so a link reported twice is listed once, while
    // links between the same nodes on different ports stay apart.
    if (seen.emplace(from, output, found->second, to.name).second)
      structure.edges.push_back({from, output, found->second, to.name});
  };
  // The flag adds the links that leave by the node's outputs. Inner input links are added in
  // either case, with the node itself as the source and its input's name in the edge's output
  // field.
  auto add_edges = [&](BaseNode const& node, std::string const& path, bool outside) {
    NetworkStructure const record = node.dump_structure();
    if (outside) {
      for (auto const& [output, targets] : record.output_targets)
        for (NetworkOutput const& target : targets)
          add_edge(path, output, target);
    }
    for (auto const& [input, targets] : record.inner_input_targets)
      for (NetworkOutput const& target : targets)
        add_edge(path, input, target);
  };
  // The outermost network's outputs lead to the host: only its inside counts.
  add_edges(network, "", false);
  for (std::size_t i = 0; i < order.size(); ++i)
    add_edges(*order[i], structure.nodes[i].path, true);

  std::map<std::string, int> names;
  std::map<dispatch::BaseDispatcher const*, std::size_t> places;
  for (std::size_t i = 0; i < order.size(); ++i) {
    dispatch::BaseDispatcher const* dispatcher = order[i]->get_dispatcher();
    if (structure.nodes[i].network || dispatcher == nullptr)
      continue;
    // Nodes may share a dispatcher. A new one gets the next free index, a known one keeps its
    // earlier index, so each is listed once.
    auto [place, added] = places.emplace(dispatcher, structure.dispatchers.size());
    if (added) {
      // Keys must differ because they become member names of the timeline object: two dispatchers
      // named "pool" get "pool" and "pool#2".
      int const count = ++names[dispatcher->name()];
      std::string key = dispatcher->name();
      if (count > 1)
        key += "#" + std::to_string(count);
      structure.dispatchers.push_back({dispatcher, key});
    }
    structure.dispatcher_of[structure.nodes[i].path] = place->second;
  }
  return structure;
}

Json hello_message(Structure const& structure, Network const& network, double rate_hz,
                   bool can_start) {
  Json hello = {{"type", "hello"},
                {"version", 1},
                {"network", structure.name},
                {"rate_hz", rate_hz},
                {"can_start", can_start}};
  Json nodes = Json::array();
  for (Structure::Entry const& entry : structure.nodes) {
    nodes.push_back({{"path", entry.path},
                     {"name", entry.name},
                     {"kind", entry.kind},
                     {"parent", entry.parent},
                     {"network", entry.network},
                     {"dispatcher", entry.dispatcher},
                     {"inputs", entry.inputs},
                     {"outputs", entry.outputs}});
  }
  hello["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (Structure::Edge const& edge : structure.edges)
    edges.push_back(
        {{"from", edge.from}, {"output", edge.output}, {"to", edge.to}, {"input", edge.input}});
  hello["edges"] = std::move(edges);
  Json parameters = Json::array();
  for (ParameterInfo const& info : network.parameters()) {
    Json parameter = {{"path", info.path},
                      {"type", parameter_type_name(info.type)},
                      {"value", value_json(info.value)},
                      {"default", value_json(info.default_value)}};
    // A bound the rule lacks is left out rather than sent as null, whereas choices is sent even
    // when empty.
    if (info.rule.min)
      parameter["min"] = *info.rule.min;
    if (info.rule.max)
      parameter["max"] = *info.rule.max;
    Json choices = Json::array();
    for (data const& choice : info.rule.choices)
      choices.push_back(value_json(choice));
    parameter["choices"] = std::move(choices);
    parameter["unit"] = info.rule.unit;
    // The rule's help stands in only when the parameter has no description of its own.
    parameter["description"] = info.description.empty() ? info.rule.help : info.description;
    parameter["fixed_during_run"] = info.rule.fixed_during_run;
    parameters.push_back(std::move(parameter));
  }
  hello["parameters"] = std::move(parameters);
  Json settings = Json::array();
  for (SettingInfo const& info : network.settings())
    settings.push_back(
        {{"path", info.path}, {"value", value_json(info.value)}, {"parameter", info.parameter}});
  hello["settings"] = std::move(settings);
  return hello;
}

// The timelines and failed flags have one slot per dispatcher, under the same index as
// structure.dispatchers, so that list must not change while the sampler is in use.
Sampler::Sampler(Structure const& structure, Network& network, bool can_start)
    : structure_(structure),
      network_(network),
      can_start_(can_start),
      timeline_(structure.dispatchers.size()),
      failed_(structure.dispatchers.size(), false) {}

// Relies on the flags as last set, so a new failure reaches the timeline only after the next state
// message has been built.
void Sampler::sample() {
  for (std::size_t i = 0; i < structure_.dispatchers.size(); ++i) {
    // At 256 letters the oldest goes before a new one is added, so the latest 256 remain, about
    // 5.1 seconds at 50 samples a second.
    std::string& letters = timeline_[i];
    // A state message carries what came since the last one; a bound keeps a stalled push small.
    if (letters.size() >= 256)
      letters.erase(0, 1);
    letters += state_letter(*structure_.dispatchers[i].dispatcher, running_, failed_[i]);
  }
}

Json Sampler::run_of(NetworkMetrics const& metrics, Clock::time_point now) {
  // A run begins with a new number or with the running flag rising under the same number. Time
  // counts from the first sight of the run, not from its real start: seen at 10 s and asked at
  // 12.5 s, it gives 2.5. A run that had ended before it was first seen gives 0.
  if (metrics.run != run_number_ || (metrics.running && !running_)) {
    if (metrics.running)
      run_seen_ = now;
    else if (metrics.run != run_number_)
      elapsed_ = 0;
    run_number_ = metrics.run;
  }
  // Set after the test above, which needs the previous value. When the run stops, elapsed_ keeps
  // its last figure.
  running_ = metrics.running;
  if (running_)
    elapsed_ = seconds(now - run_seen_);

  // Stays null without an error. The text is copied while the lock is held, and the lock is
  // released before the metrics are searched.
  Json error = nullptr;
  {
    // The scheduler keeps the run's errors under its mutex until the next run begins.
    std::shared_ptr<UniqueLock> const lock = network_.scheduler().lock();
    std::list<RuntimeError> const& errors = network_.scheduler().errors();
    if (!errors.empty())
      error = Json{{"node", ""}, {"text", std::string(errors.front().what())}};
  }
  if (!error.is_null()) {
    // The node is not taken from the error: the first one in the metrics with a nonzero error
    // count is named, and the name stays empty if there is none.
    for (NodeMetrics const& node : metrics.nodes) {
      if (node.errors > 0) {
        error["node"] = node.path;
        break;
      }
    }
  }
  return {{"number", metrics.run},
          {"running", running_},
          {"elapsed", elapsed_},
          {"error", std::move(error)},
          {"can_start", can_start_ && !network_.is_executing()}};
}

// Changes state through run_of, so a page's hello can be what first notices a run and starts its
// clock.
Json Sampler::run() {
  return run_of(network_.metrics(), Clock::now());
}

// Each call uses up the timelines and moves the base for the step rates. One message should
// therefore serve all pages, since a call per page would split the samples among them.
Json Sampler::state(Clock::time_point now) {
  NetworkMetrics const metrics = network_.metrics();
  Json message = {{"type", "state"}, {"time", seconds(now - created_)}, {"lost", 0}};
  // Must precede the node loop, whose letters depend on the running flag updated here.
  message["run"] = run_of(metrics, now);

  // Zero on the first call, which makes every rate 0 for want of an earlier count.
  double const interval = have_last_ ? seconds(now - last_time_) : 0;
  std::fill(failed_.begin(), failed_.end(), false);
  Json nodes = Json::array();
  for (NodeMetrics const& node : metrics.nodes) {
    auto const place = structure_.dispatcher_of.find(node.path);
    bool const failed = node.errors > 0;
    char letter = 'I';
    if (place != structure_.dispatcher_of.end()) {
      // One failing node marks the whole dispatcher in the timeline, but the letter below uses the
      // node's own errors, so its neighbours do not show as failed.
      failed_[place->second] = failed_[place->second] || failed;
      letter = state_letter(*structure_.dispatchers[place->second].dispatcher, running_, failed);
    } else if (failed) {
      letter = 'E';
    }
    // A reference into the map, so the assignment below stores the base for the next call. A path
    // not met before starts at 0.
    std::uint64_t& last = last_steps_[node.path];
    double rate = 0;
    // The counts are unsigned, so a count lower than the last would wrap to a huge rate; it gives
    // 0 instead. Going from 1000 to 1200 steps in 0.25 s gives 800 per second.
    if (interval > 0 && node.steps >= last)
      rate = static_cast<double>(node.steps - last) / interval;
    last = node.steps;
    Json counts = Json::object();
    for (NamedCount const& count : node.counts)
      counts[count.name] = count.value;
    Json inputs = Json::array();
    for (InputMetrics const& input : node.inputs)
      inputs.push_back({{"name", input.name},
                        {"fill", input.fill},
                        {"capacity", input.capacity},
                        {"high_water", input.high_water},
                        {"dropped", input.dropped},
                        {"received", input.received}});
    nodes.push_back({{"path", node.path},
                     {"state", state_name(letter)},
                     {"steps", node.steps},
                     {"steps_per_second", rate},
                     {"declined", node.declined},
                     {"busy_ns", node.busy.count()},
                     {"blocked_ns", node.blocked.count()},
                     {"waiting_ns", node.waiting.count()},
                     {"errors", node.errors},
                     {"counts", std::move(counts)},
                     {"inputs", std::move(inputs)}});
  }
  last_time_ = now;
  have_last_ = true;
  message["nodes"] = std::move(nodes);

  Json dispatchers = Json::object();
  for (std::size_t i = 0; i < structure_.dispatchers.size(); ++i) {
    // Letters go into one message only, so a state push dropped from a page's queue takes its
    // letters with it.
    dispatchers[structure_.dispatchers[i].key] = timeline_[i];
    timeline_[i].clear();
  }
  message["timeline"] = {{"period", kPeriod}, {"dispatchers", std::move(dispatchers)}};
  return message;
}

// Goes by the structure's list, so a shared dispatcher is dumped once, then adds one line per node
// from fresh metrics.
std::string status_text(Structure const& structure, Network const& network) {
  std::ostringstream text;
  for (Structure::Dispatcher const& dispatcher : structure.dispatchers)
    dispatcher.dispatcher->dump_status(text);
  for (NodeMetrics const& node : network.metrics().nodes) {
    write_metrics_line(text, node);
    text << '\n';
  }
  return text.str();
}

}  // namespace zelk::studio::detail

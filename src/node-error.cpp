// The context of a failed conversion in a node's report: where the value came from.
#include "node-error.h"

#include <sstream>

#include <zelk/basenode.h>
#include <zelk/data.h>
#include <zelk/error.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/queueing-dataproxy.h>

#include "active-scheduler.h"
#include "node-path.h"
#include "proxy-walk.h"

namespace zelk {
namespace detail {

namespace {

// The path of `node` in the executing network; its name alone when no network executes or the
// node is not in it (a node stepped by hand). Not a hot path: a failed step walks the tree once.
std::string path_of(BaseNode const& node) {
  std::string path = node.name();
  if (Network const* const network = executing_network()) {
    for_each_node_path(*network, std::string(),
                       [&](BaseNode const& visited, std::string const& at) {
                         if (&visited == &node)
                           path = at;
                       });
  }
  return path;
}

// The context of `failed`, a conversion that failed in a step of `node`.
std::string context_of(BaseNode const& node, ConversionError const& failed) {
  std::ostringstream text;
  text << " (node '" << path_of(node) << "', ";
  // The first input, in name order, that holds the value: two inputs fed the same value hold one
  // holder, and each of them is then where it came in.
  QueueingDataProxy const* input = nullptr;
  for_each_proxy(node.input_map(), [&](DataProxy& proxy) {
    auto const* const queue = dynamic_cast<QueueingDataProxy const*>(&proxy);
    if (input == nullptr && queue != nullptr && queue->holds(failed.value()))
      input = queue;
  });
  if (input != nullptr)
    text << "input '" << input->name() << "'";
  else
    text << "value";
  text << " holds " << readable_typename(failed.held_type()) << ", read as "
       << readable_typename(failed.requested_type());
  if (input != nullptr) {
    auto const* const runtime = dynamic_cast<Node const*>(&node);
    std::string const origin = runtime != nullptr ? runtime->input_origin(input->name()) : "";
    if (!origin.empty())
      text << (input->is_static() ? "; set at " : "; wired at ") << origin;
  }
  text << ")";
  return text.str();
}

}  // namespace

std::string conversion_context(BaseNode const* node, std::exception_ptr const& error) {
  // Composed inside the handler: whether a rethrown exception is the stored object or a copy is
  // the platform's choice, so a reference to it is not kept beyond the handler.
  try {
    std::rethrow_exception(error);
  } catch (ConversionError const& failed) {
    return context_of(*node, failed);
  } catch (...) {
    return std::string();
  }
}

}  // namespace detail
}  // namespace zelk

// The text of a node's failure, private to the library: a step's error as the run reports it,
// and a failure to start the run.
#pragma once

#include <exception>
#include <string>

namespace zelk {

class BaseNode;

namespace detail {

// "Exception in DEF(node): <what>", with DEF the name of the node's definition (empty when it
// has none) and <what> the exception's text ("unknown exception" for one that is not a
// `std::exception`), followed by the `conversion_context` of a value that failed to convert.
std::string node_error_text(BaseNode const* node, std::exception_ptr const& error);

// What `node_error_text` adds after <what> for a value that failed to convert
// (`ConversionError`); empty for any other error. The node's path in the executing network, the
// input that holds the value (when one of the node's inputs still holds that very value: its
// static value or one in its queue), both types by their readable names and the place the
// input's setting or wiring was written (`Node::set_input_origin`), as in
// " (node 'detector/gt', input 'INPUT2' holds std::string, read as double; set at
// detector.yaml:9:45)", or " (node 'detector/gt', value holds std::string, read as double)"
// when no input holds it. Called on the node's dispatcher thread after the failed step (or on the
// host thread for a failure before the run), so the node's inputs are not read meanwhile.
std::string conversion_context(BaseNode const* node, std::exception_ptr const& error);

}  // namespace detail
}  // namespace zelk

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
// `std::exception`).
std::string node_error_text(BaseNode const* node, std::exception_ptr const& error);

}  // namespace detail
}  // namespace zelk

// The timeline trace of a run (private to the library).
#pragma once

namespace zelk {
namespace detail {

class TraceSession {};

}  // namespace detail
}  // namespace zelk

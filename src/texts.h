// The texts the library prints or throws from more than one place, each spelled here once
// (private to the library; tests compare them character by character).
#pragma once

namespace zelk {
namespace detail {

// The name and identifier written for an end that belongs to no node (a dispatcher's
// loop-condition sink, a host's own source or sink): in graph and structure exports, in the
// "not found" errors of a map without a node and in a fan-out's status dump.
constexpr char kNoNode[] = "(no node)";

// A string built from a null text pointer, refused the way the standard library reports it.
constexpr char kStringFromNull[] = "basic_string: construction from null is not valid";

// The note of a node's input that nothing feeds, in a structure record.
constexpr char kDisconnectedNote[] = "disconnected:";

// A pop from an input queue that holds no value.
constexpr char kPopFromEmptyQueue[] = "QueueingDataProxy: Tried to remove from empty queue";

}  // namespace detail
}  // namespace zelk

// Scopes: the values pushed into a node's output, copied by a tap into a bounded ring on the
// pushing thread and read by the server thread at its scope pushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zelk/data.h>
#include <zelk/threads.h>

#include "json.h"

namespace zelk::studio::detail {

// The ring one output's tap fills; every scope on that output (of any page) reads it with a
// cursor of its own. The tap never waits for a reader: a full ring overwrites its oldest value,
// and a reader that comes too late counts what it missed.
class OutputRing {
 public:
  explicit OutputRing(std::size_t capacity);

  // The tap: keeps a handle to `value` (its slot's old handle is released). Any thread.
  void push(data const& value);
  // Appends to `out` the values from number `next` on, moves `next` past the last, and returns
  // how many values from `next` on were overwritten before this read. Any thread.
  std::uint64_t read(std::uint64_t& next, std::vector<data>& out) const;
  // The number the next value pushed will get: a new scope starts there.
  std::uint64_t head() const;
  // The first value the tap has seen, or an empty one; for a scope's kind.
  data first() const;

 private:
  // Guards every member below; taken by the tap (on the pushing thread) and the reader (the
  // server thread), each for a few handle copies. No other lock is taken under it.
  mutable Mutex mutex_;
  std::vector<data> slots_ ZELK_GUARDED_BY(mutex_);
  // Values pushed so far; value n lives in slot n % capacity while n >= next_ - capacity.
  std::uint64_t next_ ZELK_GUARDED_BY(mutex_) = 0;
  data first_ ZELK_GUARDED_BY(mutex_);
};

// "number", "bool", "frame", "text", or "unknown" for an empty value.
char const* value_kind(data const& value);

// A value as a scope message carries it: numbers and booleans as themselves, an audio frame as
// its levels and spectrum (when the library is built with the audio library), anything else as
// {"text": ...} cut at 200 bytes.
Json scope_value(data const& value);

}  // namespace zelk::studio::detail

// `ConnectionEnd`: what the two ends of a connection know about themselves.
#pragma once

#include <string>

#include <zelk/export.h>

namespace zelk {

class BaseNode;

// The owner node, the name and the running flag of a connection end. `DataSink` and
// `DataSource` inherit it virtually, so a proxy, which is both ends at once, keeps one copy of
// them instead of two. Both ends fill it in their constructors (a proxy passes the same values to
// both), which spares every most-derived class from naming this base.
class ZELK_API ConnectionEnd {
 protected:
  ConnectionEnd() = default;
  ConnectionEnd(ConnectionEnd const&) = default;
  ConnectionEnd& operator=(ConnectionEnd const&) = default;
  ~ConnectionEnd() = default;

  // Not owned; may be null.
  BaseNode* node_ = nullptr;
  std::string name_;
  // Set by the owner node while it runs; written on the host thread while no run is in progress.
  bool running_ = false;
};

}  // namespace zelk

// `SubscribeData`: hands every value that reaches it to host code.
#pragma once

#include <cstddef>

#include <zelk/data.h>
#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSource;
class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "SubscribeData": input "INPUT", no output. Abstract: the host derives from it and
// implements `receive`, which each firing calls once, in firing order, with the current value of
// "INPUT". `receive` runs on the node's dispatcher thread; host code that shares what it receives
// with other threads synchronises on its own. An error it raises fails the firing.
class ZELK_API SubscribeData : public NodeDef {
 public:
  SubscribeData();
  ~SubscribeData() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Forgets the input looked up in the last run.
  void reset() override;
  virtual void receive(data const& value) = 0;

 private:
  // The map of the last firing and its "INPUT"; the owner's dispatcher thread only.
  DataSourceMap* in_map_ = nullptr;
  DataSource* input_ = nullptr;
};

}  // namespace node
}  // namespace zelk

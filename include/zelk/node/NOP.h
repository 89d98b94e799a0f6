// `NOP`: passes its input on unchanged.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSource;
class DataSink;
class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "NOP": input "INPUT", output "OUTPUT". Each firing pushes the value of its
// iteration unchanged (the same shared value; an empty value stays empty). Holds no state but
// the terminals it looked up on the first firing of the run.
class ZELK_API NOP : public NodeDef {
 public:
  NOP();
  ~NOP() override;

  using NodeDef::initialize;
  // Does nothing: the node has no settings.
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Forgets the terminals looked up in the last run.
  void reset() override;

 private:
  // The maps of the last firing and the terminals found in them; the owner's dispatcher thread
  // only.
  DataSourceMap* in_map_ = nullptr;
  DataSinkMap* out_map_ = nullptr;
  DataSource* input_ = nullptr;
  DataSink* output_ = nullptr;
};

}  // namespace node
}  // namespace zelk

// `InputStream`: opens a file and emits the open stream.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "InputStream": input "INPUT" (a path, held as `std::string`), output "OUTPUT". Each
// firing opens the file anew for reading and pushes the stream as `std::istream*`; the value owns
// the stream, which is closed and deleted with the value's last copy. A file that cannot be
// opened still gives a stream, in the failed state; that is not an error. A path that is not a
// text fails the firing with the conversion error. Reads nothing from the file itself.
class ZELK_API InputStream : public NodeDef {
 public:
  InputStream();
  ~InputStream() override;

  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing.
  void reset() override;
};

}  // namespace node
}  // namespace zelk

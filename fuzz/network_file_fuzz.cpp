// Fuzzes the network-file loader with arbitrary YAML text: reading either succeeds or fails with
// a FileError naming a place, never with another exception, a crash or a leak; a file that reads
// builds its network (or fails with a FileError), and the built network can describe itself.
// Files the text refers to are looked for in a directory that does not exist, and no plugin
// path is given, so nothing outside the text is read and no code is loaded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size) {
  // Built once: the builtin kinds, without the audio kinds (which open files and devices).
  static zelk::Registry* const registry = [] {
    auto* made = new zelk::Registry;
    zelk::register_builtin_kinds(*made);
    return made;
  }();
  std::string const text(reinterpret_cast<char const*>(bytes), size);
  zelk::files::LoadOptions options;
  options.registry = registry;
  std::unique_ptr<zelk::Network> network;
  try {
    zelk::files::NetworkFile const file = zelk::files::NetworkFile::parse(
        text, "fuzz.yaml", options, "/nonexistent-zelk-fuzz-directory");
    network = file.build();
  } catch (zelk::files::FileError const& error) {
    std::string const what = error.what();
    if (what.rfind("fuzz.yaml", 0) != 0 && what.rfind("/nonexistent-zelk-fuzz-directory", 0) != 0)
      zelk_fuzz::mismatch(__FILE__, __LINE__, "a FileError that names no file: " + what);
    return 0;
  }
  std::ostringstream out;
  network->dump_graph(out, true);
  network->dump_clustered_graph(out);
  if (network->dump_structures().empty())
    zelk_fuzz::mismatch(__FILE__, __LINE__, "a built network without a record of itself");
  return 0;
}

// Builds against an installed zelk-files: a network read from a file's text runs, and the host
// takes its results through the bridge the file names.
#include <zelk/files/zelk-files.h>
#include <zelk/zelk-lib.h>

#include <iostream>

int main() {
  char const text[] =
      "nodes:\n"
      "  - {name: seven, kind: Constant, dispatcher: OneShot, settings: {VALUE: 7}}\n"
      "  - {name: results, kind: CollectData}\n"
      "wiring:\n"
      "  - seven.OUTPUT -> results.INPUT\n";
  auto network = zelk::files::NetworkFile::parse(text, "consumer.yaml").build();
  auto& results = zelk::files::bridge<zelk::node::CollectData>(*network, "results");
  network->execute();
  auto const value = results.take();
  if (!value || value->as<int>() != 7) {
    std::cerr << "consumer-files: expected 7 from the network\n";
    return 1;
  }
  std::cout << "consumer-files: 7 from a network file\n";
  return 0;
}

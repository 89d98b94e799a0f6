// Reading network files: what `NetworkFile::parse` costs against the YAML parse alone of the
// same text, for a file of 1,000 nodes in a chain. The difference is the reader's own work: the
// bounds checked before the parse, the description, and the checks against the registry.
#include <string>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>
#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "bench.h"
#include "workload.h"

namespace zelk_bench {
namespace {

constexpr int kNodes = 1000;

std::string chain_text() {
  std::string text =
      "nodes:\n  - {name: n0, kind: Constant, dispatcher: OneShot, "
      "settings: {VALUE: 1.5}}\n";
  for (int i = 1; i < kNodes; ++i)
    text += "  - {name: n" + std::to_string(i) + ", kind: NOP}\n";
  text += "wiring:\n";
  for (int i = 1; i < kNodes; ++i)
    text += "  - n" + std::to_string(i - 1) + ".OUTPUT -> n" + std::to_string(i) + ".INPUT\n";
  return text;
}

void read_zelk(benchmark::State& state) {
  zelk::Registry registry;
  zelk::register_builtin_kinds(registry);
  zelk::files::LoadOptions options;
  options.registry = &registry;
  std::string const text = chain_text();
  for (auto _ : state) {
    zelk::files::NetworkFile const file =
        zelk::files::NetworkFile::parse(text, "chain.yaml", options);
    benchmark::DoNotOptimize(file.name());
  }
}

void read_baseline(benchmark::State& state) {
  std::string const text = chain_text();
  for (auto _ : state) {
    YAML::Node const root = YAML::Load(text);
    benchmark::DoNotOptimize(root.size());
  }
}

}  // namespace

void register_files() {
  std::string const w = "files/read";
  benchmark::RegisterBenchmark(zelk_name(w).c_str(), read_zelk)->MinTime(0.5)->Repetitions(3);
  benchmark::RegisterBenchmark(baseline_name(w).c_str(), read_baseline)
      ->MinTime(0.5)
      ->Repetitions(3);
  add_row(w, kTimeNs, "1,000 nodes read and checked (baseline: the YAML parse alone)", Unit::Nanos);
}

}  // namespace zelk_bench

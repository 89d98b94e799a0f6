// The nearest-name suggestion of an error about an unknown name: for a huge name against a huge
// candidate (what a hostile file can make), against an ordinary name among the builtin kinds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <zelk/zelk-lib.h>

#include "bench.h"
#include "workload.h"

namespace zelk_bench {
namespace {

std::vector<std::string> builtin_names() {
  std::vector<std::string> names;
  for (auto const& kind : zelk::Registry::global().node_kinds())
    names.push_back(kind.name);
  return names;
}

// 200,000 characters each: compared whole, the pair alone would take minutes.
void huge_zelk(benchmark::State& state) {
  std::string const name = "Sleep" + std::string(200000, 'x');
  std::vector<std::string> candidates = builtin_names();
  candidates.push_back("Sleep" + std::string(200000, 'y'));
  for (auto _ : state)
    benchmark::DoNotOptimize(zelk::nearest_names(name, candidates, 3));
}

void huge_baseline(benchmark::State& state) {
  std::vector<std::string> const candidates = builtin_names();
  for (auto _ : state)
    benchmark::DoNotOptimize(zelk::nearest_names("Sleeep", candidates, 3));
}

}  // namespace

void register_names() {
  std::string const w = "names/huge";
  benchmark::RegisterBenchmark(zelk_name(w).c_str(), huge_zelk)->MinTime(0.2)->Repetitions(3);
  benchmark::RegisterBenchmark(baseline_name(w).c_str(), huge_baseline)
      ->MinTime(0.2)
      ->Repetitions(3);
  add_row(w, kTimeNs, "nearest names of a 200,000-char name", Unit::Nanos);
}

}  // namespace zelk_bench

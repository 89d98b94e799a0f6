// Micro-benchmarks of the value handle. The baseline of each is the plain C++ floor of the same
// operation on a polymorphic holder behind a std::shared_ptr: a shared_ptr copy for a copy, a
// dynamic_cast for a type test, a dynamic_cast and a copy for a typed read.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <zelk/data.h>

#include "bench.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using zelk::data;

// Gives the baselines one static type under which a value of some other type is held. The virtual
// destructor makes the type polymorphic, which `dynamic_cast` from a `Base*` requires.
struct Base {
  virtual ~Base() = default;
};

// Each `T` gives an unrelated final class, so a cast matches the held type exactly: a
// `Holder<int>` is never taken for a `Holder<double>`, which the converting baseline relies on.
template <typename T>
struct Holder final : Base {
  explicit Holder(T v) : value(v) {}
  T value;
};

// Seconds per repetition: with the three repetitions set below, each variant measures for about
// 0.6 s.
constexpr double kMinTime = 0.2;

void copy_zelk(benchmark::State& state) {
  data const value(42);
  for (auto _ : state) {
    data copy(value);
    benchmark::DoNotOptimize(copy);
  }
}

void copy_baseline(benchmark::State& state) {
  std::shared_ptr<Base> const value = std::make_shared<Holder<int>>(42);
  for (auto _ : state) {
    // The copy dies at the end of each pass, so one count up and one down are timed. The outer
    // pointer keeps the count above zero, so no holder is freed inside the loop.
    std::shared_ptr<Base> copy(value);
    benchmark::DoNotOptimize(copy);
  }
}

void is_type_zelk(benchmark::State& state) {
  data value(42);
  for (auto _ : state) {
    // Makes the compiler assume that the value may have changed, so the test below cannot be
    // computed once and moved out of the loop. This needs a non-const value.
    benchmark::DoNotOptimize(value);
    bool const hit = value.is_type<int>();
    benchmark::DoNotOptimize(hit);
  }
}

void is_type_baseline(benchmark::State& state) {
  std::shared_ptr<Base> const owner = std::make_shared<Holder<int>>(42);
  // The raw pointer keeps reference counting out of the timing; `owner` must outlive the loop.
  Base* value = owner.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    bool const hit = dynamic_cast<Holder<int>*>(value) != nullptr;
    benchmark::DoNotOptimize(hit);
  }
}

void as_exact_zelk(benchmark::State& state) {
  data value(42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    int const v = value.as<int>();
    benchmark::DoNotOptimize(v);
  }
}

void as_exact_baseline(benchmark::State& state) {
  std::shared_ptr<Base> const owner = std::make_shared<Holder<int>>(42);
  Base* value = owner.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    int v = 0;
    // The cast is checked although it hits here, since a typed read has to handle a miss too.
    if (auto* h = dynamic_cast<Holder<int>*>(value))
      v = h->value;
    benchmark::DoNotOptimize(v);
  }
}

// A held int read as double: the exact test fails, the first entry of the conversion list hits.
void as_converting_zelk(benchmark::State& state) {
  data value(42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    double const v = value.as<double>();
    benchmark::DoNotOptimize(v);
  }
}

void as_converting_baseline(benchmark::State& state) {
  std::shared_ptr<Base> const owner = std::make_shared<Holder<int>>(42);
  Base* value = owner.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    double v = 0;
    // Tried in the same order as a converting read: `Holder<double>` misses, then `Holder<int>`
    // hits and 42 becomes 42.0. Both casts are part of the measured cost.
    if (auto* exact = dynamic_cast<Holder<double>*>(value))
      v = exact->value;
    else if (auto* h = dynamic_cast<Holder<int>*>(value))
      v = static_cast<double>(h->value);
    benchmark::DoNotOptimize(v);
  }
}

void cast_zelk(benchmark::State& state) {
  data value(42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    // Bound as a reference, so the held int is reached without being copied out.
    int& v = value.cast<int>();
    benchmark::DoNotOptimize(v);
  }
}

void cast_baseline(benchmark::State& state) {
  std::shared_ptr<Base> const owner = std::make_shared<Holder<int>>(42);
  Base* value = owner.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    int* v = nullptr;
    if (auto* h = dynamic_cast<Holder<int>*>(value))
      v = &h->value;
    benchmark::DoNotOptimize(v);
  }
}

// A new value from an int: the holder and the shared count.
void construct_zelk(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    data value(n++);
    benchmark::DoNotOptimize(value);
  }
}

void construct_baseline(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    // Plain `new` allocates the holder and the control block separately, where `make_shared` would
    // join them. Both are freed within the same pass, so destruction is timed as well.
    std::shared_ptr<Base> value(new Holder<int>(n++));
    benchmark::DoNotOptimize(value);
  }
}

using Fn = void (*)(benchmark::State&);

// For "copy" this registers "values/copy/zelk" and "values/copy/baseline", and adds the row under
// "values/copy". All three derive from `w` and must stay in step.
void add_values_pair(std::string const& op, Fn zelk, Fn baseline, std::string const& label) {
  std::string const w = "values/" + op;
  benchmark::RegisterBenchmark(zelk_name(w).c_str(), zelk)->MinTime(kMinTime)->Repetitions(3);
  benchmark::RegisterBenchmark(baseline_name(w).c_str(), baseline)
      ->MinTime(kMinTime)
      ->Repetitions(3);
  add_row(w, kTimeNs, label, Unit::Nanos);
}

}  // namespace

// Has to run before the library starts the benchmarks, as only registered ones are run.
void register_values() {
  add_values_pair("copy", copy_zelk, copy_baseline, "copy + destroy");
  add_values_pair("construct", construct_zelk, construct_baseline, "from an int");
  add_values_pair("is_type", is_type_zelk, is_type_baseline, "is_type<int>");
  add_values_pair("as_exact", as_exact_zelk, as_exact_baseline, "as<int> of an int");
  add_values_pair("as_convert", as_converting_zelk, as_converting_baseline, "as<double> of an int");
  add_values_pair("cast", cast_zelk, cast_baseline, "cast<int>");
}

}  // namespace zelk_bench

// zelk-bench: runs every workload as a zelk network and as the baseline, and prints one table
// (workload, metric, zelk, baseline, ratio zelk/baseline, target). Google Benchmark flags work
// as usual (--benchmark_filter=chain, --benchmark_out=file.json); --benchmark_format=... or
// --raw shows Google Benchmark's own report instead of the table. --scale=F multiplies every
// workload's size by F (e.g. --scale=0.05 for a smoke run or a run under valgrind).
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench.h"

namespace zelk_bench {

// Registration calls append rows to one shared list, and each row names two benchmark runs and the
// counter to read from them. While the benchmarks run, a reporter gathers their results by name.
// At the end it joins rows and results into cells, ratios and target verdicts. The scale factor
// has to be set before any workload reads its size, so main parses its own flags first, then
// registers, then runs. The remaining functions serve the workloads: process measurements,
// percentiles, and two mutex-guarded helpers, one enforcing a time limit and one passing a number
// between threads.
char const* const kTimeNs = "time_ns";

namespace {

// One line of the table before any figures exist. The add functions fill it by position in a
// braced list, so a change in the order of the fields must be made there too.
struct Row {
  std::string workload;
  // The benchmark runs of the two columns.
  std::string zelk_run;
  std::string baseline_run;
  std::string counter;
  std::string label;
  Unit unit;
  Target target;
  // The baseline run's counter when it is not `counter`.
  std::string baseline_counter = {};
};

// A function-local static is built on the first call, so rows can be added without depending on
// the initialization order of globals.
std::vector<Row>& rows() {
  static std::vector<Row> all;
  return all;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos)
        return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// The CPUs this process may run on (its affinity mask, as `taskset` sets it).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Under an affinity mask this can be lower than the CPU count printed next to it. The hardware
  // count only stands in when the mask cannot be read.
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::string format(double value, Unit unit) {
  char buf[64];
  // Divides until the value fits its unit or the names run out: 2,500,000 ns becomes 2500 us, then
  // "2.5 ms". The test uses the magnitude, so negative values change unit as well.
  auto scaled = [&](double v, char const* const* names, double step, int count) {
    int i = 0;
    // 999.6 would print as "1e+03" with three digits: move up a unit before that.
    while (i + 1 < count && std::fabs(v) >= step * 0.9995) {
      v /= step;
      ++i;
    }
    std::snprintf(buf, sizeof buf, "%.3g %s", v, names[i]);
    return std::string(buf);
  };
  switch (unit) {
    case Unit::PerSecond: {
      static char const* const names[] = {"/s", "k/s", "M/s", "G/s"};
      return scaled(value, names, 1000, 4);
    }
    case Unit::Nanos: {
      static char const* const names[] = {"ns", "us", "ms", "s"};
      return scaled(value, names, 1000, 4);
    }
    case Unit::Micros: {
      static char const* const names[] = {"us", "ms", "s"};
      return scaled(value, names, 1000, 3);
    }
    case Unit::Seconds:
      std::snprintf(buf, sizeof buf, "%.3g s", value);
      return buf;
    case Unit::MillisPerSecond:
      std::snprintf(buf, sizeof buf, "%.3g ms/s", value);
      return buf;
    case Unit::KiB: {
      static char const* const names[] = {"KiB", "MiB", "GiB"};
      return scaled(value, names, 1024, 3);
    }
    case Unit::PerSecondCount:
      std::snprintf(buf, sizeof buf, "%.3g /s", value);
      return buf;
    case Unit::Count:
      std::snprintf(buf, sizeof buf, "%.3g", value);
      return buf;
  }
  return "?";
}

// Collects the runs and prints the table when everything has run. A cell is the median of the
// counter over the repetitions of that benchmark.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(Context const& context) override {
    std::ostream& out = GetOutputStream();
    out << "zelk-bench on " << cpu_model() << ", " << context.cpu_info.num_cpus << " cpus ("
        << usable_cpus() << " usable)\n";
    if (context.cpu_info.scaling == benchmark::CPUInfo::Scaling::ENABLED)
      out << "note: CPU frequency scaling is enabled; figures will be noisier\n";
    out << "ratio = zelk / baseline; the baseline is one std::thread per stage with capacity-2\n"
        << "queues (std::mutex + std::condition_variable) carrying zelk::data values.\n\n"
        << std::flush;
    return true;
  }

  void ReportRuns(std::vector<Run> const& reports) override {
    for (Run const& run : reports) {
      // With repetitions the library also reports aggregates such as mean and stddev. Kept here,
      // they would count as extra samples in the median and the spread.
      if (run.run_type != Run::RT_Iteration)
        continue;
      // The bare function name leaves out suffixes for repetitions or manual time, so it can equal
      // the run names stored in the rows.
      std::string const name = run.run_name.function_name;
      if (run.error_occurred)
        GetErrorStream() << "  " << name << ": ERROR " << run.error_message << "\n";
      else
        GetErrorStream() << "  " << name << ": done\n";
      // Appends, because the repetitions of one benchmark may arrive over several calls.
      runs_[name].push_back(run);
    }
  }

  void Finalize() override {
    std::vector<Line> lines;
    // The headings are an ordinary line at index 0. They take part in the column widths, and
    // print() draws its rule below that index.
    lines.push_back({{"workload", "metric", "zelk", "baseline", "ratio", "spread", "target"}});
    std::vector<std::string> errors;
    for (Row const& row : rows()) {
      auto z = runs_.find(row.zelk_run);
      auto b = runs_.find(row.baseline_run);
      // A row is dropped only when neither side ran. With one side present it stays, and the other
      // column shows "-".
      if (z == runs_.end() && b == runs_.end())
        continue;  // filtered out
      lines.push_back(make_line(row, z, b, errors));
    }
    print(lines);
    std::ostream& out = GetOutputStream();
    out << "\nzelk, baseline: median over the repetitions; spread: (max - min) / median over the\n"
        << "repetitions, the larger of the two sides.\n";
    // Several rows can read the same failed run and each adds the same text; sorting brings the
    // duplicates together for unique() to remove.
    std::sort(errors.begin(), errors.end());
    errors.erase(std::unique(errors.begin(), errors.end()), errors.end());
    for (std::string const& e : errors)
      out << "error: " << e << "\n";
    out << std::flush;
  }

 private:
  static constexpr int kColumns = 7;
  struct Line {
    std::string cells[kColumns];
  };

  // Missing means no results for that name, Error a failed repetition or an absent counter. Only
  // Value makes the sample's figures meaningful.
  enum class Cell { Missing, Error, Value };

  struct Sample {
    Cell cell = Cell::Missing;
    double median = 0;
    // (max - min) / median over the repetitions.
    double spread = 0;
    std::size_t count = 0;
  };

  using Runs = std::map<std::string, std::vector<Run>>;

  Line make_line(Row const& row, Runs::const_iterator z, Runs::const_iterator b,
                 std::vector<std::string>& errors) const {
    Sample const zs = sample(z, row.counter, errors);
    Sample const bs =
        sample(b, row.baseline_counter.empty() ? row.counter : row.baseline_counter, errors);
    bool const zok = zs.cell == Cell::Value;
    bool const bok = bs.cell == Cell::Value;
    Line line;
    line.cells[0] = row.workload;
    line.cells[1] = row.label;
    line.cells[2] = cell_text(zs, row.unit);
    line.cells[3] = cell_text(bs, row.unit);
    // NaN marks a ratio that cannot be formed: a side without a value, or a baseline median of 0,
    // as a count may have. It shows as "-" here and as "?" in a ratio target.
    double const ratio = zok && bok && bs.median > 0 ? zs.median / bs.median : NAN;
    char buf[64];
    if (std::isfinite(ratio)) {
      std::snprintf(buf, sizeof buf, "%.2f", ratio);
      line.cells[4] = buf;
    } else {
      line.cells[4] = "-";
    }
    // One repetition has no spread, so "-" is printed instead of a misleading 0%. With a median of
    // 100 and values from 95 to 105, the cell reads "10%".
    if ((zok && zs.count > 1) || (bok && bs.count > 1)) {
      double const spread = std::max(zok ? zs.spread : 0.0, bok ? bs.spread : 0.0);
      std::snprintf(buf, sizeof buf, "%.0f%%", spread * 100);
      line.cells[5] = buf;
    } else {
      line.cells[5] = "-";
    }
    line.cells[6] = target_text(row.target, zok, zs.median, ratio);
    return line;
  }

  void print(std::vector<Line> const& lines) {
    std::size_t width[kColumns] = {};
    for (Line const& l : lines)
      for (int i = 0; i < kColumns; ++i)
        width[i] = std::max(width[i], l.cells[i].size());
    std::ostream& out = GetOutputStream();
    for (std::size_t n = 0; n < lines.size(); ++n) {
      for (int i = 0; i < kColumns; ++i) {
        std::string const& c = lines[n].cells[i];
        // The width is the maximum over all lines, this one included, so the unsigned subtraction
        // cannot wrap.
        std::string const pad(width[i] - c.size(), ' ');
        // Columns 2 to 5 hold figures and are padded on the left to align right. The last column
        // gets no padding, which avoids trailing blanks.
        bool const numeric = i >= 2 && i < kColumns - 1;
        bool const last = i == kColumns - 1;
        out << (i == 0 ? "" : "  ") << (numeric ? pad + c : (last ? c : c + pad));
      }
      out << "\n";
      if (n == 0) {
        std::size_t total = 0;
        // The rule spans all widths plus the two-blank gaps, of which there is one fewer than
        // there are columns.
        for (int i = 0; i < kColumns; ++i)
          total += width[i] + (i == 0 ? 0 : 2);
        out << std::string(total, '-') << "\n";
      }
    }
  }

  static std::string cell_text(Sample const& s, Unit unit) {
    switch (s.cell) {
      case Cell::Missing:
        return "-";
      case Cell::Error:
        return "error";
      case Cell::Value:
        return format(s.median, unit);
    }
    return "?";
  }

  // Missing when the benchmark was filtered out; an error when any repetition failed.
  Sample sample(Runs::const_iterator it, std::string const& counter,
                std::vector<std::string>& errors) const {
    Sample out;
    if (it == runs_.end())
      return out;
    std::vector<double> values;
    for (Run const& run : it->second) {
      if (run.error_occurred) {
        // One failed repetition turns the whole cell into an error; values already collected from
        // good repetitions are not used.
        errors.push_back(it->first + ": " + run.error_message);
        out.cell = Cell::Error;
        return out;
      }
      // This name is no user counter but asks for the library's own timing, in seconds over all
      // iterations: 0.5 s over 1000 iterations gives 500,000 ns.
      if (counter == kTimeNs) {
        double const iterations = static_cast<double>(run.iterations);
        values.push_back(iterations > 0 ? run.real_accumulated_time * 1e9 / iterations : 0);
        continue;
      }
      auto c = run.counters.find(counter);
      if (c == run.counters.end()) {
        errors.push_back(it->first + ": no counter " + counter);
        out.cell = Cell::Error;
        return out;
      }
      values.push_back(c->second.value);
    }
    if (values.empty())
      return out;
    out.cell = Cell::Value;
    out.count = values.size();
    out.median = median(values);
    auto const range = std::minmax_element(values.begin(), values.end());
    out.spread = out.median != 0 ? (*range.second - *range.first) / std::fabs(out.median) : 0;
    return out;
  }

  // Puts the limit and the verdict in one cell: a limit of 1.1 with a ratio of 1.25 gives "<= 1.10
  // MISS". Meeting the limit exactly counts as ok.
  static std::string target_text(Target const& t, bool zok, double zelk, double ratio) {
    char buf[64];
    switch (t.kind) {
      case Target::None:
        return "";
      case Target::RatioAtMost:
        std::snprintf(buf, sizeof buf, "<= %.2f %s", t.value,
                      std::isnan(ratio) ? "?" : (ratio <= t.value ? "ok" : "MISS"));
        return buf;
      case Target::RatioAtLeast:
        std::snprintf(buf, sizeof buf, ">= %.2f %s", t.value,
                      std::isnan(ratio) ? "?" : (ratio >= t.value ? "ok" : "MISS"));
        return buf;
      // An absolute limit in the counter's own unit, before format() scales it. It needs no
      // baseline, so it is still judged when the baseline was filtered out.
      case Target::ZelkAtMost:
        std::snprintf(buf, sizeof buf, "zelk <= %g %s", t.value,
                      !zok ? "?" : (zelk <= t.value ? "ok" : "MISS"));
        return buf;
    }
    return "";
  }

  Runs runs_;
};

}  // namespace

// Derives the run names: "frames/K=4" reads "frames/K=4/zelk" and "frames/K=4/baseline".
// Benchmarks registered under other names leave the cells empty.
void add_row(std::string const& workload, std::string const& counter, std::string const& label,
             Unit unit, Target target) {
  rows().push_back(
      {workload, workload + "/zelk", workload + "/baseline", counter, label, unit, target});
}

// For runs whose names do not follow the suffix pattern; the zelk run's name doubles as the
// workload text.
void add_row_of(std::string const& zelk_run, std::string const& baseline_run,
                std::string const& counter, std::string const& label, Unit unit, Target target) {
  rows().push_back({zelk_run, zelk_run, baseline_run, counter, label, unit, target});
}

void add_row_of(std::string const& zelk_run, std::string const& baseline_run,
                std::string const& counter, std::string const& baseline_counter,
                std::string const& label, Unit unit, Target target) {
  rows().push_back(
      {zelk_run, zelk_run, baseline_run, counter, label, unit, target, baseline_counter});
}

namespace {
double scale_factor = 1.0;
}  // namespace

void set_scale(double factor) {
  scale_factor = factor;
}

// Rounds to the nearest count but never below 1, so a small factor cannot empty a workload: at
// 0.05, 20000 becomes 1000, and 3 becomes 1 rather than 0.
long scaled(long n) {
  return std::max(1L, static_cast<long>(std::lround(static_cast<double>(n) * scale_factor)));
}

// User plus system time of all threads since the process began; the cost of one stretch is the
// difference of two calls.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval const& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Voluntary switches, where a thread blocks, plus involuntary ones, where the scheduler preempts
  // it.
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

long current_rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0;
  long resident = 0;
  in >> size >> resident;
  // The second field of statm counts resident pages, so with 4096-byte pages 2500 of them give
  // 10000 KiB. The first field is read only to get past it.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long heap_in_use_bytes() {
  struct mallinfo2 const info = mallinfo2();
  // Large blocks that malloc maps directly are counted apart from the arena, hence the sum.
  return static_cast<long>(info.uordblks + info.hblkhd);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The write reaches the kernel only on the flush, so a refusal shows in the stream state only
  // after it.
  out.flush();
  return static_cast<bool>(out);
}

double median(std::vector<double> values) {
  return percentile(std::move(values), 0.5);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> on_timeout) {
  // Started in the constructor's body, when the mutex, condition and flags the thread uses are
  // already constructed.
  thread_ = std::thread([this, limit, on_timeout = std::move(on_timeout)] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (condition_.wait_for(lock, limit, [this] { return done_; }))
      return;
    fired_ = true;
    // The callback runs without the lock, so fired() does not block while a slow callback is at
    // work.
    lock.unlock();
    on_timeout();
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the change cannot fall between the thread's check of the flag and its
    // going to sleep, where the notification would be lost.
    done_ = true;
  }
  condition_.notify_all();
  // Also waits for a callback already running, so whatever the callback refers to must outlive
  // this object.
  thread_.join();
}

bool Watchdog::fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

// Keeps only the latest value, not a queue, and wakes a single waiter.
void Mailbox::post(long value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }
  condition_.notify_one();
}

bool Mailbox::wait_for(long value, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Accepts any value at or above the one wanted, so a waiter for 5 that wakes after 6 was posted
  // still succeeds. False means the timeout passed first.
  return condition_.wait_for(lock, timeout, [&] { return value_ >= value; });
}

void Mailbox::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lies below 0, so a wait for 0 blocks again; a value left from an earlier round would satisfy
  // it at once.
  value_ = -1;
}

}  // namespace zelk_bench

int main(int argc, char** argv) {
  bool raw = false;
  bool interleaving_given = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
      continue;
    }
    if (std::strncmp(argv[i], "--scale=", 8) == 0) {
      double const factor = std::atof(argv[i] + 8);
      // Written as a negation so that NaN is refused too. Text that is no number becomes 0 in atof
      // and fails here as well.
      if (!(factor > 0 && factor <= 100)) {
        std::cerr << "zelk-bench: --scale wants a factor in (0, 100]\n";
        return 1;
      }
      zelk_bench::set_scale(factor);
      continue;
    }
    if (std::strncmp(argv[i], "--benchmark_format", 18) == 0)
      raw = true;
    if (std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0)
      interleaving_given = true;
    args.push_back(argv[i]);
  }
  // The repetitions of all workloads run in a random order, so that a zelk run and its baseline
  // see the same machine load on average even when the load drifts during the suite.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!interleaving_given)
    args.push_back(interleave);
  // Counted before the terminating null pointer is added, as with argc and argv.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Initialize() has removed the flags it knows, so leftovers are errors. This is why --raw and
  // --scale were kept out of args.
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;

  // The order of these calls sets the order of the table's rows; the random interleaving changes
  // only the order of the runs.
  zelk_bench::register_chain();
  zelk_bench::register_fanout();
  zelk_bench::register_latency();
  zelk_bench::register_idle();
  zelk_bench::register_frames();
  zelk_bench::register_scale();
  zelk_bench::register_values();
  zelk_bench::register_pacing();
  zelk_bench::register_names();
  zelk_bench::register_parameters();
#ifdef ZELK_BENCH_STUDIO
  zelk_bench::register_studio();
#endif
#ifdef ZELK_BENCH_FILES
  zelk_bench::register_files();
#endif
#ifdef ZELK_BENCH_LIVE
  zelk_bench::register_live();
#endif
#ifdef ZELK_BENCH_DDS
  zelk_bench::register_dds();
#endif

  if (raw) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    zelk_bench::TableReporter table;
    benchmark::RunSpecifiedBenchmarks(&table);
  }
  benchmark::Shutdown();
  return 0;
}

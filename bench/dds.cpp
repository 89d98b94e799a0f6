// The DDS rows: one hop across processes on one machine, through the bridge nodes of zelk-dds
// and, as the floor, through plain Cyclone endpoints. The far end is zelk-dds-echo
// (bench/dds_echo.cpp), started with fork/exec for each run and ended by closing its standard
// input. Cyclone stays on the loopback interface, in a domain and on topics of this process's own.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <dds/dds.h>
#include <zelk/dds/zelk-dds.h>
#include <zelk/zelk-lib.h>

#include "bench.h"
#include "dds_common.h"
#include "networks.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using dds_rows::Payload;
using zelk::data;

constexpr int kRepetitions = 3;
// The sizes are functions because `--scale` sets the factor at run time: a factor of 0.1 turns
// 3000 trips into 300. The warm-up count is not scaled.
long trips_count() {
  return scaled(3000);
}
constexpr int kWarmupTrips = 100;
long frames_count() {
  return scaled(20000);
}
// The keep_all resource limit of the throughput rows, on both sides.
constexpr std::int32_t kFramesDepth = 64;
constexpr dds_duration_t kReadyLimit = DDS_SECS(20);
constexpr dds_duration_t kTripLimit = DDS_SECS(10);
// How long one opening value may stay unanswered before the next is sent; within the 20 s of
// `kReadyLimit` that allows about 100 attempts.
constexpr dds_duration_t kRetry = DDS_MSECS(200);

// The static initialiser runs once, so the loopback setup is done before a caller has a domain
// number to create an endpoint with. The number lies between 115 and 229: process id 1000 gives
// 115 + 80 = 195.
int domain() {
  static int const d = [] {
    dds_rows::use_loopback();
    // Apart from the domains of the DDS tests (pid % 230).
    return static_cast<int>(115 + getpid() % 115);
  }();
  return d;
}

// A ROS topic no earlier run of this process used.
std::string fresh_topic(char const* base) {
  // Only the host thread names topics.
  static int runs = 0;
  // The serial number is shared by all base names: the first run of process 4242 could get
  // "/zelk_bench_4242/ping_1" and then "/zelk_bench_4242/pong_2".
  return "/zelk_bench_" + std::to_string(getpid()) + "/" + base + "_" + std::to_string(++runs);
}

// One participant serves all plain endpoints of the process and is created on first use. A failed
// creation is kept as well: the handle is then negative, and the endpoints made from it fail the
// `> 0` checks of their users.
dds_entity_t plain_participant() {
  static dds_entity_t const p = dds_create_participant(domain(), nullptr, nullptr);
  return p;
}

// The echo process of one run: started by the constructor, ended (standard input closed, then
// reaped) by the destructor.
class Echo {
 public:
  // The constructor reports no failure itself: when a pipe or the fork fails, `pid_` is not
  // positive and `wait_ready` returns false. `args` is taken by value because `argv` points into
  // its strings, which have to live until the child has called `execv`.
  explicit Echo(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return;
    std::vector<char*> argv;
    static char program[] = ZELK_BENCH_DDS_ECHO;
    argv.push_back(program);
    for (std::string& a : args)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // After the two dup2 calls the child drops all four original descriptors. If it kept the
      // write end of its own standard input, the parent's close would never show up as end of file
      // and the echo would not end.
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execv(program, argv.data());
      // Reached only when `execv` fails. `_exit` leaves without running the exit handlers or
      // flushing the stdio buffers copied from the parent; the parent then reads end of file
      // instead of "ready".
      _exit(127);
    }
    close(in[0]);
    // The parent must not hold the write end of the child's output, or a read in `wait_ready`
    // would not see end of file when the echo dies.
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  Echo(Echo const&) = delete;
  Echo& operator=(Echo const&) = delete;
  ~Echo() {
    // Closing the pipe has to come before the reaping: the echo runs until its standard input
    // ends, and `waitpid` has no time limit here.
    if (to_child_ >= 0)
      close(to_child_);
    if (from_child_ >= 0)
      close(from_child_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // Waits until the echo says "ready", at most `limit`; false when it does not (or it failed).
  bool wait_ready(dds_duration_t limit) {
    if (pid_ <= 0)
      return false;
    dds_time_t const deadline = dds_time() + limit;
    std::string said;
    // The text is gathered over several reads because a pipe keeps no message boundaries: "rea"
    // and "dy\n" may arrive separately, and only the joined text matches.
    while (said.find("ready\n") == std::string::npos) {
      dds_duration_t const left = deadline - dds_time();
      if (left <= 0)
        return false;
      pollfd fd{from_child_, POLLIN, 0};
      // `poll` takes whole milliseconds and the division rounds down, so one is added: with 0.4 ms
      // left it waits 1 ms instead of spinning with a timeout of 0.
      if (poll(&fd, 1, static_cast<int>(left / DDS_MSECS(1)) + 1) <= 0)
        return false;
      char buf[64];
      ssize_t const n = read(from_child_, buf, sizeof buf);
      // Zero means the echo closed its output, usually by exiting, so waiting on for the deadline
      // would gain nothing.
      if (n <= 0)
        return false;
      said.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// A `sink` of 0 leaves the option out, which the round trips use; the throughput rows pass their
// frame count, which is also the answer they wait for.
std::vector<std::string> echo_args(bool plain, long sink, std::string const& in,
                                   std::string const& out, Payload const& p) {
  std::vector<std::string> args;
  if (plain)
    args.push_back("--plain");
  if (sink > 0)
    args.push_back("--sink=" + std::to_string(sink));
  args.push_back("--domain=" + std::to_string(domain()));
  args.push_back("--in=" + in);
  args.push_back("--out=" + out);
  args.push_back("--floats=" + std::to_string(p.floats));
  return args;
}

char const* ros_type(Payload const& p) {
  return p.frame ? "std_msgs/msg/Float32MultiArray" : "std_msgs/msg/Int64";
}

// A frame carries its sequence number in element 0, so `floats` must be at least 1 when `frame` is
// set. A float holds whole numbers exactly up to 16,777,216, far above the 20,000 frames of an
// unscaled run. `sequence_of` reverses this and tests for the same two types.
data value_of(Payload const& p, long sequence) {
  if (!p.frame)
    return data(sequence);
  std::vector<float> frame(p.floats, 0.25f);
  frame[0] = static_cast<float>(sequence);
  return data(std::move(frame));
}

long sequence_of(data const& value) {
  if (value.is_type<long>())
    return value.cast<long>();
  if (value.is_type<std::vector<float>>()) {
    auto const& v = value.cast<std::vector<float>>();
    return v.empty() ? -1 : static_cast<long>(v[0]);
  }
  // A value of another type gives -1, which is below the round-trip numbers (they start at 0) and
  // so cannot pass for an answer.
  return -1;
}

// A plain reader with a waitset on its read condition.
class PlainReader {
 public:
  PlainReader(std::string const& topic, Payload const& p, dds_qos_t const* qos) : payload_(p) {
    dds_entity_t const participant = plain_participant();
    dds_entity_t const t =
        dds_create_topic(participant, dds_rows::descriptor(p),
                         zelk::dds::ros_topic_to_dds(topic).c_str(), nullptr, nullptr);
    reader_ = dds_create_reader(participant, t, qos, nullptr);
    waitset_ = dds_create_waitset(participant);
    // The condition holds as long as the reader has a sample in whatever state, so data that
    // arrived before the wait wakes it too. Its handle is not kept because deleting the reader
    // deletes the condition with it.
    dds_waitset_attach(waitset_, dds_create_readcondition(reader_, DDS_ANY_STATE), 0);
  }
  PlainReader(PlainReader const&) = delete;
  PlainReader& operator=(PlainReader const&) = delete;
  ~PlainReader() {
    dds_delete(waitset_);
    dds_delete(reader_);
  }
  bool ok() const { return reader_ > 0 && waitset_ > 0; }

  // Takes samples until one satisfies `want` or `timeout` passes (false then); sleeps on the
  // waitset between takes.
  bool await(std::function<bool(long)> const& want, dds_duration_t timeout) {
    dds_time_t const deadline = dds_time() + timeout;
    for (;;) {
      constexpr int kBatch = 16;
      void* samples[kBatch] = {};
      dds_sample_info_t infos[kBatch];
      // The null pointers in `samples` ask Cyclone to lend its own buffers, which is why each
      // non-empty take is paired with `dds_return_loan`. `want` has to be done with a sample
      // before that.
      dds_return_t const n = dds_take(reader_, samples, infos, kBatch, kBatch);
      bool found = false;
      // The whole batch is examined even after a match, because taken samples have left the reader
      // and will not be seen again. Samples without valid data only report a change of state, so
      // their contents are not read.
      for (dds_return_t i = 0; i < n; ++i)
        if (infos[i].valid_data && want(dds_rows::sequence_of(payload_, samples[i])))
          found = true;
      if (n > 0)
        dds_return_loan(reader_, samples, n);
      if (found)
        return true;
      // A non-empty take is followed by another at once, so the deadline is looked at only when
      // the reader is empty. A sample that arrives just as the wait below times out is thus still
      // taken.
      if (n > 0)
        continue;
      if (dds_time() >= deadline)
        return false;
      // The deadline is absolute, so wake-ups by samples that do not satisfy `want` do not
      // lengthen the total wait.
      dds_waitset_wait_until(waitset_, nullptr, 0, deadline);
    }
  }

 private:
  Payload payload_;
  dds_entity_t reader_ = 0;
  dds_entity_t waitset_ = 0;
};

// A plain writer.
dds_entity_t plain_writer(std::string const& topic, Payload const& p, dds_qos_t const* qos) {
  dds_entity_t const participant = plain_participant();
  dds_entity_t const t =
      dds_create_topic(participant, dds_rows::descriptor(p),
                       zelk::dds::ros_topic_to_dds(topic).c_str(), nullptr, nullptr);
  return dds_create_writer(participant, t, qos, nullptr);
}

// A network definition whose build hook is a callback.
class BuildDef : public zelk::NetworkDef {
 public:
  explicit BuildDef(std::function<void(zelk::Network&)> build)
      : zelk::NetworkDef("BenchDds"), build_(std::move(build)) {}
  void build(zelk::Network& network, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    build_(network);
  }

 private:
  std::function<void(zelk::Network&)> build_;
};

// The publishing and subscribing nodes of this process both get their settings here, which keeps
// them in the domain the echo is given. Without `keep_all`, HISTORY and DEPTH stay unbound and the
// nodes use their own defaults.
void bind_settings(zelk::Node& node, std::string const& topic, Payload const& p, bool keep_all) {
  node << zelk::Input("TOPIC", topic) << zelk::Input("TYPE", std::string(ros_type(p)))
       << zelk::Input("DOMAIN", domain());
  if (keep_all)
    node << zelk::Input("HISTORY", std::string("keep_all")) << zelk::Input("DEPTH", kFramesDepth);
}

// Makes sure the probe writer on `topic` matches the echo's reader: the echo has discovered
// this process.
bool probe_matched(std::string const& topic, Payload const& p, dds_qos_t const* qos) {
  // The probe stands in for the writer inside the DdsPublish node, so its topic, type and QoS have
  // to fit the echo's reader as well. A match shows that the echo's reader is there, not that the
  // node's own writer has matched; the opening loops of `trips` and `frames_round` cover that.
  dds_entity_t const w = plain_writer(topic, p, qos);
  bool const matched = w > 0 && dds_rows::wait_matched(plain_participant(), w, kReadyLimit);
  if (w > 0)
    dds_delete(w);
  return matched;
}

void set_trip_counters(benchmark::State& state, std::vector<double> const& samples) {
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}

// Round trips with `send(sequence)` and `await(sequence, timeout)`: first until one comes back
// (the endpoints made by the first values match only then), then the warm-up and the timed ones.
template <typename Send, typename Await>
std::string trips(Send&& send, Await&& await, std::vector<double>& samples) {
  // Each retry uses a new number, so a late answer to an earlier try does not count. If 0 and 1
  // get lost and 2 comes back, the warm-up starts at 3.
  long sequence = 0;
  dds_time_t const deadline = dds_time() + kReadyLimit;
  for (;; ++sequence) {
    send(sequence);
    if (await(sequence, kRetry))
      break;
    if (dds_time() >= deadline)
      return "no value came back from the echo";
  }
  samples.clear();
  long const n = trips_count();
  samples.reserve(static_cast<std::size_t>(n));
  // At full scale this makes 3100 trips, of which the last 3000 are recorded. Only one value is
  // under way at a time, so a sample is the latency of a single trip and not affected by queueing
  // behind others.
  for (long i = 0; i < kWarmupTrips + n; ++i) {
    ++sequence;
    Clock::time_point const start = Clock::now();
    send(sequence);
    if (!await(sequence, kTripLimit))
      return "value " + std::to_string(sequence) + " did not come back";
    if (i >= kWarmupTrips)
      samples.push_back(seconds_between(start, Clock::now()) * 1e6);
  }
  return {};
}

// --- round trips --------------------------------------------------------------------------------

void roundtrip_zelk(benchmark::State& state, Payload p) {
  Mailbox box;
  std::vector<double> samples;
  for (auto _ : state) {
    std::string const ping = fresh_topic("ping");
    std::string const pong = fresh_topic("pong");
    zelk::DataSink* first_input = nullptr;
    zelk::Network net(new BuildDef([&](zelk::Network& network) {
                        zelk::Node* pub =
                            network.create_node(new zelk::dds::DdsPublish,
                                                new zelk::dispatch::TriggeredOneShot("pub"), "pub");
                        bind_settings(*pub, ping, p, false);
                        // The host pushes straight into the input of the publishing node. A source
                        // node in front of it would add a hand-off that the floor of the plain run
                        // does not count.
                        first_input = pub->get_input("INPUT");
                        if (auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(first_input))
                          queue->set_fed_by_host(true);
                        zelk::Node* sub = network.create_node(
                            new zelk::dds::DdsSubscribe, new zelk::dispatch::Repeat("sub"), "sub");
                        bind_settings(*sub, pong, p, false);
                        zelk::Node* end = network.create_node(
                            new CallbackSink([&box](data const& v) { box.post(sequence_of(v)); }),
                            new zelk::dispatch::TriggeredOneShot("sink"), "sink");
                        *end << zelk::Input("INPUT", (*sub)["OUTPUT"]);
                      }),
                      "dds-roundtrip");
    // Numbering restarts at 0 in each iteration, and a number left over from the previous one
    // would satisfy the first waits at once.
    box.reset();
    Clock::time_point const start = Clock::now();
    std::string error;
    {
      // The echo lives only in this block, so it is ended and reaped before the iteration time is
      // taken, and after the network has been stopped.
      Echo echo(echo_args(false, 0, ping, pong, p));
      dds_qos_t* const qos = dds_rows::bridge_qos(false, 10);
      net.start();
      if (!echo.wait_ready(kReadyLimit) || !probe_matched(ping, p, qos))
        error = "the echo did not come up";
      dds_delete_qos(qos);
      if (error.empty())
        error = trips([&](long s) { first_input->push(value_of(p, s)); },
                      [&](long s, dds_duration_t t) {
                        return box.wait_for(s, std::chrono::milliseconds(t / DDS_MSECS(1)));
                      },
                      samples);
      // Runs after a failure too, so the network is stopped on both paths, and the error found so
      // far is passed in.
      error = stop_run(net, std::move(error));
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      // `SkipWithError` only marks the run as failed; leaving the loop is up to the caller.
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
  if (!samples.empty())
    set_trip_counters(state, samples);
}

void roundtrip_plain(benchmark::State& state, Payload p) {
  std::vector<double> samples;
  std::vector<double> in_process;
  for (auto _ : state) {
    std::string const ping = fresh_topic("ping");
    std::string const pong = fresh_topic("pong");
    dds_qos_t* const qos = dds_rows::bridge_qos(false, 10);
    Clock::time_point const start = Clock::now();
    std::string error;
    {
      // The reader exists before the echo starts, so it is there to be discovered when the echo's
      // writer appears. Locals are destroyed in reverse order, so the echo ends before the reader
      // is deleted; the writer is a bare handle and is deleted by hand.
      PlainReader reader(pong, p, qos);
      dds_entity_t const writer = plain_writer(ping, p, qos);
      dds_rows::PlainSample sample(p);
      Echo echo(echo_args(true, 0, ping, pong, p));
      if (!reader.ok() || writer <= 0)
        error = "cannot make the plain endpoints";
      else if (!echo.wait_ready(kReadyLimit) ||
               !dds_rows::wait_matched(plain_participant(), writer, kReadyLimit))
        error = "the echo did not come up";
      if (error.empty())
        error = trips([&](long s) { dds_write(writer, sample.with_sequence(s)); },
                      [&](long s, dds_duration_t t) {
                        // Accepts a later number as well and ignores older ones, which are answers
                        // to opening values that had already been given up.
                        return reader.await([s](long got) { return got >= s; }, t);
                      },
                      samples);
      if (writer > 0)
        dds_delete(writer);
    }
    dds_delete_qos(qos);
    // The zelk hand-offs of a bridge round trip, in process and in this same repetition.
    double const plain_time = seconds_between(start, Clock::now());
    // Measured after `plain_time` has been read, so the in-process trips do not count towards the
    // iteration time.
    if (error.empty())
      error = in_process_round_trips(2, trips_count(), in_process);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(plain_time);
  }
  if (!samples.empty() && !in_process.empty()) {
    set_trip_counters(state, samples);
    state.counters["in_process_p50_us"] = percentile(in_process, 0.50);
    // The sum of two medians: with 60 us for the plain trip and 15 us in process the floor is 75
    // us, and the 1.2 target of the row allows the bridge 90 us.
    state.counters["floor_p50_us"] = percentile(samples, 0.50) + percentile(in_process, 0.50);
  }
}

// --- frames per second --------------------------------------------------------------------------

Payload const kFrames512{true, 512};
// The sink's answers are single integers: a negative one for the warm-up, then the frame count.
Payload const kAnswer{false, 0};

// Warm-up frames (negative sequence numbers) until the sink answers one, then `n` frames; the
// rate counts from the first of them to the sink's answer `n`.
template <typename Send>
std::string frames_round(Send&& send, PlainReader& answers, double& rate) {
  dds_time_t const deadline = dds_time() + kReadyLimit;
  for (long w = -1;; --w) {
    send(w);
    if (answers.await([](long got) { return got < 0; }, kRetry))
      break;
    if (dds_time() >= deadline)
      return "the sink did not answer";
  }
  long const n = frames_count();
  Clock::time_point const start = Clock::now();
  for (long i = 0; i < n; ++i)
    send(i);
  // Compares for equality because answers to warm-up frames may still be waiting in the reader;
  // they are negative and are passed over. 20,000 frames confirmed after 0.5 s make a rate of
  // 40,000 per second.
  if (!answers.await([n](long got) { return got == n; }, DDS_SECS(60)))
    return "the sink did not get every frame";
  rate = static_cast<double>(n) / seconds_between(start, Clock::now());
  return {};
}

// `capacity`: the room the DdsPublish input here and the counter's input in the echo ask for (0:
// the lock-step minimum).
void frames_zelk(benchmark::State& state, std::size_t capacity) {
  double rate = 0;
  for (auto _ : state) {
    std::string const topic = fresh_topic("frames");
    std::string const answer = fresh_topic("answers");
    zelk::node::PublishData* feed = nullptr;
    zelk::Network net(
        new BuildDef([&](zelk::Network& network) {
          feed = new zelk::node::PublishData;
          zelk::Node* source =
              network.create_node(feed, new zelk::dispatch::TriggeredOneShot("feed"), "feed");
          zelk::Node* pub = network.create_node(new zelk::dds::DdsPublish,
                                                new zelk::dispatch::TriggeredOneShot("pub"), "pub");
          bind_settings(*pub, topic, kFrames512, true);
          *pub << zelk::Input("INPUT", (*source)["OUTPUT"]);
          // The input is changed only when a capacity is asked for, so a `capacity` of 0 measures
          // the default. The echo gets the same number through `--capacity` below.
          if (capacity > 0)
            if (auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(pub->get_input_proxy("INPUT")))
              queue->set_capacity(capacity);
        }),
        "dds-frames");
    Clock::time_point const start = Clock::now();
    std::string error;
    {
      dds_qos_t* const answer_qos = dds_rows::bridge_qos(false, 10);
      dds_qos_t* const qos = dds_rows::bridge_qos(true, kFramesDepth);
      PlainReader answers(answer, kAnswer, answer_qos);
      std::vector<std::string> args = echo_args(false, frames_count(), topic, answer, kFrames512);
      if (capacity > 0)
        args.push_back("--capacity=" + std::to_string(capacity));
      Echo echo(std::move(args));
      net.start();
      if (!echo.wait_ready(kReadyLimit) || !probe_matched(topic, kFrames512, qos))
        error = "the echo did not come up";
      dds_delete_qos(qos);
      dds_delete_qos(answer_qos);
      if (error.empty())
        error = frames_round([&](long s) { feed->push(value_of(kFrames512, s)); }, answers, rate);
      // Ends the stream before the network is stopped, on the failure path as well.
      feed->close();
      error = stop_run(net, std::move(error));
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
  state.counters["frames_per_s"] = rate;
}

void frames_plain(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) {
    std::string const topic = fresh_topic("frames");
    std::string const answer = fresh_topic("answers");
    Clock::time_point const start = Clock::now();
    std::string error;
    {
      dds_qos_t* const answer_qos = dds_rows::bridge_qos(false, 10);
      dds_qos_t* const qos = dds_rows::bridge_qos(true, kFramesDepth);
      PlainReader answers(answer, kAnswer, answer_qos);
      dds_entity_t const writer = plain_writer(topic, kFrames512, qos);
      // Reader and writer hold their own copies of the settings, so both QoS objects can be freed
      // before a sample is sent.
      dds_delete_qos(qos);
      dds_delete_qos(answer_qos);
      dds_rows::PlainSample sample(kFrames512);
      Echo echo(echo_args(true, frames_count(), topic, answer, kFrames512));
      if (!answers.ok() || writer <= 0)
        error = "cannot make the plain endpoints";
      else if (!echo.wait_ready(kReadyLimit) ||
               !dds_rows::wait_matched(plain_participant(), writer, kReadyLimit))
        error = "the echo did not come up";
      if (error.empty())
        error = frames_round([&](long s) { dds_write(writer, sample.with_sequence(s)); }, answers,
                             rate);
      if (writer > 0)
        dds_delete(writer);
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
  state.counters["frames_per_s"] = rate;
}

// --- bursts under the ROS 2 default QoS ----------------------------------------------------------

Payload const kBurstFrames{true, 1};
constexpr int kBursts = 10;

// Bursts of `dds_rows::kBurstSize` samples written back to back with reliable keep_last 10 (the
// ROS 2 default) to a sink in the echo process with the same QoS: a DdsSubscribe into a counter
// whose input has room for `capacity` samples (0: the lock-step minimum; `plain` false), or a
// plain Cyclone reader. The counters are the fewest, the mean and the most samples of a burst
// that came.
void bursts(benchmark::State& state, bool plain, std::size_t capacity) {
  using dds_rows::kBurstAnswer;
  long fewest = 0;
  long most = 0;
  double mean = 0;
  for (auto _ : state) {
    std::string const topic = fresh_topic("bursts");
    std::string const answer = fresh_topic("answers");
    Clock::time_point const start = Clock::now();
    std::string error;
    std::vector<long> arrivals;
    {
      dds_qos_t* const qos = dds_rows::bridge_qos(false, dds_rows::kBurstDepth);
      PlainReader answers(answer, kAnswer, qos);
      dds_entity_t const writer = plain_writer(topic, kBurstFrames, qos);
      dds_delete_qos(qos);
      dds_rows::PlainSample sample(kBurstFrames);
      std::vector<std::string> args = echo_args(plain, 1, topic, answer, kBurstFrames);
      args.push_back("--bursts");
      if (capacity > 0)
        args.push_back("--capacity=" + std::to_string(capacity));
      Echo echo(std::move(args));
      if (!answers.ok() || writer <= 0)
        error = "cannot make the plain endpoints";
      else if (!echo.wait_ready(kReadyLimit) ||
               !dds_rows::wait_matched(plain_participant(), writer, kReadyLimit))
        error = "the echo did not come up";
      dds_time_t const deadline = dds_time() + kReadyLimit;
      for (long w = -1; error.empty(); --w) {
        dds_write(writer, sample.with_sequence(w));
        if (answers.await([](long got) { return got < 0; }, kRetry))
          break;
        if (dds_time() >= deadline)
          error = "the sink did not answer";
      }
      for (int b = 0; b < kBursts && error.empty(); ++b) {
        for (long i = 0; i < dds_rows::kBurstSize; ++i)
          dds_write(writer, sample.with_sequence(b * dds_rows::kBurstStride + i));
        long came = -1;
        auto const counted = [&came](long got) {
          if (got < kBurstAnswer)
            return false;
          came = got - kBurstAnswer;
          return true;
        };
        if (!answers.await(counted, kTripLimit))
          error = "the sink did not answer a burst";
        arrivals.push_back(came);
      }
      if (writer > 0)
        dds_delete(writer);
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
    fewest = *std::min_element(arrivals.begin(), arrivals.end());
    most = *std::max_element(arrivals.begin(), arrivals.end());
    mean = static_cast<double>(std::accumulate(arrivals.begin(), arrivals.end(), 0L)) /
           static_cast<double>(arrivals.size());
  }
  state.counters["fewest"] = static_cast<double>(fewest);
  state.counters["mean"] = mean;
  state.counters["most"] = static_cast<double>(most);
}

// One iteration is a complete run with its own echo process and topics, so it is not repeated to
// fill a time budget. With manual time the reported figure is what the run passes to
// `SetIterationTime`.
void register_one(std::string const& name, std::function<void(benchmark::State&)> run) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(run))
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

// Each row puts the bridge run ("dds/roundtrip-int64") beside the plain Cyclone run
// ("dds/plain-roundtrip-int64") in the baseline column.
void register_dds() {
  Payload const int64{false, 0};
  Payload const frame160{true, 160};
  for (auto const& row : {std::make_pair(std::string("int64"), int64),
                          std::make_pair(std::string("frame160"), frame160)}) {
    Payload const p = row.second;
    std::string const bridge = "dds/roundtrip-" + row.first;
    std::string const plain = "dds/plain-roundtrip-" + row.first;
    register_one(bridge, [p](benchmark::State& s) { roundtrip_zelk(s, p); });
    register_one(plain, [p](benchmark::State& s) { roundtrip_plain(s, p); });
    // The floor: the plain round trip plus zelk's own in-process round trip over the same
    // hand-offs (host -> DdsPublish, DdsSubscribe -> DdsPublish in the echo, DdsSubscribe ->
    // sink -> host: latency/direct/K=2), both measured in the plain run's repetition.
    add_row_of(bridge, plain, "p50_us", "floor_p50_us", "round trip p50 (baseline: floor)",
               Unit::Micros, {Target::RatioAtMost, 1.2});
    add_row_of(bridge, plain, "p50_us", "round trip p50 (baseline: plain)", Unit::Micros);
    add_row_of(bridge, plain, "p99_us", "round trip p99 (baseline: plain)", Unit::Micros);
  }
  std::string const bridge = "dds/frames512-per-second";
  std::string const plain = "dds/plain-frames512-per-second";
  register_one(bridge, [](benchmark::State& s) { frames_zelk(s, 0); });
  register_one(plain, frames_plain);
  add_row_of(bridge, plain, "frames_per_s", "frames/s (baseline: plain)", Unit::PerSecond,
             {Target::RatioAtLeast, 0.8});
  // The same with room for 16 frames in the inputs on both ends, as a stream of frames would be
  // set up: the lock-step default holds one frame in flight per hop.
  std::string const deep = bridge + "/capacity=16";
  register_one(deep, [](benchmark::State& s) { frames_zelk(s, 16); });
  add_row_of(deep, plain, "frames_per_s", "frames/s (baseline: plain)", Unit::PerSecond,
             {Target::RatioAtLeast, 0.8});
  // Samples of 100-sample bursts that reach a reader with the ROS 2 default QoS.
  std::string const burst = "dds/burst100-keep-last-10";
  std::string const plain_burst = "dds/plain-burst100-keep-last-10";
  register_one(burst, [](benchmark::State& s) { bursts(s, false, 0); });
  register_one(plain_burst, [](benchmark::State& s) { bursts(s, true, 0); });
  add_row_of(burst, plain_burst, "mean", "samples of a burst of 100 (baseline: plain)",
             Unit::Count);
  // The same with room for a whole burst in the counter's input.
  std::string const roomy = burst + "/capacity=128";
  register_one(roomy, [](benchmark::State& s) { bursts(s, false, 128); });
  add_row_of(roomy, plain_burst, "mean", "samples of a burst of 100 (baseline: plain)",
             Unit::Count);
}

}  // namespace zelk_bench

// zelk-dds-echo: the far end of zelk-bench's DDS rows, a process of its own.
//
//   zelk-dds-echo [--plain] [--sink=N [--capacity=C] [--bursts]] --domain=D --in=TOPIC
//                 --out=TOPIC --floats=F
//
// Echo (no --sink): every sample taken on the ROS topic --in is written on --out. As a zelk
// network `DdsSubscribe(in) -> DdsPublish(out)`, or with --plain as a plain Cyclone echo (a
// reader, a writer and a waitset, no zelk). The payload is std_msgs/msg/Int64 (--floats=0) or a
// std_msgs/msg/Float32MultiArray of F samples.
//
// Sink (--sink=N): the frames taken on --in are counted, as a zelk network `DdsSubscribe(in) ->
// counter` or with --plain by a plain reader; a frame whose sequence number (its first sample)
// is negative is a warm-up frame and is answered at once with that number, and once N frames of
// the run have come the number N is sent. --capacity=C gives the counter's input room for C
// frames. Both answer on --out as std_msgs/msg/Int64 through a
// plain writer. With --bursts the reader has the ROS 2 default history (reliable, keep_last 10)
// and each burst's last sample is answered with the number of the burst's samples that came
// (`dds_rows::kBurstAnswer` + that number).
//
// It prints "ready" on standard output once its endpoints exist (and with --plain, once its
// writer matches a reader), and ends when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <dds/dds.h>
#include <zelk/dds/zelk-dds.h>
#include <zelk/zelk-lib.h>

#include "dds_common.h"

namespace {

using zelk_bench::dds_rows::Payload;

struct Options {
  bool plain = false;
  long sink = 0;
  // The room the counter's input asks for (0: the lock-step minimum).
  std::size_t capacity = 0;
  bool bursts = false;
  int domain = 0;
  std::string in;
  std::string out;
  Payload payload;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto value = [&a](char const* prefix) -> char const* {
      std::size_t const n = std::strlen(prefix);
      return a.compare(0, n, prefix) == 0 ? a.c_str() + n : nullptr;
    };
    if (a == "--plain") {
      o.plain = true;
    } else if (a == "--bursts") {
      o.bursts = true;
    } else if (char const* v = value("--sink=")) {
      o.sink = std::atol(v);
    } else if (char const* v = value("--capacity=")) {
      o.capacity = static_cast<std::size_t>(std::atol(v));
    } else if (char const* v = value("--domain=")) {
      o.domain = std::atoi(v);
    } else if (char const* v = value("--in=")) {
      o.in = v;
    } else if (char const* v = value("--out=")) {
      o.out = v;
    } else if (char const* v = value("--floats=")) {
      o.payload.floats = static_cast<std::uint32_t>(std::atol(v));
      o.payload.frame = o.payload.floats > 0;
    } else {
      return false;
    }
  }
  return !o.in.empty() && !o.out.empty();
}

void say_ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

// Blocks until standard input closes.
void wait_for_end() {
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

[[noreturn]] void fail(char const* what, dds_return_t rc) {
  std::fprintf(stderr, "zelk-dds-echo: %s: %s\n", what, dds_strretcode(rc));
  std::exit(1);
}

dds_entity_t checked(dds_entity_t e, char const* what) {
  if (e < 0)
    fail(what, e);
  return e;
}

// The DDS topic of a ROS topic name, as the bridge nodes name it.
std::string dds_name(std::string const& ros) {
  return zelk::dds::ros_topic_to_dds(ros);
}

// The plain writer of the sink's answers (std_msgs/msg/Int64 on --out).
class Answers {
 public:
  Answers(dds_entity_t participant, std::string const& topic) {
    dds_entity_t const t = checked(dds_create_topic(participant, &std_msgs_msg_dds__Int64__desc,
                                                    dds_name(topic).c_str(), nullptr, nullptr),
                                   "answer topic");
    dds_qos_t* const qos = zelk_bench::dds_rows::bridge_qos(false, 10);
    writer_ = checked(dds_create_writer(participant, t, qos, nullptr), "answer writer");
    dds_delete_qos(qos);
  }
  dds_entity_t writer() const { return writer_; }
  // Writer thread: one thread at a time.
  void send(long value) {
    std_msgs_msg_dds__Int64_ sample{};
    sample.data = value;
    dds_write(writer_, &sample);
  }

 private:
  dds_entity_t writer_ = 0;
};

// Counts the frames of a sink run; warm-up frames are answered at once. With `bursts`, each
// burst's last frame is answered with the count of the burst's frames. One thread at a time.
class Counter {
 public:
  Counter(Answers* answers, long n, bool bursts) : answers_(answers), n_(n), bursts_(bursts) {}
  void operator()(long sequence) {
    using namespace zelk_bench::dds_rows;
    if (sequence < 0) {
      answers_->send(sequence);
      return;
    }
    ++seen_;
    if (bursts_ && sequence % kBurstStride == kBurstSize - 1) {
      answers_->send(kBurstAnswer + seen_);
      seen_ = 0;
    } else if (!bursts_ && seen_ == n_) {
      answers_->send(n_);
      seen_ = 0;
    }
  }

 private:
  Answers* answers_;
  long n_;
  bool bursts_;
  long seen_ = 0;
};

// --- plain ------------------------------------------------------------------------------------

int run_plain(Options const& o) {
  dds_entity_t const participant =
      checked(dds_create_participant(o.domain, nullptr, nullptr), "participant");
  Payload const p = o.payload;
  dds_entity_t const in_topic = checked(
      dds_create_topic(participant, descriptor(p), dds_name(o.in).c_str(), nullptr, nullptr),
      "topic in");
  bool const sink = o.sink > 0;
  dds_qos_t* const qos = zelk_bench::dds_rows::bridge_qos(
      sink && !o.bursts, sink && !o.bursts ? 64 : zelk_bench::dds_rows::kBurstDepth);
  dds_entity_t const reader =
      checked(dds_create_reader(participant, in_topic, qos, nullptr), "reader");
  dds_entity_t writer = 0;
  std::unique_ptr<Answers> answers;
  if (sink) {
    answers = std::make_unique<Answers>(participant, o.out);
    writer = answers->writer();
  } else {
    dds_entity_t const out_topic = checked(
        dds_create_topic(participant, descriptor(p), dds_name(o.out).c_str(), nullptr, nullptr),
        "topic out");
    writer = checked(dds_create_writer(participant, out_topic, qos, nullptr), "writer");
  }
  dds_delete_qos(qos);
  dds_entity_t const waitset = checked(dds_create_waitset(participant), "waitset");
  dds_entity_t const readable = checked(dds_create_readcondition(reader, DDS_ANY_STATE), "cond");
  dds_entity_t const guard = checked(dds_create_guardcondition(participant), "guard");
  dds_waitset_attach(waitset, readable, 0);
  dds_waitset_attach(waitset, guard, 1);
  if (!zelk_bench::dds_rows::wait_matched(participant, writer, DDS_SECS(20)))
    fail("no reader matched the writer", DDS_RETCODE_TIMEOUT);
  say_ready();
  // The end of standard input ends the loop through the guard condition.
  std::thread ender([guard] {
    wait_for_end();
    dds_set_guardcondition(guard, true);
  });
  Counter counter(answers.get(), o.sink, o.bursts);
  constexpr int kBatch = 16;
  bool running = true;
  while (running) {
    dds_attach_t triggered[2];
    dds_return_t const n = dds_waitset_wait(waitset, triggered, 2, DDS_INFINITY);
    for (dds_return_t i = 0; i < n; ++i)
      if (triggered[i] == 1)
        running = false;
    void* samples[kBatch] = {};
    dds_sample_info_t infos[kBatch];
    dds_return_t const taken = dds_take(reader, samples, infos, kBatch, kBatch);
    for (dds_return_t i = 0; i < taken; ++i) {
      if (!infos[i].valid_data)
        continue;
      if (sink)
        counter(zelk_bench::dds_rows::sequence_of(p, samples[i]));
      else
        dds_write(writer, samples[i]);
    }
    if (taken > 0)
      dds_return_loan(reader, samples, taken);
  }
  ender.join();
  dds_delete(participant);
  return 0;
}

// --- zelk -------------------------------------------------------------------------------------

class BuildDef : public zelk::NetworkDef {
 public:
  explicit BuildDef(std::function<void(zelk::Network&)> build)
      : zelk::NetworkDef("Echo"), build_(std::move(build)) {}
  void build(zelk::Network& network, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    build_(network);
  }

 private:
  std::function<void(zelk::Network&)> build_;
};

// Hands every frame's sequence number to the counter (on the node's dispatcher thread).
class CountingSink : public zelk::node::SubscribeData {
 public:
  explicit CountingSink(Counter& counter) : counter_(counter) {}
  void receive(zelk::data const& value) override {
    long sequence = -1;
    if (value.is_type<std::vector<float>>()) {
      auto const& v = value.cast<std::vector<float>>();
      if (!v.empty())
        sequence = static_cast<long>(v[0]);
    }
    counter_(sequence);
  }

 private:
  Counter& counter_;
};

void bind_settings(zelk::Node& node, Options const& o, std::string const& topic, bool keep_all) {
  node << zelk::Input("TOPIC", topic)
       << zelk::Input("TYPE", std::string(o.payload.frame ? "std_msgs/msg/Float32MultiArray"
                                                          : "std_msgs/msg/Int64"))
       << zelk::Input("DOMAIN", o.domain);
  if (keep_all)
    node << zelk::Input("HISTORY", std::string("keep_all")) << zelk::Input("DEPTH", 64);
}

int run_zelk(Options const& o) {
  bool const sink = o.sink > 0;
  dds_entity_t participant = 0;
  std::unique_ptr<Answers> answers;
  std::unique_ptr<Counter> counter;
  if (sink) {
    participant = checked(dds_create_participant(o.domain, nullptr, nullptr), "participant");
    answers = std::make_unique<Answers>(participant, o.out);
    counter = std::make_unique<Counter>(answers.get(), o.sink, o.bursts);
  }
  zelk::Network network(
      new BuildDef([&](zelk::Network& net) {
        zelk::Node* sub =
            net.create_node(new zelk::dds::DdsSubscribe, new zelk::dispatch::Repeat, "sub");
        bind_settings(*sub, o, o.in, sink && !o.bursts);
        zelk::Node* end = nullptr;
        if (sink) {
          end = net.create_node(new CountingSink(*counter), new zelk::dispatch::TriggeredOneShot,
                                "count");
          if (o.capacity > 0)
            if (auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(end->get_input_proxy("INPUT")))
              queue->set_capacity(o.capacity);
        } else {
          end = net.create_node(new zelk::dds::DdsPublish, new zelk::dispatch::TriggeredOneShot,
                                "pub");
          bind_settings(*end, o, o.out, false);
        }
        *end << zelk::Input("INPUT", (*sub)["OUTPUT"]);
      }),
      "echo");
  network.start();
  if (sink && !zelk_bench::dds_rows::wait_matched(participant, answers->writer(), DDS_SECS(20)))
    fail("no reader matched the answer writer", DDS_RETCODE_TIMEOUT);
  say_ready();
  wait_for_end();
  network.stop();
  try {
    network.wait();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "zelk-dds-echo: %s\n", e.what());
    return 1;
  }
  if (participant != 0)
    dds_delete(participant);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zelk-dds-echo [--plain] [--sink=N] --domain=D --in=TOPIC --out=TOPIC "
                 "--floats=F\n");
    return 2;
  }
  return o.plain ? run_plain(o) : run_zelk(o);
}

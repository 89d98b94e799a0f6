// `dds::DdsSubscribe`.
#include <zelk/dds/DdsSubscribe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/logger.h>
#include <zelk/metrics.h>
#include <zelk/terminal.h>

#include "endpoint.h"

namespace zelk {
namespace dds {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Samples one take asks the reader for, at most: the reader's history depth, up to this bound
// (a deeper history is taken in several takes of one drain).
constexpr std::int32_t kMaxTakeBatch = 4096;

}  // namespace

struct DdsSubscribe::Live {
  std::string label;
  detail::EndpointSettings settings;
  detail::Endpoint endpoint;
  detail::Entity reader;
  detail::Entity guard;
  detail::Entity waitset;
  std::int64_t count_limit = 0;
  // A stream that IDLE_SECONDS ends before COUNT samples fails the run (otherwise: a warning).
  bool require_count = false;
  // 0: no idle end.
  std::int64_t idle_ns = 0;
  double idle_seconds = 0;
  std::int64_t last_sample_ns = 0;
  std::int64_t emitted = 0;
  // Samples taken and decoded, not yet pushed: at most `depth` of them, so that a consumer that
  // does not keep up leaves the rest in the reader, whose history decides what is kept.
  std::deque<data> pending;
  std::size_t depth = 0;
  // The take's buffers, `batch` long, made once per run.
  std::vector<void*> samples;
  std::vector<dds_sample_info_t> infos;
  DataSink* output = nullptr;
  bool closed = false;

  Live(std::string label_, detail::EndpointSettings settings_)
      : label(std::move(label_)), settings(std::move(settings_)), endpoint(settings) {
    dds_entity_t const participant = endpoint.participant->handle();
    dds_entity_t handle =
        dds_create_reader(participant, endpoint.topic.get(), endpoint.qos, nullptr);
    if (handle < 0)
      detail::fail_dds("cannot read topic '" + settings.topic + "'", handle);
    reader.reset(handle);
    handle = dds_create_guardcondition(participant);
    if (handle < 0)
      detail::fail_dds("cannot make a guard condition", handle);
    guard.reset(handle);
    handle = dds_create_waitset(participant);
    if (handle < 0)
      detail::fail_dds("cannot make a waitset", handle);
    waitset.reset(handle);
    // The reader's data-available status triggers the waitset while samples wait; the read
    // condition of any sample state does too, and goes with the reader.
    dds_entity_t const readable = dds_create_readcondition(reader.get(), DDS_ANY_STATE);
    if (readable < 0)
      detail::fail_dds("cannot make a read condition", readable);
    dds_return_t rc = dds_waitset_attach(waitset.get(), readable, 0);
    if (rc == DDS_RETCODE_OK)
      rc = dds_waitset_attach(waitset.get(), guard.get(), 0);
    if (rc != DDS_RETCODE_OK)
      detail::fail_dds("cannot attach to the waitset", rc);
  }
  ~Live() {
    // The waitset first (it refers to the conditions), then the guard and the reader (with its
    // read condition), and the topic with the endpoint.
    waitset.reset();
    guard.reset();
    reader.reset();
  }

  // Takes what the reader has into `pending`, while there is room in it: one take of the whole
  // history when it fits the batch. Draining at every push keeps the reader's history free for
  // what comes next, as a plain reader that takes everything at once does.
  void drain() {
    while (pending.size() < depth) {
      std::size_t const room = std::min(depth - pending.size(), samples.size());
      auto const wanted = static_cast<std::int32_t>(room);
      std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(room), nullptr);
      dds_return_t const n = dds_take(reader.get(), samples.data(), infos.data(), room, wanted);
      if (n < 0)
        detail::fail_dds("cannot take from topic '" + settings.topic + "'", n);
      // The loan goes back however decoding ends.
      struct Loan {
        dds_entity_t reader;
        void** samples;
        dds_return_t n;
        ~Loan() {
          if (n > 0)
            dds_return_loan(reader, samples, n);
        }
      } const loan{reader.get(), samples.data(), n};
      for (dds_return_t i = 0; i < n; ++i) {
        if (!infos[static_cast<std::size_t>(i)].valid_data)
          continue;
        try {
          pending.push_back(settings.codec->decode(samples[static_cast<std::size_t>(i)]));
        } catch (RuntimeError const& e) {
          throw RuntimeError("topic '" + settings.topic + "': " + e.what());
        }
      }
      if (n < wanted)
        return;
    }
  }

  // What the end of a stream by IDLE_SECONDS short of COUNT says.
  std::string short_stream_text() const {
    return "topic '" + settings.topic + "': " + std::to_string(emitted) + " of COUNT (" +
           std::to_string(count_limit) + ") samples arrived before IDLE_SECONDS (" +
           std::to_string(idle_seconds) + " s) without one ended the stream";
  }

  // The totals of the reader's sample-lost and sample-rejected statuses and of the topic's
  // inconsistent-topic status, into the node's counts.
  void update_counts(std::atomic<std::uint64_t>& lost, std::atomic<std::uint64_t>& rejected,
                     std::atomic<std::uint64_t>& inconsistent) const {
    dds_sample_lost_status_t lost_status{};
    if (dds_get_sample_lost_status(reader.get(), &lost_status) == DDS_RETCODE_OK)
      lost.store(lost_status.total_count, std::memory_order_relaxed);
    dds_sample_rejected_status_t rejected_status{};
    if (dds_get_sample_rejected_status(reader.get(), &rejected_status) == DDS_RETCODE_OK)
      rejected.store(rejected_status.total_count, std::memory_order_relaxed);
    dds_inconsistent_topic_status_t topic_status{};
    if (dds_get_inconsistent_topic_status(endpoint.topic.get(), &topic_status) == DDS_RETCODE_OK)
      inconsistent.store(topic_status.total_count, std::memory_order_relaxed);
  }

  bool limit_reached() const { return count_limit > 0 && emitted >= count_limit; }
};

DdsSubscribe::DdsSubscribe() : NodeDef("DdsSubscribe"), quit_waker_(*this) {
  detail::declare_endpoint_settings(*this);
  *this << Terminal::in("COUNT", "samples before the stream ends; 0: no such end").def(data(0L))
        << Terminal::in("IDLE_SECONDS", "seconds without a sample that end the stream; 0: none")
               .def(data(0.0))
        << Terminal::in("REQUIRE_COUNT",
                        "true: a stream that IDLE_SECONDS ends short of COUNT fails the run")
               .def(data(false));
  *this >> Terminal::out("OUTPUT", "the decoded samples");
}

// A run that ended told `run_ended`, which took the waker back; the dispatcher may be gone now.
DdsSubscribe::~DdsSubscribe() {
  guard_.store(0);
}

void DdsSubscribe::prepare(DataSourceMap& in) {
  std::string label = detail::node_label(name(), in["TOPIC"]);
  detail::EndpointSettings settings = detail::read_endpoint_settings(in);
  std::int64_t const count_limit =
      detail::integer_setting(in["COUNT"].last(), "COUNT", 0, INT64_MAX);
  double const idle = detail::seconds_setting(in["IDLE_SECONDS"].last(), "IDLE_SECONDS");
  bool const require_count = detail::bool_setting(in["REQUIRE_COUNT"].last(), "REQUIRE_COUNT");
  auto const depth = static_cast<std::size_t>(settings.depth);
  auto live = std::make_unique<Live>(std::move(label), std::move(settings));
  live->count_limit = count_limit;
  live->require_count = require_count;
  live->idle_seconds = idle;
  live->idle_ns = static_cast<std::int64_t>(std::llround(idle * 1e9));
  live->depth = depth;
  std::size_t const batch = std::min(depth, static_cast<std::size_t>(kMaxTakeBatch));
  live->samples.resize(batch);
  live->infos.resize(batch);
  live->last_sample_ns = steady_ns();
  lost_.store(0, std::memory_order_relaxed);
  rejected_.store(0, std::memory_order_relaxed);
  inconsistent_.store(0, std::memory_order_relaxed);
  live_ = std::move(live);
  guard_.store(live_->guard.get(), std::memory_order_release);
}

bool DdsSubscribe::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  // Null outside a dispatcher thread (a host calling the node by hand): then only samples and
  // the ends of the stream end a wait.
  dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
  if (count == 0 || !live_) {
    if (dispatcher != nullptr && armed_dispatcher_.load() != dispatcher) {
      dispatcher->set_quit_waker(&quit_waker_);
      armed_dispatcher_.store(dispatcher);
    }
    guard_.store(0, std::memory_order_release);
    prepare(in);
    live_->output = &out["OUTPUT"];
  }
  Live& live = *live_;
  auto const end_stream = [&live] {
    if (!live.closed) {
      live.closed = true;
      live.output->close();
    }
    return false;
  };
  for (;;) {
    if (live.closed || live.limit_reached())
      return end_stream();
    live.drain();
    live.update_counts(lost_, rejected_, inconsistent_);
    if (!live.pending.empty()) {
      // The first push may wait for room; the others go while the output takes them at once,
      // with the reader drained between them. At most DEPTH of them: under a steady stream the
      // firing still ends, and the dispatcher sees a quit request between firings.
      std::size_t pushed = 0;
      while (!live.pending.empty() && !live.limit_reached() && pushed < live.depth &&
             (pushed == 0 || live.output->is_sink_ready())) {
        data value = std::move(live.pending.front());
        live.pending.pop_front();
        ++live.emitted;
        live.output->push(std::move(value));
        ++pushed;
        live.drain();
      }
      live.last_sample_ns = steady_ns();
      return true;
    }
    // Registered again before every wait, as the publisher does: the waker stays this node's
    // even when its dispatcher drives another node that registers one of its own. The guard
    // condition stays triggered until it is taken, so a quit request between the test below and
    // the wait still ends the wait at once.
    if (dispatcher != nullptr)
      dispatcher->set_quit_waker(&quit_waker_);
    if (dispatcher != nullptr && dispatcher->is_quit_requested())
      return false;
    dds_duration_t timeout = DDS_INFINITY;
    std::int64_t const since = steady_ns();
    if (live.idle_ns > 0) {
      timeout = live.last_sample_ns + live.idle_ns - since;
      if (timeout <= 0) {
        if (live.count_limit > 0 && live.require_count)
          throw RuntimeError(live.short_stream_text());
        if (live.count_limit > 0)
          Logger().warning(live.label + ": " + live.short_stream_text());
        return end_stream();
      }
    }
    if (dispatcher != nullptr)
      dispatcher->begin_waiting();
    dds_return_t const rc = dds_waitset_wait(live.waitset.get(), nullptr, 0, timeout);
    if (dispatcher != nullptr)
      dispatcher->note_waiting(since, steady_ns());
    if (rc < 0)
      detail::fail_dds("waiting on topic '" + live.settings.topic + "'", rc);
    bool triggered = false;
    dds_take_guardcondition(live.guard.get(), &triggered);
  }
}

void DdsSubscribe::Waker::wake_for_quit() {
  if (std::int32_t const guard = owner_.guard_.load(std::memory_order_acquire))
    dds_set_guardcondition(guard, true);
}

void DdsSubscribe::end_run() {
  // The waker is taken back first: once `set_quit_waker` returns, no wake-up uses the guard.
  if (dispatch::BaseDispatcher* const dispatcher = armed_dispatcher_.exchange(nullptr))
    dispatcher->set_quit_waker(nullptr);
  guard_.store(0, std::memory_order_release);
  if (live_)
    live_->update_counts(lost_, rejected_, inconsistent_);
  live_.reset();
}

void DdsSubscribe::report_counts(std::vector<NamedCount>& out) const {
  out.push_back({"lost", lost_.load(std::memory_order_relaxed)});
  out.push_back({"rejected", rejected_.load(std::memory_order_relaxed)});
  out.push_back({"inconsistent", inconsistent_.load(std::memory_order_relaxed)});
}

void DdsSubscribe::reset() {
  end_run();
}

void DdsSubscribe::run_ended() {
  end_run();
}

}  // namespace dds
}  // namespace zelk

// `dds::DdsSubscribe`.
#include <zelk/dds/DdsSubscribe.h>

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

// Samples taken from the reader at once, at most.
constexpr std::size_t kTakeBatch = 16;

}  // namespace

struct DdsSubscribe::Live {
  std::string label;
  detail::EndpointSettings settings;
  detail::Endpoint endpoint;
  detail::Entity reader;
  detail::Entity guard;
  detail::Entity waitset;
  std::int64_t count_limit = 0;
  // 0: no idle end.
  std::int64_t idle_ns = 0;
  std::int64_t last_sample_ns = 0;
  std::int64_t emitted = 0;
  std::deque<data> pending;
  DataSink* output = nullptr;
  bool closed = false;

  Live(std::string label_, detail::EndpointSettings settings_)
      : label(std::move(label_)), settings(std::move(settings_)), endpoint(settings, label) {
    dds_entity_t const participant = endpoint.participant->handle();
    dds_entity_t handle =
        dds_create_reader(participant, endpoint.topic.get(), endpoint.qos, nullptr);
    if (handle < 0)
      detail::fail_dds(label + ": cannot read topic '" + settings.topic + "'", handle);
    reader.reset(handle);
    handle = dds_create_guardcondition(participant);
    if (handle < 0)
      detail::fail_dds(label + ": cannot make a guard condition", handle);
    guard.reset(handle);
    handle = dds_create_waitset(participant);
    if (handle < 0)
      detail::fail_dds(label + ": cannot make a waitset", handle);
    waitset.reset(handle);
    // The reader's data-available status triggers the waitset while samples wait; the read
    // condition of any sample state does too, and goes with the reader.
    dds_entity_t const readable = dds_create_readcondition(reader.get(), DDS_ANY_STATE);
    if (readable < 0)
      detail::fail_dds(label + ": cannot make a read condition", readable);
    dds_return_t rc = dds_waitset_attach(waitset.get(), readable, 0);
    if (rc == DDS_RETCODE_OK)
      rc = dds_waitset_attach(waitset.get(), guard.get(), 0);
    if (rc != DDS_RETCODE_OK)
      detail::fail_dds(label + ": cannot attach to the waitset", rc);
  }
  ~Live() {
    // The waitset first (it refers to the conditions), then the guard and the reader (with its
    // read condition), and the topic with the endpoint.
    waitset.reset();
    guard.reset();
    reader.reset();
  }

  // Takes what the reader has into `pending`.
  void take() {
    void* samples[kTakeBatch] = {};
    dds_sample_info_t infos[kTakeBatch];
    dds_return_t const n = dds_take(reader.get(), samples, infos, kTakeBatch, kTakeBatch);
    if (n < 0)
      detail::fail_dds(label + ": cannot take from topic '" + settings.topic + "'", n);
    // The loan goes back however decoding ends.
    struct Loan {
      dds_entity_t reader;
      void** samples;
      dds_return_t n;
      ~Loan() {
        if (n > 0)
          dds_return_loan(reader, samples, n);
      }
    } const loan{reader.get(), samples, n};
    for (dds_return_t i = 0; i < n; ++i) {
      if (!infos[i].valid_data)
        continue;
      try {
        pending.push_back(settings.codec->decode(samples[i]));
      } catch (RuntimeError const& e) {
        throw RuntimeError(label + ": topic '" + settings.topic + "': " + e.what());
      }
    }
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
               .def(data(0.0));
  *this >> Terminal::out("OUTPUT", "the decoded samples");
}

// A run that ended told `run_ended`, which took the waker back; the dispatcher may be gone now.
DdsSubscribe::~DdsSubscribe() {
  guard_.store(0);
}

void DdsSubscribe::prepare(DataSourceMap& in) {
  std::string label = detail::node_label(name(), in["TOPIC"]);
  detail::EndpointSettings settings = detail::read_endpoint_settings(in, label);
  std::int64_t const count_limit =
      detail::integer_setting(in["COUNT"].last(), label, "COUNT", 0, INT64_MAX);
  double const idle = detail::seconds_setting(in["IDLE_SECONDS"].last(), label, "IDLE_SECONDS");
  auto live = std::make_unique<Live>(std::move(label), std::move(settings));
  live->count_limit = count_limit;
  live->idle_ns = static_cast<std::int64_t>(std::llround(idle * 1e9));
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
    if (live.pending.empty()) {
      live.take();
      live.update_counts(lost_, rejected_, inconsistent_);
    }
    if (!live.pending.empty()) {
      data value = std::move(live.pending.front());
      live.pending.pop_front();
      live.last_sample_ns = steady_ns();
      ++live.emitted;
      live.output->push(std::move(value));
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
      if (timeout <= 0)
        return end_stream();
    }
    dds_return_t const rc = dds_waitset_wait(live.waitset.get(), nullptr, 0, timeout);
    if (dispatcher != nullptr)
      dispatcher->note_waiting(since, steady_ns());
    if (rc < 0)
      detail::fail_dds(live.label + ": waiting on topic '" + live.settings.topic + "'", rc);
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

// `audio::AudioCapture`.
#include <zelk/audio/AudioCapture.h>

#include <chrono>
#include <climits>
#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

#include "jack-client.h"
#include "settings.h"

namespace zelk {
namespace audio {
namespace {

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct AudioCapture::Live : detail::LiveRun<CaptureRing> {};

AudioCapture::AudioCapture() : NodeDef("AudioCapture"), quit_waker_(*this) {
  detail::declare_live_settings(*this, "zelk-capture", "input ports");
  *this << Terminal::in("FRAMES", "frames to capture; 0 or -1: until stopped").def(data(0));
  *this >> Terminal::out("OUTPUT", "audio::Frame values");
}

AudioCapture::~AudioCapture() = default;

void AudioCapture::set_test_driver(int sample_rate, int period) {
  set_test_driver(sample_rate, period, false);
}

void AudioCapture::set_test_driver(int sample_rate, int period, bool watched) {
  test_rate_ = sample_rate;
  test_period_ = period;
  test_watched_ = watched;
}

bool AudioCapture::run_period(float const* const* channels, std::uint32_t count) {
  CaptureRing* const ring = current_.load(std::memory_order_acquire);
  if (test_rate_ == 0 || ring == nullptr)
    return false;
  ring->process(channels, count);
  return true;
}

void AudioCapture::prepare(DataSourceMap& in) {
  detail::LiveSettings const settings = detail::read_live_settings(in);
  int const frames = detail::int_setting(in["FRAMES"].last(), "FRAMES", -1, INT_MAX);
  std::uint64_t const limit = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;

  auto live = std::make_unique<Live>();
  int rate = test_rate_;
  int period = test_period_;
  if (test_rate_ == 0) {
    live->client = std::make_unique<detail::JackClient>(
        settings.client, detail::JackClient::Direction::Capture, settings.channels, *live);
    rate = live->client->sample_rate();
    period = live->client->period();
  }
  int const frame_length = settings.frame_length > 0 ? settings.frame_length : period;
  if (frame_length < 1)
    detail::fail_setting("FRAME_LENGTH", "0 stands for the period, and the driver has none");
  detail::check_ring_size(settings.channels, frame_length, settings.slots);
  live->ring =
      std::make_unique<CaptureRing>(settings.channels, frame_length, settings.slots, rate, limit);
  ring_ = live->ring.get();
  detail::JackClient* const jack = live->client.get();
  {
    MutexLock lock(mutex_);
    live_ = std::move(live);
  }
  stall_ms_ = jack != nullptr || test_watched_ ? detail::stall_timeout_ms(rate, period) : 0;
  timed_out_waits_.store(0, std::memory_order_relaxed);
  current_.store(ring_, std::memory_order_release);
  if (jack != nullptr) {
    jack->activate();
    jack->connect(settings.connect);
  }
}

void AudioCapture::run_starting(DataSourceMap& in) {
  if (test_rate_ != 0)
    return;
  client_hold_ = detail::hold_shared_client(detail::read_live_settings(in).client);
}

bool AudioCapture::operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) {
  // Null outside a dispatcher thread (a host calling the node by hand): then only frames and the
  // end of the stream end a wait.
  dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
  if (count == 0 || ring_ == nullptr) {
    output_ = &out["OUTPUT"];
    if (dispatcher != nullptr && armed_dispatcher_.load() != dispatcher) {
      dispatcher->set_quit_waker(&quit_waker_);
      armed_dispatcher_.store(dispatcher);
    }
    prepare(in);
  }
  auto const quit_requested = [dispatcher] {
    return dispatcher != nullptr && dispatcher->is_quit_requested();
  };
  Frame frame;
  for (;;) {
    if (ring_->pop(frame)) {
      output_->push(data(std::move(frame)));
      return true;
    }
    if (ring_->gone())
      throw RuntimeError("the JACK server went away: " + ring_->reason());
    if (ring_->finished()) {
      if (!closed_) {
        closed_ = true;
        output_->close();
      }
      return false;
    }
    // Registered again before every wait, as the publisher does: the waker stays this node's
    // even when its dispatcher drives another node that registers one of its own.
    if (dispatcher != nullptr)
      dispatcher->set_quit_waker(&quit_waker_);
    if (quit_requested())
      return false;
    // Every frame, the end of the stream, the server's shutdown and a quit request post the
    // semaphore, and posts are counted: none falls between the tests above and the wait. The
    // time asleep is the node's waiting time, not its busy time.
    std::int64_t const since = steady_ns();
    if (dispatcher != nullptr)
      dispatcher->begin_waiting();
    if (stall_ms_ == 0) {
      ring_->wait();
    } else {
      // Counted as this wait begins, so that a callback that stops is caught by the first wait
      // it sleeps through, however long the healthy stretch before it was.
      std::uint64_t const calls = ring_->calls();
      if (!ring_->wait(stall_ms_)) {
        timed_out_waits_.fetch_add(1, std::memory_order_relaxed);
        // A whole wait without a frame: a frame longer than the wait explains it only while the
        // callback still runs.
        if (ring_->calls() == calls)
          detail::fail_stalled(stall_ms_);
      }
    }
    if (dispatcher != nullptr)
      dispatcher->note_waiting(since, steady_ns());
  }
}

void AudioCapture::Waker::wake_for_quit() {
  if (CaptureRing* const ring = owner_.current_.load(std::memory_order_acquire))
    ring->wake();
}

void AudioCapture::reset() {
  std::unique_ptr<Live> old;
  {
    MutexLock lock(mutex_);
    old = std::move(live_);
  }
  current_.store(nullptr);
  ring_ = nullptr;
  output_ = nullptr;
  closed_ = false;
  client_hold_.reset();
}

void AudioCapture::run_ended() {
  current_.store(nullptr);
  std::unique_ptr<detail::JackClient> client;
  {
    MutexLock lock(mutex_);
    if (live_)
      client = std::move(live_->client);
  }
  // Closed outside the lock (closing waits for the server), keeping the ring for the counts.
  client.reset();
  client_hold_.reset();
  if (dispatch::BaseDispatcher* const dispatcher = armed_dispatcher_.exchange(nullptr))
    dispatcher->set_quit_waker(nullptr);
}

std::uint64_t AudioCapture::overruns() const {
  MutexLock lock(mutex_);
  return live_ ? live_->ring->overruns() : 0;
}

std::uint64_t AudioCapture::stall_timeouts() const {
  return timed_out_waits_.load(std::memory_order_relaxed);
}

void AudioCapture::report_counts(std::vector<NamedCount>& out) const {
  out.push_back({"overruns", overruns()});
}

}  // namespace audio
}  // namespace zelk

// `audio::AudioPlayback`.
#include <zelk/audio/AudioPlayback.h>

#include <chrono>
#include <sstream>
#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/datasource.h>
#include <zelk/error.h>
#include <zelk/terminal.h>

#include "jack-client.h"
#include "settings.h"

namespace zelk {
namespace audio {
namespace {

// Plays frames by pushing them into a ring that a JACK callback, or a test driver through
// `run_period`, empties. `run_starting` calls `prepare`, which builds client and ring and then
// starts the callback; each firing checks its frame and pushes it, sleeping while the ring is
// full. `run_ended` lets the ring play out and closes the client but keeps the ring for the
// counts, until `reset` drops it. `mutex_` guards ownership in `live_`, `ring_` is the node's own
// shortcut, and the atomic `current_` is what the waker and the test driver read.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The period is kept with the run so that `run_ended` can work out how long to wait for the ring
// to drain.
struct AudioPlayback::Live : detail::LiveRun<PlaybackRing> {
  int period = 0;
};

AudioPlayback::AudioPlayback() : NodeDef("AudioPlayback"), quit_waker_(*this) {
  *this << Terminal::in("INPUT", "audio::Frame values");
  detail::declare_live_settings(*this, "zelk-playback", "output ports");
  *this << Terminal::in("LATENCY", "frames buffered before playing begins").def(data(2));
}

AudioPlayback::~AudioPlayback() = default;

void AudioPlayback::set_test_driver(int sample_rate, int period) {
  set_test_driver(sample_rate, period, false);
}

// A rate of 0 selects JACK in `prepare`; any other rate replaces it. `watched` turns on the stall
// timeout, which otherwise applies only with a JACK client.
void AudioPlayback::set_test_driver(int sample_rate, int period, bool watched) {
  test_rate_ = sample_rate;
  test_period_ = period;
  test_watched_ = watched;
}

// Refused while the test rate is 0, since `prepare` then hands the run to a JACK client, and also
// before `prepare` and after `run_ended`, when no ring is published.
bool AudioPlayback::run_period(float* const* channels, std::uint32_t count) {
  PlaybackRing* const ring = current_.load(std::memory_order_acquire);
  if (test_rate_ == 0 || ring == nullptr)
    return false;
  ring->process(channels, count);
  return true;
}

void AudioPlayback::prepare(DataSourceMap& in) {
  detail::LiveSettings const settings = detail::read_live_settings(in);
  // Bounded by the slot count: a ring of 8 slots could never gather 9 frames before playing
  // begins.
  int const latency = detail::int_setting(in["LATENCY"].last(), "LATENCY", 1, settings.slots);

  auto live = std::make_unique<Live>();
  rate_ = test_rate_;
  live->period = test_period_;
  if (test_rate_ == 0) {
    // Created before the ring because the rate and period come from the driver. It is not
    // activated until the ring is in place.
    live->client = std::make_unique<detail::JackClient>(
        settings.client, detail::JackClient::Direction::Playback, settings.channels, *live);
    rate_ = live->client->sample_rate();
    live->period = live->client->period();
  }
  // A FRAME_LENGTH of 0 with a period of 256 gives frames of 256 samples.
  int const frame_length = settings.frame_length > 0 ? settings.frame_length : live->period;
  if (frame_length < 1)
    detail::fail_setting("FRAME_LENGTH", "0 stands for the period, and the driver has none");
  detail::check_ring_size(settings.channels, frame_length, settings.slots);
  live->ring =
      std::make_unique<PlaybackRing>(settings.channels, frame_length, settings.slots, latency);
  ring_ = live->ring.get();
  detail::JackClient* const jack = live->client.get();
  // 0 means that waits have no time limit.
  stall_ms_ = jack != nullptr || test_watched_ ? detail::stall_timeout_ms(rate_, live->period) : 0;
  {
    MutexLock lock(mutex_);
    live_ = std::move(live);
  }
  timed_out_waits_.store(0, std::memory_order_relaxed);
  // The release store pairs with the acquire loads in `run_period` and the waker, so whoever sees
  // the pointer also sees a fully built ring.
  current_.store(ring_, std::memory_order_release);
  if (jack != nullptr) {
    // Activation comes first because JACK connects ports of active clients only.
    jack->activate();
    jack->connect(settings.connect);
  }
}

// Preparing here, not at the first frame, makes bad settings fail before any input arrives.
void AudioPlayback::run_starting(DataSourceMap& in) {
  prepare(in);
}

bool AudioPlayback::operator()(std::size_t count, DataSourceMap& in, DataSinkMap&) {
  dispatch::BaseDispatcher* const dispatcher = dispatch::_dispatcher;
  if (count == 0 && dispatcher != nullptr && armed_dispatcher_.load() != dispatcher) {
    dispatcher->set_quit_waker(&quit_waker_);
    armed_dispatcher_.store(dispatcher);
  }
  // Prepared when the run started; a host that calls the node by hand, outside a run, gets it
  // prepared on its first call.
  if (ring_ == nullptr)
    prepare(in);
  if (ring_->gone())
    throw RuntimeError("the JACK server went away: " + ring_->reason());
  data const value = in["INPUT"].last();
  if (!value.is_type<Frame>())
    throw RuntimeError("INPUT takes audio::Frame values");
  Frame const& frame = value.cast<Frame>();
  // Nothing is resampled or cut up: a ring of 2 x 256 at 48000 Hz refuses a frame of 2 x 128.
  if (frame.channels() != ring_->channels() || frame.length() != ring_->frame_length() ||
      frame.sample_rate != rate_) {
    std::ostringstream message;
    message << "frame " << frame.sequence << " has " << detail::channels_text(frame.channels())
            << " x " << frame.length() << " samples at " << frame.sample_rate
            << " Hz; this node plays " << detail::channels_text(ring_->channels()) << " x "
            << ring_->frame_length() << " samples at " << rate_ << " Hz";
    throw RuntimeError(message.str());
  }
  auto const quit_requested = [dispatcher] {
    return dispatcher != nullptr && dispatcher->is_quit_requested();
  };
  std::int64_t waited_since = 0;
  for (;;) {
    bool const pushed = ring_->push(frame);
    // Still zero on the first pass, so a push that succeeds at once records no waiting time.
    if (waited_since != 0 && dispatcher != nullptr)
      dispatcher->note_waiting(waited_since, steady_ns());
    waited_since = 0;
    if (pushed)
      return true;
    if (ring_->gone())
      throw RuntimeError("the JACK server went away: " + ring_->reason());
    // Registered before the quit test, so a request that comes after the test finds the waker and
    // ends the wait.
    if (dispatcher != nullptr)
      dispatcher->set_quit_waker(&quit_waker_);
    if (quit_requested())
      return false;
    // The callback posts for a freed slot whenever a wait is announced, the server's shutdown
    // and a quit request post too, and posts are counted: none is lost before the wait.
    waited_since = steady_ns();
    if (dispatcher != nullptr)
      dispatcher->begin_waiting();
    if (stall_ms_ == 0) {
      ring_->wait_for_room();
    } else {
      // Counted as this wait begins, so that a callback that stops is caught by the first wait
      // it sleeps through, however long the healthy stretch before it was.
      std::uint64_t const calls = ring_->calls();
      if (!ring_->wait_for_room(stall_ms_)) {
        timed_out_waits_.fetch_add(1, std::memory_order_relaxed);
        // A full ring that did not move for a whole wait: the callback has stopped when it has
        // not run since the wait began.
        if (ring_->calls() == calls)
          detail::fail_stalled(stall_ms_);
      }
    }
  }
}

void AudioPlayback::Waker::wake_for_quit() {
  if (PlaybackRing* const ring = owner_.current_.load(std::memory_order_acquire))
    ring->wake();
}

void AudioPlayback::reset() {
  // Declared outside the locked block, so the client and ring are destroyed after the mutex is
  // released and the count readers are not held up.
  std::unique_ptr<Live> old;
  {
    MutexLock lock(mutex_);
    old = std::move(live_);
  }
  current_.store(nullptr);
  ring_ = nullptr;
}

void AudioPlayback::run_ended() {
  current_.store(nullptr);
  PlaybackRing* ring = nullptr;
  long period_ms = 0;
  bool jack = false;
  {
    MutexLock lock(mutex_);
    if (live_) {
      ring = live_->ring.get();
      jack = live_->client != nullptr;
      // Rounded up by the added 1: 256 samples at 48000 Hz divide to 5 ms and count as 6.
      period_ms = rate_ > 0 ? 1 + live_->period * 1000L / rate_ : 0;
    }
  }
  // The ring outlives this call (only `reset` and the destructor drop it, on this thread).
  if (jack && !ring->gone()) {
    ring->drain();
    // With 2 frames left and 6 ms per period, this passes (2 + 2) * 6 + 500 = 524 ms.
    ring->wait_drained(static_cast<long>(ring->size() + 2) * period_ms + 500);
  }
  // Taken out under the lock but closed outside it, while the ring stays in `live_` so that
  // `underruns` and `buffered` still answer after the run.
  std::unique_ptr<detail::JackClient> client;
  {
    MutexLock lock(mutex_);
    if (live_)
      client = std::move(live_->client);
  }
  client.reset();
  if (dispatch::BaseDispatcher* const dispatcher = armed_dispatcher_.exchange(nullptr))
    dispatcher->set_quit_waker(nullptr);
}

// The lock keeps `reset` from destroying the ring during the read. Without a prepared run the
// result is 0.
std::uint64_t AudioPlayback::underruns() const {
  MutexLock lock(mutex_);
  return live_ ? live_->ring->underruns() : 0;
}

std::size_t AudioPlayback::buffered() const {
  MutexLock lock(mutex_);
  return live_ ? live_->ring->size() : 0;
}

// Needs no lock, being atomic. `prepare` zeroes it but `reset` does not, so the count stays
// readable until the next run is prepared.
std::uint64_t AudioPlayback::stall_timeouts() const {
  return timed_out_waits_.load(std::memory_order_relaxed);
}

void AudioPlayback::report_counts(std::vector<NamedCount>& out) const {
  out.push_back({"underruns", underruns()});
}

}  // namespace audio
}  // namespace zelk

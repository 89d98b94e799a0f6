// `audio::CaptureRing` and `audio::PlaybackRing`.
//
// Both are a fixed array of frame slots with two monotonically growing counts: `written` (frames
// published, stored only by the producing side) and `read` (frames released, stored only by the
// consuming side). A slot `n % slots` belongs to the producer while `written - read < slots` and
// it has not published it, and to the consumer from its publication until it releases it. The
// release store of one count and the acquire load of it on the other side order the slot's
// samples; each side reads its own count relaxed, as no other thread stores it. A slot's samples
// are its channels one after the other, as the rows of a row-major `Matrix<float>`.
#include <zelk/audio/live-ring.h>

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace zelk {
namespace audio {
namespace {

std::int64_t realtime_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void wait_on(sem_t& semaphore) {
  while (sem_wait(&semaphore) != 0 && errno == EINTR) {
  }
}

// As `wait_on`, for at most `timeout_ms` on the monotonic clock (a change of the system clock
// neither cuts the wait short nor stretches it); false when the time passed without a post.
bool wait_on(sem_t& semaphore, long timeout_ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000;
  }
  for (;;) {
    if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &deadline) == 0)
      return true;
    if (errno != EINTR)
      return false;
  }
}

// A reason text written once by the side that learns the source went away, and read by the
// thread once `gone` says so.
struct GoneFlag {
  void set(char const* reason) noexcept {
    // The first report wins; a second one (the server reporting twice) changes nothing.
    if (claimed.exchange(true))
      return;
    std::strncpy(text, reason != nullptr ? reason : "", sizeof text - 1);
    text[sizeof text - 1] = '\0';
    gone.store(true, std::memory_order_release);
  }
  bool is_set() const { return gone.load(std::memory_order_acquire); }
  std::string reason() const { return is_set() ? std::string(text) : std::string(); }

  // Taken by the first report only.
  std::atomic<bool> claimed{false};
  // Published after `text` is written (release), so a reader that sees it reads a whole text.
  std::atomic<bool> gone{false};
  char text[256] = {};
};

}  // namespace

struct CaptureRing::State {
  State(int channels_, int length_, int slots_, int rate_, std::uint64_t limit_)
      : channels(channels_),
        length(length_),
        slots(static_cast<std::uint64_t>(slots_)),
        rate(rate_),
        limit(limit_),
        samples(static_cast<std::size_t>(slots_) * channels_ * length_),
        times(static_cast<std::size_t>(slots_)),
        sequences(static_cast<std::size_t>(slots_)),
        scratch(static_cast<std::size_t>(channels_) * length_) {
    sem_init(&wake, 0, 0);
  }
  ~State() { sem_destroy(&wake); }

  float* slot(std::uint64_t n) {
    return &samples[static_cast<std::size_t>(n % slots) * channels * length];
  }

  int const channels;
  int const length;
  std::uint64_t const slots;
  int const rate;
  std::uint64_t const limit;
  std::vector<float> samples;
  // Per slot: the system clock time of the first sample (ns) and the frame's number.
  std::vector<std::int64_t> times;
  std::vector<std::uint64_t> sequences;
  // Where a frame that found the ring full is assembled and forgotten.
  std::vector<float> scratch;

  // The callback's own state, touched by the callback thread only.
  float* current = nullptr;
  bool dropping = false;
  int fill = 0;
  std::int64_t current_time = 0;
  std::uint64_t next_sequence = 0;
  bool done = false;

  // The counts (see the top of the file). Atomic: each is stored by one side and read by the
  // other.
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> read{0};
  // Atomic: bumped by the callback, read by any thread (relaxed: a count, orders nothing).
  std::atomic<std::uint64_t> overruns{0};
  // Atomic: bumped by every callback, read by the thread's stall watch (relaxed: a count, orders
  // nothing).
  std::atomic<std::uint64_t> calls{0};
  // Atomic: set by the callback after it published the last frame (release), read by the thread.
  std::atomic<bool> limit_reached{false};
  GoneFlag gone;
  // Posted for every frame published, at the end of the stream, when the source goes away and
  // by `wake`; the thread waits on it.
  sem_t wake;
};

CaptureRing::CaptureRing(int channels, int frame_length, int slots, int sample_rate,
                         std::uint64_t frame_limit)
    : state_(new State(std::max(1, channels), std::max(1, frame_length), std::max(1, slots),
                       std::max(1, sample_rate), frame_limit)) {}

CaptureRing::~CaptureRing() = default;

void CaptureRing::process(float const* const* channels, std::uint32_t count) noexcept {
  State& s = *state_;
  s.calls.fetch_add(1, std::memory_order_relaxed);
  std::uint32_t offset = 0;
  while (offset < count && !s.done) {
    std::uint64_t const w = s.written.load(std::memory_order_relaxed);
    if (s.current == nullptr) {
      // Acquire: the thread has copied out the slot it released before we write into it.
      s.dropping = w - s.read.load(std::memory_order_acquire) >= s.slots;
      s.current = s.dropping ? s.scratch.data() : s.slot(w);
      s.fill = 0;
      // The call's last sample is the newest: the frame's first one is `count - offset`
      // samples older.
      s.current_time =
          realtime_ns() - static_cast<std::int64_t>(count - offset) * 1000000000 / s.rate;
    }
    std::uint32_t const take =
        std::min(static_cast<std::uint32_t>(s.length - s.fill), count - offset);
    for (int c = 0; c < s.channels; ++c)
      std::memcpy(s.current + static_cast<std::size_t>(c) * s.length + s.fill, channels[c] + offset,
                  take * sizeof(float));
    s.fill += static_cast<int>(take);
    offset += take;
    if (s.fill < s.length)
      continue;
    if (s.dropping) {
      s.overruns.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::size_t const slot = static_cast<std::size_t>(w % s.slots);
      s.times[slot] = s.current_time;
      s.sequences[slot] = s.next_sequence;
      s.written.store(w + 1, std::memory_order_release);
      sem_post(&s.wake);
    }
    s.current = nullptr;
    ++s.next_sequence;
    if (s.limit != 0 && s.next_sequence == s.limit) {
      s.done = true;
      s.limit_reached.store(true, std::memory_order_release);
      sem_post(&s.wake);
    }
  }
}

void CaptureRing::shut_down(char const* reason) noexcept {
  state_->gone.set(reason);
  sem_post(&state_->wake);
}

bool CaptureRing::pop(Frame& out) {
  State& s = *state_;
  std::uint64_t const r = s.read.load(std::memory_order_relaxed);
  if (r == s.written.load(std::memory_order_acquire))
    return false;
  std::size_t const slot = static_cast<std::size_t>(r % s.slots);
  out.samples.resize(s.channels, s.length);
  std::memcpy(out.samples.data(), s.slot(r),
              static_cast<std::size_t>(s.channels) * s.length * sizeof(float));
  out.sample_rate = s.rate;
  out.sequence = s.sequences[slot];
  std::int64_t const us = s.times[slot] / 1000;
  out.time = TimeStamp(static_cast<long>(us / 1000000), static_cast<long>(us % 1000000));
  s.read.store(r + 1, std::memory_order_release);
  return true;
}

void CaptureRing::wait() {
  wait_on(state_->wake);
}

bool CaptureRing::wait(long timeout_ms) {
  return wait_on(state_->wake, timeout_ms);
}

std::uint64_t CaptureRing::calls() const noexcept {
  return state_->calls.load(std::memory_order_relaxed);
}

bool CaptureRing::finished() const {
  State const& s = *state_;
  // The last frame is published before the flag, so with the flag seen the count is final.
  return s.limit_reached.load(std::memory_order_acquire) &&
         s.read.load(std::memory_order_relaxed) == s.written.load(std::memory_order_acquire);
}

bool CaptureRing::gone() const {
  return state_->gone.is_set();
}

std::string CaptureRing::reason() const {
  return state_->gone.reason();
}

void CaptureRing::wake() noexcept {
  sem_post(&state_->wake);
}

std::uint64_t CaptureRing::overruns() const noexcept {
  return state_->overruns.load(std::memory_order_relaxed);
}

std::size_t CaptureRing::size() const noexcept {
  State const& s = *state_;
  std::uint64_t const r = s.read.load(std::memory_order_acquire);
  return static_cast<std::size_t>(s.written.load(std::memory_order_acquire) - r);
}

int CaptureRing::channels() const noexcept {
  return state_->channels;
}

int CaptureRing::frame_length() const noexcept {
  return state_->length;
}

struct PlaybackRing::State {
  State(int channels_, int length_, int slots_, int latency_)
      : channels(channels_),
        length(length_),
        slots(static_cast<std::uint64_t>(slots_)),
        latency(static_cast<std::uint64_t>(latency_)),
        samples(static_cast<std::size_t>(slots_) * channels_ * length_) {
    sem_init(&room, 0, 0);
    sem_init(&drained, 0, 0);
  }
  ~State() {
    sem_destroy(&room);
    sem_destroy(&drained);
  }

  float* slot(std::uint64_t n) {
    return &samples[static_cast<std::size_t>(n % slots) * channels * length];
  }

  int const channels;
  int const length;
  std::uint64_t const slots;
  std::uint64_t const latency;
  std::vector<float> samples;

  // The callback's own state, touched by the callback thread only.
  bool playing = false;
  float const* current = nullptr;
  int position = 0;
  bool drained_posted = false;

  // The counts (see the top of the file). Atomic: each is stored by one side and read by the
  // other.
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> read{0};
  // Atomic: bumped by the callback, read by any thread (relaxed: a count, orders nothing).
  std::atomic<std::uint64_t> underruns{0};
  // Atomic: as `CaptureRing`'s: bumped by every callback (relaxed: a count, orders nothing).
  std::atomic<std::uint64_t> calls{0};
  // Atomic: set by the callback when it begins to play, read by any thread (relaxed: a flag for
  // observers, it orders nothing).
  std::atomic<bool> started{false};
  // Atomic: set by the thread (`drain`), read by the callback.
  std::atomic<bool> draining{false};
  // Atomic: the thread is about to wait for room. The thread stores it and then reads `read`;
  // the callback stores `read` and then reads it; all four sequentially consistent, so at least
  // one of them sees the other's store and a wait for room is never missed.
  std::atomic<bool> want_room{false};
  GoneFlag gone;
  // Posted by the callback when it frees a slot that the thread waits for, when the sink goes
  // away and by `wake`.
  sem_t room;
  // Posted by the callback once, when it finds the ring empty while draining.
  sem_t drained;
};

PlaybackRing::PlaybackRing(int channels, int frame_length, int slots, int latency)
    : state_(new State(std::max(1, channels), std::max(1, frame_length), std::max(1, slots),
                       std::min(std::max(1, latency), std::max(1, slots)))) {}

PlaybackRing::~PlaybackRing() = default;

void PlaybackRing::process(float* const* channels, std::uint32_t count) noexcept {
  State& s = *state_;
  s.calls.fetch_add(1, std::memory_order_relaxed);
  auto const silence = [&](std::uint32_t from) {
    for (int c = 0; c < s.channels; ++c)
      std::fill(channels[c] + from, channels[c] + count, 0.0f);
  };
  bool const draining = s.draining.load(std::memory_order_acquire);
  if (!s.playing) {
    std::uint64_t const waiting =
        s.written.load(std::memory_order_acquire) - s.read.load(std::memory_order_relaxed);
    if (waiting < s.latency && !draining) {
      silence(0);
      return;
    }
    s.playing = true;
    s.started.store(true, std::memory_order_relaxed);
  }
  std::uint32_t offset = 0;
  while (offset < count) {
    std::uint64_t const r = s.read.load(std::memory_order_relaxed);
    if (s.current == nullptr) {
      if (r == s.written.load(std::memory_order_acquire)) {
        silence(offset);
        if (!draining) {
          s.underruns.fetch_add(1, std::memory_order_relaxed);
        } else if (!s.drained_posted) {
          s.drained_posted = true;
          sem_post(&s.drained);
        }
        return;
      }
      s.current = s.slot(r);
      s.position = 0;
    }
    std::uint32_t const take =
        std::min(static_cast<std::uint32_t>(s.length - s.position), count - offset);
    for (int c = 0; c < s.channels; ++c)
      std::memcpy(channels[c] + offset,
                  s.current + static_cast<std::size_t>(c) * s.length + s.position,
                  take * sizeof(float));
    s.position += static_cast<int>(take);
    offset += take;
    if (s.position < s.length)
      continue;
    s.current = nullptr;
    // Sequentially consistent, as the load of `want_room` below and the thread's store of it and
    // load of `read` (see `want_room`).
    s.read.store(r + 1, std::memory_order_seq_cst);
    if (s.want_room.load(std::memory_order_seq_cst))
      sem_post(&s.room);
  }
}

void PlaybackRing::shut_down(char const* reason) noexcept {
  state_->gone.set(reason);
  sem_post(&state_->room);
  sem_post(&state_->drained);
}

bool PlaybackRing::push(Frame const& frame) {
  State& s = *state_;
  std::uint64_t const w = s.written.load(std::memory_order_relaxed);
  // Acquire: the callback has played the slot it released before we write into it.
  if (w - s.read.load(std::memory_order_acquire) >= s.slots)
    return false;
  std::memcpy(s.slot(w), frame.samples.data(),
              static_cast<std::size_t>(s.channels) * s.length * sizeof(float));
  s.written.store(w + 1, std::memory_order_release);
  return true;
}

void PlaybackRing::wait_for_room() {
  (void)wait_for_room(-1);
}

bool PlaybackRing::wait_for_room(long timeout_ms) {
  State& s = *state_;
  s.want_room.store(true, std::memory_order_seq_cst);
  bool const full =
      s.written.load(std::memory_order_relaxed) - s.read.load(std::memory_order_seq_cst) >= s.slots;
  bool posted = true;
  if (full && !s.gone.is_set()) {
    if (timeout_ms < 0)
      wait_on(s.room);
    else
      posted = wait_on(s.room, timeout_ms);
  }
  s.want_room.store(false, std::memory_order_relaxed);
  return posted;
}

std::uint64_t PlaybackRing::calls() const noexcept {
  return state_->calls.load(std::memory_order_relaxed);
}

void PlaybackRing::drain() noexcept {
  state_->draining.store(true, std::memory_order_release);
}

bool PlaybackRing::wait_drained(long timeout_ms) {
  State& s = *state_;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000;
  }
  while (size() != 0 && !s.gone.is_set()) {
    if (sem_timedwait(&s.drained, &deadline) != 0 && errno == ETIMEDOUT)
      break;
  }
  return size() == 0;
}

bool PlaybackRing::gone() const {
  return state_->gone.is_set();
}

std::string PlaybackRing::reason() const {
  return state_->gone.reason();
}

void PlaybackRing::wake() noexcept {
  sem_post(&state_->room);
}

std::uint64_t PlaybackRing::underruns() const noexcept {
  return state_->underruns.load(std::memory_order_relaxed);
}

bool PlaybackRing::started() const noexcept {
  return state_->started.load(std::memory_order_relaxed);
}

std::size_t PlaybackRing::size() const noexcept {
  State const& s = *state_;
  std::uint64_t const r = s.read.load(std::memory_order_acquire);
  return static_cast<std::size_t>(s.written.load(std::memory_order_acquire) - r);
}

int PlaybackRing::channels() const noexcept {
  return state_->channels;
}

int PlaybackRing::frame_length() const noexcept {
  return state_->length;
}

}  // namespace audio
}  // namespace zelk

/*
 * Keeps the latest values of one output in a ring and turns values into JSON for scope messages.
 * push numbers the values from 0 and overwrites the oldest; read copies out what the caller's own
 * cursor has not passed, so readers do not disturb each other. value_kind and scope_value test
 * types in the same order, so a kind matches the shape of the value sent.
 */
#include "scopes.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#include <zelk/parameters.h>

#ifdef ZELK_STUDIO_HAVE_AUDIO
#include <zelk/audio/frame.h>
#include <unsupported/Eigen/FFT>
#endif

namespace zelk::studio::detail {

namespace {

constexpr std::size_t kMaxText = 200;

bool is_number(data const& value) {
  return value.is_type<double>() || value.is_type<float>() || value.is_type<int>() ||
         value.is_type<long>() || value.is_type<short>() || value.is_type<unsigned int>() ||
         value.is_type<unsigned long>() || value.is_type<unsigned short>();
}

#ifdef ZELK_STUDIO_HAVE_AUDIO
constexpr int kSpectrumBins = 64;
// Silence in dBFS; JSON has no infinity.
constexpr double kFloor = -120;

// Amplitude 1 gives 0, 0.5 about -6, and 0.000001 or less the floor. Zero is caught first, as its
// logarithm is minus infinity.
double dbfs(double amplitude) {
  return amplitude > 0 ? std::max(kFloor, 20 * std::log10(amplitude)) : kFloor;
}

Json frame_value(audio::Frame const& frame) {
  Json rms = Json::array();
  Json peak = Json::array();
  for (int c = 0; c < frame.channels(); ++c) {
    double sum = 0;
    double top = 0;
    for (int i = 0; i < frame.length(); ++i) {
      double const s = frame.samples(c, i);
      sum += s * s;
      top = std::max(top, std::abs(s));
    }
    rms.push_back(dbfs(frame.length() > 0 ? std::sqrt(sum / frame.length()) : 0));
    peak.push_back(dbfs(top));
  }
  // The spectrum of channel 0: the FFT's bins from 0 Hz to Nyquist gathered into 64 bands (the
  // loudest bin of each), as amplitudes against a full-scale sine.
  Json spectrum = Json::array();
  int const n = frame.length();
  if (frame.channels() > 0 && n >= 2) {
    std::vector<float> samples(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      samples[static_cast<std::size_t>(i)] = frame.samples(0, i);
    std::vector<std::complex<float>> bins;
    Eigen::FFT<float> fft;
    fft.fwd(bins, samples);
    int const half = n / 2 + 1;
    for (int b = 0; b < kSpectrumBins; ++b) {
      // For n = 512 there are 257 bins: band 0 takes bins 0 to 3 and band 63 bins 252 to 256. A
      // short frame has fewer bins than bands, so the end is at least begin + 1 and neighbouring
      // bands repeat a bin.
      int const begin = b * half / kSpectrumBins;
      int const end = std::max(begin + 1, (b + 1) * half / kSpectrumBins);
      double top = 0;
      for (int k = begin; k < end && k < half; ++k)
        top = std::max(top, static_cast<double>(std::abs(bins[static_cast<std::size_t>(k)])));
      // A sine of amplitude 1 centred on a bin between 0 Hz and Nyquist has magnitude n / 2 there,
      // so it reads 0 dB.
      spectrum.push_back(dbfs(top / (n / 2.0)));
    }
  } else {
    for (int b = 0; b < kSpectrumBins; ++b)
      spectrum.push_back(kFloor);
  }
  return {{"frame", frame.sequence},
          {"rms", std::move(rms)},
          {"peak", std::move(peak)},
          {"spectrum", std::move(spectrum)},
          {"rate", frame.sample_rate}};
}
#endif

}  // namespace

// At least one slot, since push and read take the number modulo the size.
OutputRing::OutputRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

void OutputRing::push(data const& value) {
  MutexLock lock(mutex_);
  // Kept apart from the slots, so it outlasts the overwriting of slot 0.
  if (next_ == 0)
    first_ = value;
  slots_[next_ % slots_.size()] = value;
  ++next_;
}

std::uint64_t OutputRing::read(std::uint64_t& next, std::vector<data>& out) const {
  MutexLock lock(mutex_);
  std::uint64_t const capacity = slots_.size();
  std::uint64_t const oldest = next_ > capacity ? next_ - capacity : 0;
  std::uint64_t lost = 0;
  // With capacity 4 and 10 values pushed, the oldest left is number 6. A cursor at 3 has lost 3,
  // jumps to 6 and gets 6 to 9, ending at 10.
  if (next < oldest) {
    lost = oldest - next;
    next = oldest;
  }
  for (; next < next_; ++next)
    out.push_back(slots_[next % capacity]);
  return lost;
}

std::uint64_t OutputRing::head() const {
  MutexLock lock(mutex_);
  return next_;
}

data OutputRing::first() const {
  MutexLock lock(mutex_);
  return first_;
}

char const* value_kind(data const& value) {
  if (value.is_empty())
    return "unknown";
  if (value.is_type<bool>())
    return "bool";
  if (is_number(value))
    return "number";
#ifdef ZELK_STUDIO_HAVE_AUDIO
  if (value.is_type<audio::Frame>())
    return "frame";
#endif
  return "text";
}

Json scope_value(data const& value) {
  if (value.is_empty())
    return nullptr;
  if (value.is_type<bool>())
    return value.cast<bool>();
  if (is_number(value))
    return value.as<double>();
#ifdef ZELK_STUDIO_HAVE_AUDIO
  if (value.is_type<audio::Frame>())
    return frame_value(value.cast<audio::Frame>());
#endif
  std::string text = value_text(value);
  // The cut counts bytes and may split a UTF-8 character; to_text replaces the broken rest.
  if (text.size() > kMaxText)
    text.resize(kMaxText);
  return {{"text", std::move(text)}};
}

}  // namespace zelk::studio::detail

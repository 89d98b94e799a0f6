// Audio-domain value records: a localised sound source, a source description and an utterance
// description, each stamped or measured by a host and printable as one line of text.
#include <zelk/source.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace zelk {

namespace {

// Nanoseconds of the system clock since the epoch, split into whole seconds and the microseconds
// within that second.
void _stamp_now(std::int64_t& seconds, std::int64_t& microseconds) {
  std::int64_t const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  seconds = ns / 1000000000;
  microseconds = ns / 1000 - seconds * 1000000;
}

// Writes "[a, b, c]" straight to `os`, so the stream's formatting applies to the elements.
template <typename T>
void _write_triple(std::ostream& os, T const (&v)[3]) {
  os << '[' << v[0] << ", " << v[1] << ", " << v[2] << ']';
}

float _length(float const* v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

}  // namespace

// --- Source ----------------------------------------------------------------------------------

Source::~Source() = default;

std::ostream& Source::write(std::ostream& os) const {
  os << "{id: " << id << ", sub_id: " << sub_id << ", mic_id: " << mic_id << ", x: ";
  _write_triple(os, x);
  os << ", power: " << power << ", remaining: " << remaining << ", count: " << count
     << ", first_found_count: " << first_found_count << ", last_found_count: " << last_found_count
     << ", tfindex: ";
  _write_triple(os, tfindex);
  os << ", tfindex_max: ";
  _write_triple(os, tfindex_max);
  os << ", tfindex_min: ";
  _write_triple(os, tfindex_min);
  return os << ", compare_mode: " << (compare_mode == DEG ? "DEG" : "TFINDEX") << '}';
}

int Source::tfindexDistance(int const* index) const {
  int distance = 0;
  for (int k = 0; k < 3; ++k) {
    int const lo = tfindex[k] < index[k] ? tfindex[k] : index[k];
    int const hi = tfindex[k] < index[k] ? index[k] : tfindex[k];
    int const direct = hi - lo;
    // Going the other way round: down from `lo` to the lower end, then from the upper end down
    // to `hi`; the two ends of the range are neighbours.
    int const around = std::abs(lo - tfindex_min[k]) + std::abs(hi - tfindex_max[k]);
    int const axis = direct < around ? direct : around;
    if (axis > distance)
      distance = axis;
  }
  return distance;
}

int Source::tfindexDistance(Source const& other) const {
  return tfindexDistance(other.tfindex);
}

float Source::angle(float const* v) const {
  float const dot = x[0] * v[0] + x[1] * v[1] + x[2] * v[2];
  float cosine = dot / _length(x) / _length(v);
  // Rounding can push the cosine of (anti)parallel vectors just past +-1, where acos has no
  // value. A NaN (from a zero-length vector) fails both tests and stays NaN.
  if (cosine < -1.0f)
    cosine = -1.0f;
  if (cosine > 1.0f)
    cosine = 1.0f;
  return std::acos(cosine);
}

float Source::angle(Source const& other) const {
  return angle(other.x);
}

// --- SourceInfo ------------------------------------------------------------------------------

SourceInfo::SourceInfo() {
  _stamp_now(tv_sec, tv_usec);
}

SourceInfo::~SourceInfo() = default;

std::ostream& SourceInfo::write(std::ostream& os) const {
  return os << "{source_id: " << source_id << ", azimuth: " << azimuth
            << ", elevation: " << elevation << ", tv_sec: " << tv_sec << ", tv_usec: " << tv_usec
            << '}';
}

// --- UtteranceInfo ---------------------------------------------------------------------------

UtteranceInfo::UtteranceInfo() {
  _stamp_now(tv_sec, tv_usec);
}

UtteranceInfo::~UtteranceInfo() = default;

std::ostream& UtteranceInfo::write(std::ostream& os) const {
  return os << "{client_id: " << client_id << ", mic_index: " << mic_index
            << ", source_id: " << source_id << ", sub_id: " << sub_id << ", azimuth: " << azimuth
            << ", elevation: " << elevation << ", tv_sec: " << tv_sec << ", tv_usec: " << tv_usec
            << '}';
}

}  // namespace zelk

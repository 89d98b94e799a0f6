// Audio-domain value records: a localised sound source, a source description and an utterance
// description, each stamped or measured by a host and printable as one line of text.
#pragma once

#include <cstdint>
#include <iosfwd>

#include <zelk/export.h>
#include <zelk/object.h>

namespace zelk {

// A localised sound source: its direction vector, power, identifiers, tracking counters and its
// index into a transfer function on three axes, with the index range of each axis.
//
// A plain value without locks: copies are independent; one object may be read by several threads
// at once but must not be written while anyone reads it.
class ZELK_API Source : public object {
 public:
  // The two ways of comparing sources: by angle (`DEG`) or by transfer-function index
  // (`TFINDEX`). Stored as a 32-bit integer; the library only prints it, and any value other than
  // `DEG` prints as "TFINDEX".
  enum CompareMode : std::int32_t { DEG = 0, TFINDEX = 1 };

  // Every number 0, `compare_mode` `TFINDEX`.
  Source() = default;
  Source(Source const& other) = default;
  Source& operator=(Source const& other) = default;
  ~Source() override;

  // "{id: 0, sub_id: 0, mic_id: 0, x: [0, 0, 0], power: 0, ..., compare_mode: TFINDEX}" (no line
  // end). The three-element fields (`x`, `tfindex`, `tfindex_max`, `tfindex_min`) are fixed parts
  // of the record, so like every other field they follow the stream's formatting.
  std::ostream& write(std::ostream& os) const override;

  // The distance between `tfindex` and the three indices at `index`: per axis the shorter of the
  // direct distance and the distance around the ends of this source's range (the step from one
  // end to the other costs nothing); the result is the largest axis distance.
  int tfindexDistance(int const* index) const;
  // The same with `other.tfindex`; the ranges are always this source's.
  int tfindexDistance(Source const& other) const;

  // The angle in radians between `x` and the three-component vector at `v`. A cosine that
  // rounding pushes out of [-1, 1] is clamped; a zero-length vector gives NaN.
  float angle(float const* v) const;
  // The same with `other.x`.
  float angle(Source const& other) const;

  float x[3] = {0, 0, 0};
  float power = 0;
  int id = 0;
  int sub_id = 0;
  int mic_id = 0;
  float remaining = 0;
  int count = 0;
  int first_found_count = 0;
  int last_found_count = 0;
  int tfindex[3] = {0, 0, 0};
  int tfindex_max[3] = {0, 0, 0};
  int tfindex_min[3] = {0, 0, 0};
  CompareMode compare_mode = TFINDEX;
};

// A compact source description stamped with its time of creation.
//
// A plain value without locks, like `Source`.
class ZELK_API SourceInfo : public object {
 public:
  // `source_id`, `azimuth` and `elevation` 0; stamped with the current system-clock time.
  SourceInfo();
  SourceInfo(SourceInfo const& other) = default;
  SourceInfo& operator=(SourceInfo const& other) = default;
  ~SourceInfo() override;

  // "{source_id: 1, azimuth: 0.5, elevation: 0, tv_sec: 1678179903, tv_usec: 42}" (no line end).
  std::ostream& write(std::ostream& os) const override;

  int source_id = 0;
  float azimuth = 0;
  float elevation = 0;
  // Time of creation, laid out like `timeval`: whole seconds since the epoch and the
  // microseconds within that second.
  std::int64_t tv_sec = 0;
  std::int64_t tv_usec = 0;
};

// An utterance: who spoke (client, microphone, source) from where, stamped with its time of
// creation.
//
// A plain value without locks, like `Source`.
class ZELK_API UtteranceInfo : public object {
 public:
  // Every number 0; stamped with the current system-clock time.
  UtteranceInfo();
  UtteranceInfo(UtteranceInfo const& other) = default;
  UtteranceInfo& operator=(UtteranceInfo const& other) = default;
  ~UtteranceInfo() override;

  // "{client_id: 7, mic_index: 0, source_id: 1, sub_id: 0, azimuth: 0.5, elevation: 0,
  // tv_sec: 1678179903, tv_usec: 42}" (one line, no line end).
  std::ostream& write(std::ostream& os) const override;

  std::int64_t client_id = 0;
  int mic_index = 0;
  int source_id = 0;
  int sub_id = 0;
  float azimuth = 0;
  float elevation = 0;
  // Time of creation, as in `SourceInfo`.
  std::int64_t tv_sec = 0;
  std::int64_t tv_usec = 0;
};

}  // namespace zelk

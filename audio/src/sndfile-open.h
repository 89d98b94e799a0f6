// Opening a file through libsndfile from any thread. Private to the audio library's units.
#pragma once

#include <sndfile.h>

#include <string>

#include <zelk/threads.h>

namespace zelk {
namespace audio {
namespace detail {

// Guards libsndfile's process-wide error state: a failed `sf_open` leaves its reason there, and
// `sf_strerror(nullptr)` reads it. Two nodes that open files at once would otherwise read each
// other's reasons.
inline Mutex& sndfile_open_mutex() {
  static Mutex mutex;
  return mutex;
}

// `sf_open`; on failure null, with libsndfile's reason in `reason`.
inline SNDFILE* open_sndfile(std::string const& path, int mode, SF_INFO& info,
                             std::string& reason) {
  MutexLock lock(sndfile_open_mutex());
  SNDFILE* const file = sf_open(path.c_str(), mode, &info);
  if (file == nullptr)
    reason = sf_strerror(nullptr);
  return file;
}

}  // namespace detail
}  // namespace audio
}  // namespace zelk

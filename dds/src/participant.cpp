// The shared domain participants.
#include "participant.h"

#include <map>
#include <string>

#include <zelk/error.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {
namespace dds {
namespace detail {
namespace {

struct Participants {
  // Guards `by_domain`. Taken alone; Cyclone is called under it only to make a participant.
  Mutex mutex;
  std::map<int, std::weak_ptr<Participant>> by_domain ZELK_GUARDED_BY(mutex);
};

Participants& participants() {
  // Never destroyed: nodes may release their participants from static destructors.
  static Participants* const all = new Participants;
  return *all;
}

}  // namespace

void fail_dds(std::string const& what, dds_return_t rc) {
  throw RuntimeError(what + ": " + dds_strretcode(rc));
}

std::shared_ptr<Participant> Participant::acquire(int domain) {
  Participants& all = participants();
  MutexLock lock(all.mutex);
  std::weak_ptr<Participant>& slot = all.by_domain[domain];
  if (std::shared_ptr<Participant> shared = slot.lock())
    return shared;
  dds_entity_t const handle =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  if (handle < 0)
    fail_dds("cannot join DDS domain " + std::to_string(domain), handle);
  auto shared = std::make_shared<Participant>(domain, handle);
  slot = shared;
  return shared;
}

Participant::~Participant() {
  dds_delete(handle_);
}

}  // namespace detail
}  // namespace dds
}  // namespace zelk

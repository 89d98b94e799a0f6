// `Participant`: the DDS domain participant of one domain, shared by every DDS node of the
// process in that domain. Private to the library.
#pragma once

#include <memory>
#include <string>

#include <dds/dds.h>

namespace zelk {
namespace dds {
namespace detail {

class Participant {
 public:
  // The participant of `domain`, made on first use; it lives while a handle to it does.
  // Thread-safe. Throws RuntimeError when Cyclone cannot make it.
  static std::shared_ptr<Participant> acquire(int domain);

  Participant(int domain, dds_entity_t handle) : domain_(domain), handle_(handle) {}
  Participant(Participant const&) = delete;
  Participant& operator=(Participant const&) = delete;
  // Deletes the participant (and whatever is still left under it).
  ~Participant();

  int domain() const { return domain_; }
  dds_entity_t handle() const { return handle_; }

 private:
  int domain_;
  dds_entity_t handle_;
};

// "<what>: <Cyclone's text of rc>"
[[noreturn]] void fail_dds(std::string const& what, dds_return_t rc);

// Deletes a Cyclone entity (and its children) when it goes; 0 holds none.
class Entity {
 public:
  Entity() = default;
  explicit Entity(dds_entity_t handle) : handle_(handle) {}
  Entity(Entity const&) = delete;
  Entity& operator=(Entity const&) = delete;
  ~Entity() { reset(); }
  // Deletes the entity held, and holds `handle` instead.
  void reset(dds_entity_t handle = 0) {
    if (handle_ > 0)
      dds_delete(handle_);
    handle_ = handle;
  }
  dds_entity_t get() const { return handle_; }

 private:
  dds_entity_t handle_ = 0;
};

}  // namespace detail
}  // namespace dds
}  // namespace zelk

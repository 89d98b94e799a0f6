// `register_kinds`: the DDS node kinds by name.
#pragma once

#include <zelk/dds/export.h>
#include <zelk/registry.h>

namespace zelk {
namespace dds {

// Adds DdsPublish and DdsSubscribe to `registry` (usually `Registry::global()`). Idempotent: a
// kind already registered under one of these names is kept, so calling it again changes nothing.
// Thread-safe.
ZELK_DDS_API void register_kinds(Registry& registry);

}  // namespace dds
}  // namespace zelk

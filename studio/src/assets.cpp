/*
 * Maps a request path to an embedded page file by scanning kAssets up to its null entry.
 */
#include "assets.h"

namespace zelk::studio::detail {

Asset const* find_asset(std::string_view path) {
  if (path == "/")
    path = "/index.html";
  for (Asset const* asset = kAssets; asset->path != nullptr; ++asset) {
    if (path == asset->path)
      return asset;
  }
  return nullptr;
}

}  // namespace zelk::studio::detail

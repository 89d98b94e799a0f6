// The page's files, embedded in the library at build time (studio_assets.cpp is generated from
// the page's build output).
#pragma once

#include <cstddef>
#include <string_view>

namespace zelk::studio::detail {

struct Asset {
  char const* path;  // "/index.html", "/assets/index-1a2b.js"
  char const* type;  // the Content-Type
  unsigned char const* bytes;
  std::size_t size;
};

// Every file of the page; the last entry's path is null.
extern Asset const kAssets[];

// The asset at exactly `path` ("/" is "/index.html"); null for any other path. Nothing else is
// ever served: no file system is looked at.
Asset const* find_asset(std::string_view path);

}  // namespace zelk::studio::detail

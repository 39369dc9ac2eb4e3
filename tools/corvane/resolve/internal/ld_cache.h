// The loader's cache file, read by the resolver; apart for its tests and
// fuzzer.
#pragma once

#ifndef CORVANE_INSIDE_RESOLVE
#error "private to tools/corvane/resolve: include tools/corvane/resolve/resolve.h"
#endif

#include <string>
#include <utility>
#include <vector>

#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {

// Parses a loader cache file's entries (name, path) in file order. False when
// the bytes are not a cache of a known format.
[[nodiscard]] bool parse_ld_cache(byte_view file,
                                  std::vector<std::pair<std::string, std::string>> *out);

}  // namespace corvane

// The data trees' link rewriting, apart for its tests.
#pragma once

#ifndef CORVANE_INSIDE_RESOLVE
#error "private to tools/corvane/resolve: include tools/corvane/resolve/resolve.h"
#endif

#include <string>

namespace corvane {

// The link text leading from directory from_dir to path to (both absolute,
// normalized).
std::string relative_link(const std::string &from_dir, const std::string &to);

}  // namespace corvane

// The path checks of extract_bundle, apart for their tests.
#pragma once

#ifndef CORVANE_INSIDE_INSPECT
#error "private to tools/corvane/inspect: include tools/corvane/inspect/inspect.h"
#endif

#include <string>
#include <vector>

namespace corvane {

// A member path as stored, checked (tar_member_path_safe) and cut into
// components: false when it is absolute, holds a ".." component or has no
// component at all ("." and empty components are dropped).
[[nodiscard]] bool split_member_path(const std::string &path, std::vector<std::string> *out);

// tar_link_target_confined: true when a symbolic link target, taken from a
// link at the member path with link_depth directories above it, stays
// inside the extraction root.
bool link_target_confined(const std::string &target, size_t link_depth);

}  // namespace corvane

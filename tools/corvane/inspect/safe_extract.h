// Unpacks a bundle's archive into a directory for inspection. The archive is
// not trusted: a member whose path is absolute, climbs out with "..", passes
// through a symbolic link or is a device is refused, and so is a link whose
// target could lead outside the directory. Nothing is written outside it.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Extracts every member of bundle's archive below dir (created when
// missing). Returns the number of members through *count. False with err
// naming the member at the first refusal or failure; members already
// extracted stay.
[[nodiscard]] bool extract_bundle(const std::string &bundle, const std::string &dir, size_t *count,
                                  std::string *err);

// A member path as stored, checked and cut into components: false when it
// is empty, absolute or holds a ".." component ("." and empty components
// are dropped).
[[nodiscard]] bool split_member_path(const std::string &path, std::vector<std::string> *out);

// True when a symbolic link target, taken from a link at the member path
// with link_depth directories above it, stays inside the extraction root:
// relative, its ".." components only leading and no more than link_depth.
bool link_target_confined(const std::string &target, size_t link_depth);

}  // namespace corvane

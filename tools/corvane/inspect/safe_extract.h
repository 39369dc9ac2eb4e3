// Unpacks a bundle's archive into a directory for inspection, with the tar
// library's extractor and its rules (those the launcher applies too). The
// archive is not trusted: a member whose path is absolute, climbs out with
// "..", passes through a symbolic link or is a device is refused, and so is
// a link whose target could lead outside the directory. Nothing is written
// outside it.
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

// A member path as stored, checked (tar_member_path_safe) and cut into
// components: false when it is absolute, holds a ".." component or has no
// component at all ("." and empty components are dropped).
[[nodiscard]] bool split_member_path(const std::string &path, std::vector<std::string> *out);

// tar_link_target_confined: true when a symbolic link target, taken from a
// link at the member path with link_depth directories above it, stays
// inside the extraction root.
bool link_target_confined(const std::string &target, size_t link_depth);

}  // namespace corvane

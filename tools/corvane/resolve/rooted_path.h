// Paths of the target system, which lives under a root directory on the host
// ("" for the host itself). Symbolic links are followed inside the root: an
// absolute link target starts again at the root, and ".." stops at it.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Resolves target_path (absolute, in the target's view) into out, the
// resolved path in the target's view; the host file is root + out. False
// with err when a component is missing or links loop; errno then tells
// which (ELOOP for a loop).
[[nodiscard]] bool rooted_realpath(const std::string &root, const std::string &target_path,
                                   std::string *out, std::string *err);

// Removes "." components, doubled slashes and resolves ".." lexically.
std::string lexical_normalize(const std::string &path);

// The non-empty pieces of text between separators, in order.
std::vector<std::string> split_nonempty(const std::string &text, char sep);

std::string path_dirname(const std::string &path);
std::string path_basename(const std::string &path);

}  // namespace corvane

// Where locate_support looks, in order, and how it reads a launcher's mark.
#pragma once

#ifndef CORVANE_INSIDE_RESOLVE
#error "private to tools/corvane/resolve: include tools/corvane/resolve/resolve.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

constexpr const char *LAUNCHER_NAME = "corvane-launcher";

// Directory holding the running corvane executable.
std::string self_dir();

// Candidates in search order for arch ("x86_64", "aarch64"): launcher paths
// and NSS library paths. launcher_override, when not empty, comes first, and
// the NSS library beside it too.
std::vector<std::string> launcher_candidates(const std::string &arch,
                                             const std::string &launcher_override);
// The same for another library of ours, by file name.
std::vector<std::string> support_lib_candidates(const std::string &name, const std::string &arch,
                                                const std::string &launcher_override);
std::vector<std::string> nss_candidates(const std::string &arch,
                                        const std::string &launcher_override);

// The contract version in a launcher's mark text[0, size): true with *out
// set when the text is NUL-terminated within size, starts with
// contract::LAUNCHER_MARK_PREFIX and ends with "contract N".
[[nodiscard]] bool launcher_mark_version(const uint8_t *text, size_t size, unsigned *out);

}  // namespace corvane

// Finds the launcher and the name-service configuration library for an
// architecture, without configuration, from where corvane itself lies:
//   installed:   PREFIX/bin/corvane,
//   PREFIX/lib/corvane/ARCH/{corvane-launcher,libcorvane-nss.so,libcorvane-view.so} build tree:
//   BUILD/bin/corvane, BUILD/bin/corvane-launcher, BUILD/lib/libcorvane-nss.so
//                (host), BUILD/ARCH/bin/corvane-launcher, BUILD/ARCH/lib/libcorvane-nss.so
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "contract/view_record.h"

namespace corvane {

constexpr const char *NSS_LIB_NAME = "libcorvane-nss.so";
constexpr const char *LAUNCHER_NAME = "corvane-launcher";
// The library that shows a program the stored trees (contract/view_record.h).
constexpr const char *VIEW_LIB_NAME = CORVANE_VIEW_LIB;

struct support_files {
  std::string launcher;
  std::string nss_lib;   // empty when none was found
  std::string view_lib;  // the same
};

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

// The first existing candidate of each; false with err listing where it
// looked when no launcher exists.
[[nodiscard]] bool locate_support(const std::string &arch, const std::string &launcher_override,
                                  support_files *out, std::string *err);

// True when the file at path carries the launcher's mark of this
// corvane's contract version; false with err saying why it cannot serve as
// a launcher (no mark, or one line naming both versions). The file is read,
// never run.
[[nodiscard]] bool check_launcher(const std::string &path, std::string *err);

// The contract version in a launcher's mark text[0, size): true with *out
// set when the text is NUL-terminated within size, starts with
// contract::LAUNCHER_MARK_PREFIX and ends with "contract N".
[[nodiscard]] bool launcher_mark_version(const uint8_t *text, size_t size, unsigned *out);

}  // namespace corvane

// Gives a copy of the program the placeholders the launcher rewrites at run
// time, and strips bundled libraries of their own search paths and sets
// their DF_1_NODEFLIB, through patchelf; every result is read back and
// checked.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contract/bundle_contract.h"

namespace corvane {

constexpr size_t PLACEHOLDER_LEN = contract::PLACEHOLDER_LEN;

// Runs a command (no shell); false with err naming it and how it ended.
[[nodiscard]] bool run_command(const std::vector<std::string> &argv, std::string *err);

// Patches file in place: PT_INTERP of 256 'i', DT_RPATH of 256 'r' and no
// DT_RUNPATH, DF_1_NODEFLIB, and the names of first_needed, in that order,
// as its first DT_NEEDED entries. False with err when patchelf fails or the result does not
// hold what was asked.
[[nodiscard]] bool patch_program_file(const std::string &file,
                                      const std::vector<std::string> &first_needed,
                                      std::string *err);

// Replaces DT_NEEDED entries in place, each pair's first by its second.
// False with err when patchelf fails or an entry is not as asked after.
[[nodiscard]] bool replace_needed(const std::string &file,
                                  const std::vector<std::pair<std::string, std::string>> &renames,
                                  std::string *err);

// Makes a copy of a glibc loader blind to the host's library lists: its
// cache file ("/etc/ld.so.cache", which DF_1_NODEFLIB does not stop for
// directories other than the default ones) and "/etc/ld.so.preload". Each
// name, where it stands as a whole string, becomes the empty path, which
// open() refuses everywhere. *sealed counts the names changed (0 for a
// loader that has neither, such as musl's).
[[nodiscard]] bool seal_loader(const std::string &file, int *sealed, std::string *err);

// Sets DF_1_NODEFLIB on a library in place, and first removes its search
// paths when strip is set: what it asks for at run time is then looked up
// through the program's search path only, never in the loader's default
// directories.
[[nodiscard]] bool isolate_library(const std::string &file, bool strip, std::string *err);

}  // namespace corvane

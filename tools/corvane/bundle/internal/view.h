// What a bundle shows its program beyond its libraries: the stored trees
// at their own paths (through libcorvane-view.so), the stored executables
// the launcher patches like the program, and the locales it carries. All
// of it is written down in the record member the library and the launcher
// read (contract/view_record.h).
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "tools/corvane/resolve/resolve.h"

namespace corvane {

struct view_plan {
  std::vector<std::string> trees;   // target paths of the --data trees
  std::string gconv;                // the tree that is the C library's gconv directory, or ""
  std::vector<std::string> execs;   // stored executables, target paths
  std::vector<data_entry> locales;  // members below the locale directory
};

// The target paths of the --data trees, each once, in order; the tree that
// holds glibc's gconv module list (gconv-modules) is noted as such. False
// with err for a path collect_data would refuse too.
[[nodiscard]] bool plan_trees(const std::string &sysroot, const std::vector<std::string> &data,
                              view_plan *out, std::string *err);

// Adds the locales: C.UTF-8 of the system the program comes from (when it
// has one: quietly left out otherwise, said with log), and each of names,
// which must be there, as a directory of /usr/lib/locale (a name such as
// "en_US.UTF-8" is also looked for by its short codeset, "en_US.utf8", as
// glibc does). False with err for a name that cannot be found.
[[nodiscard]] bool plan_locales(const std::string &sysroot, const std::vector<std::string> &names,
                                FILE *log, view_plan *out, std::string *err);

// The record member's text.
std::string view_record_text(const view_plan &plan);

}  // namespace corvane

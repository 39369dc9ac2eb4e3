// DT_NEEDED entries that hold a path ("/opt/x/libx.so", "../libx.so"): the
// loader opens such an entry by that path and never searches, so the
// bundled copy of the object that needs it must name the stored file
// instead, or the bundle would load the host's file (or nothing).
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/corvane/resolve/resolve.h"

namespace corvane {

// The name the bundle stores a resolved library under (its file's name).
std::string stored_name(const resolved_object &o);

// For object o of res: each needed entry holding a path, with the stored
// name of the library it resolved to. Entries resolved to objects stored
// at their own path (data) are left as they are.
std::vector<std::pair<std::string, std::string>> needed_renames(const resolver &res,
                                                                const resolved_object &o);

// Rewrites those entries in copy, the bundled copy of o (named who in
// messages), telling each on log when it is not null. False with err.
[[nodiscard]] bool rename_needed_paths(const resolver &res, const resolved_object &o,
                                       const std::string &copy, const std::string &who, FILE *log,
                                       std::string *err);

}  // namespace corvane

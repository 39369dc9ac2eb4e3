// What one bundle holds and where each piece comes from, worked out before
// anything is patched or written: plan_bundle resolves the program and
// fills the plan (with what a traced run adds), patch_members makes the
// patched copies the members are read from, and the bundle is written from
// the plan alone. Its counts are the archive's, member for member.
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/corvane/bundle/bundle.h"
#include "tools/corvane/bundle/internal/view.h"
#include "tools/corvane/resolve/resolve.h"
#include "tools/corvane/trace/trace.h"

namespace corvane {

// A library as a member: its file under its own name, with a link for each
// other name it is needed by.
struct member_plan {
  std::string name;
  std::string source;  // file to read: origin, or its patched copy once patched
  std::string origin;  // host file it came from, whose time the member takes
  unsigned mode = 0755;
  std::vector<std::string> links;
  size_t object = 0;  // its index in the resolver's objects
};

struct bundle_plan {
  std::string output;  // the bundle's path
  std::string arch;    // "x86_64", "aarch64"
  support_files support;
  std::unique_ptr<resolver> res;
  // The --data paths, --exclude paths and --locale names as given, with
  // what the traced runs added (the options are never written).
  std::vector<std::string> data, exclude, locales;
  bool with_nss = false;
  bool with_view = false;
  view_plan view;
  std::vector<std::string> first_needed;  // the program's first DT_NEEDED names
  std::vector<data_entry> entries;        // the data trees', then the locales' members
  std::vector<member_plan> libraries;     // in resolution order
  std::string view_record;                // the record member's text, or ""
  std::string prog_name;                  // the program's member name
  std::string prog_real;                  // its file
  std::string prog_source;                // what is stored: its patched copy once patched
  int64_t prog_mtime = 0;
  std::string interp_name;    // the loader's name, which INTERP_LINK points at
  std::string cache_program;  // --cache: the program the cache record names; "" without

  // The archive's members by kind: the record, the data's and locales'
  // files, the libraries and the program; their directories; their links,
  // the libraries' and the launcher's two.
  size_t files() const;
  size_t directories() const;
  size_t links() const;
  size_t members() const { return files() + directories() + links(); }
};

// What the traced runs add to a resolved program: add_traced when bundling,
// a result of the test's own in a test. Empty: no traced run.
using trace_step = std::function<bool(resolver *res, trace_added *out, std::string *err)>;

// Checks the inputs and the output, resolves the program and everything it
// needs, runs trace and lists the stored trees, the locales and the
// members. Nothing is written. False with one line in err.
[[nodiscard]] bool plan_bundle(const bundle_options &opt, const trace_step &trace, FILE *log,
                               bundle_plan *out, std::string *err);

}  // namespace corvane

// Tracing, the layer above resolving: `corvane bundle --trace 'ARGS'` runs
// the program on this machine once per --trace (internal/tracer.h), in
// order, and adds to the bundle what the runs show it needs
// (internal/choose.h): data paths as --data adds them, libraries as --add.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/corvane/resolve/resolve.h"

namespace corvane {

struct trace_setup {
  std::string program;                     // as given to bundle
  std::string sysroot;                     // as given; "" for the host
  std::vector<std::string> runs;           // each --trace's ARGS (internal/words.h)
  unsigned timeout_s = 60;                 // per run
  std::vector<std::string> data, exclude;  // --data and --exclude as given
  std::vector<std::string> lib_dirs;       // -L
  bool modules_only = false;               // --trace-modules-only
  bool verbose = false;
};

// The words of text, split as each --trace's ARGS is (internal/words.h):
// for --args, whose words the bundle stores. A failure, in one line, for an
// unterminated quote or a trailing backslash.
result<std::vector<std::string>> split_arguments(const std::string &text);

// Success when this machine can run the program (of target) to trace it; a
// failure, in one line, for a program of another machine.
result<void> can_trace(const elf_info &target, const std::string &program);

// What the traced runs add to a bundle, beside the libraries they add to
// the resolver.
struct trace_added {
  std::vector<std::string> data;     // target paths to store as --data does
  std::vector<std::string> exclude;  // the --exclude paths that still apply
  std::vector<std::string> locales;  // locale names to carry as --locale does
};

// Runs the traced runs after res has resolved the program and what it
// needs, adds the libraries they loaded to res and returns the data paths
// (target paths, for collect_data) and the locales they used. An --exclude
// that left out traced files and lies in no data tree is not in the
// result's exclude (it has done its work); one that does neither stays,
// for collect_data to refuse, or is refused here when there is no data at
// all. Lines for -v, the files read from the host and warnings go to log.
// A failure, in one line, when can_trace refuses, ARGS cannot be split, a
// run cannot be started, or a library cannot be added.
result<trace_added> add_traced(const trace_setup &setup, resolver *res, FILE *log);

}  // namespace corvane

// Bundling, the producer's top layer: `corvane bundle` writes a copy of the
// launcher for the program's architecture with the program, its loader and
// its libraries attached as the .corvane.archive section.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/corvane/io/io.h"

namespace corvane {

enum class archive_codec_choice { xz, zstd };
const char *codec_name(archive_codec_choice c);
// Each codec's default for bundle_options::level.
uint32_t default_level(archive_codec_choice c);

struct bundle_options {
  std::string program;
  std::string output;    // empty: the program's file name in the current directory
  std::string sysroot;   // empty: the host
  std::string launcher;  // empty: found beside corvane
  std::vector<std::string> lib_dirs;
  std::vector<std::string> add;
  std::vector<std::string> data;     // --data trees, stored at their own paths
  std::vector<std::string> exclude;  // parts of them left out
  std::vector<std::string> trace;    // --trace: ARGS of each traced run
  uint32_t trace_timeout = 60;       // seconds each traced run may take
  bool trace_modules_only = false;   // no module directory whole: the modules the runs loaded
  std::vector<std::string> locales;  // --locale names, carried besides C.UTF-8
  std::vector<std::string> args;     // --args: stored, passed before the caller's arguments
  archive_codec_choice codec = archive_codec_choice::xz;
  uint32_t level = 6;    // xz 0 to 6, zstd 1 to 19; see default_level
  uint32_t threads = 0;  // compression threads; 0: as many as the memory budget allows
  bool raw = false;
  bool cache = false;  // run from the per-user cache, keyed by the archive's digest
  bool verbose = false;
  bool progress = false;  // show compression progress on standard error
  // Read from the environment by the command line, never here:
  std::string temp_dir = "/tmp";  // where the scratch directory goes (TMPDIR)
  bool view = true;               // false (CORVANE_VIEW=0, for measuring): no view, no locales
};

struct bundle_summary {
  std::string output;
  std::string arch;
  std::string codec;  // "xz", "zstd" or "raw"
  size_t members = 0;
  size_t files = 0;        // regular files among the members
  size_t directories = 0;  // directories among them
  size_t links = 0;        // symbolic links among them
  uint64_t tar_bytes = 0;
  uint64_t archive_bytes = 0;
  uint64_t bundle_bytes = 0;
  uint32_t threads = 0;
  double seconds = 0;
};

// Writes the bundle and sums it up. Verbose lines go to log. A failure, in
// one line, leaves no output and no scratch file.
result<bundle_summary> make_bundle(const bundle_options &opt, FILE *log);

}  // namespace corvane

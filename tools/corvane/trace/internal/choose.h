// What a traced run's paths (tracer.h) add to a bundle, and what stays the
// host's.
//
// A path under the program's installation counts: /usr, /lib, /lib32,
// /lib64, /libx32, /opt, /bin and /sbin, or with a sysroot a path inside it
// (stored as the path of that system) or one of those whose copy the
// sysroot has. Of those, files the run opened, executed, looked up (stat,
// access) or read as links are added as --data adds a file, at the path the
// program named them by; a directory it listed is added as its whole tree,
// the way --data adds a tree, since the program saw its entries (git copies
// every template, Python lists its package directories), unless that tree
// is larger than the limit or cannot be stored (a link to a directory
// elsewhere): then only what was opened in it is added, and a warning says
// so. A shared object of the program's target in a library directory is
// added as a library (--add), since it was loaded by name: the bundled
// loader looks for names in the bundle directory only. Not added: what the
// bundle already holds (its program, libraries and --data trees, compared
// by file identity and by path), what --exclude leaves out, directories
// that were only opened or looked up, files gone after the run, the host's
// shell run as /bin/sh (it stays the host's), and name-service modules
// (the bundle brings its own).
//
// A shared object of the target loaded from a directory that is no library
// directory (a plugin or module directory: zsh's, sox's) is a module: it is
// added as data, and so is every other module of that directory (the
// shared objects of the target directly in it), since another input loads
// another one; each is resolved as --data objects are. A listed module
// directory is added whole like any listed tree. With modules_only, only
// the modules the run loaded are added, and a listed module directory is
// not added whole. Module directories take the listed trees' limit.
//
// A locale the run used, a directory of /usr/lib/locale, is not data: C.UTF-8
// is carried by every bundle already, and another one is carried the way
// --locale carries it (in locales).
//
// Everything else the run read or executed is listed as the host's (not
// the kernel's /proc and /sys); files it only wrote or looked up there are
// not listed.
#pragma once

#ifndef CORVANE_INSIDE_TRACE
#error "private to tools/corvane/trace: include tools/corvane/trace/trace.h"
#endif

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {

struct trace_scope {
  std::string sysroot;                           // absolute, or "" for the host
  std::vector<std::string> data_roots;           // target paths the --data trees store
  std::vector<std::string> excludes;             // target paths left out with --exclude
  std::vector<std::string> library_dirs;         // target directories searched for library names
  std::set<std::pair<uint64_t, uint64_t>> held;  // device, inode of the bundle's files
  elf_info target;                               // the program's class and machine
  uint64_t tree_limit = uint64_t{64} << 20;      // bytes a listed tree may add
  bool modules_only = false;  // no module directory whole: only the modules loaded
};

struct traced_path {
  std::string path;        // target path
  std::string why;         // "opened", "executed", "listed: its tree", ...
  std::string module_dir;  // set for a module added for its directory, not loaded itself
};

struct trace_choice {
  std::vector<traced_path> data;         // to add as --data, sorted, none inside another
  std::vector<traced_path> libraries;    // to add as --add (target paths)
  std::vector<traced_path> module_dirs;  // directories whose every module is in data
  std::vector<std::string> host;         // read from the host, listed only
  std::vector<std::string> notes;        // why a path of the installation was not added
  std::vector<std::string> warnings;     // listed trees not added whole, and why
  std::set<std::string> excludes_used;   // the excludes that left out a traced path
  std::set<std::string> locales;         // names of /usr/lib/locale to carry as --locale
};

// Sorts the paths (absolute host paths -> trace_use_bits) into out.
void choose_traced(const std::map<std::string, uint8_t> &paths, const trace_scope &scope,
                   trace_choice *out);

}  // namespace corvane

// Resolving, the layer above ELF editing: what a bundle holds besides the
// program. Its loader and the closure of its needed libraries as the
// dynamic loader would find them, the --data trees, the launcher and our
// libraries for an architecture, and paths of a target system below a
// root directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "contract/view_record.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {

// ---- The loader and the needed closure, found the way the dynamic loader
// would, without running anything, so that programs of another
// architecture resolve as well: DT_RPATH of the requesting object and its
// loaders (when the object has no DT_RUNPATH), the -L directories,
// DT_RUNPATH, then the loader's cache and default directories (unless
// DF_1_NODEFLIB). $ORIGIN is expanded; objects of another ELF class or
// machine are skipped as the loader skips them. Every path is looked up
// under the sysroot.

struct resolver_options {
  std::string sysroot;                // "" for the host
  std::vector<std::string> lib_dirs;  // -L, searched like LD_LIBRARY_PATH
};

struct resolved_object {
  std::vector<std::string> names;  // every name it was asked for by (and its soname)
  std::string found_path;          // target path where it was found ($ORIGIN's base)
  std::string real_path;           // target path, links resolved
  elf_info info;
  int loader = -1;  // index of the object that needed it first; -1 for the program
  bool is_program = false;
  bool is_interp = false;
  bool on_host = false;  // real_path is a host path, not under the sysroot
  bool in_data = false;  // stored with the data at its own path, not as a library
};

class resolver {
 public:
  explicit resolver(resolver_options opt);

  // Reads the program (a host path) and resolves its loader and needed
  // closure. A failure names the missing library and the object that needs
  // it, or tells that the program is static.
  result<void> resolve_program(const std::string &program);
  // Adds a library the program opens at run time (a name searched like a
  // needed library of the program, or a path), with its closure.
  result<void> add_library(const std::string &name_or_path);
  // Adds an object that is not taken from the target system (host path),
  // needed by the program, and resolves its closure.
  result<void> add_foreign(const std::string &host_path, const std::string &name);

  // Adds an ELF object of the data trees, stored at target_path (its file
  // is real_path, both in the target's view), and resolves what it needs as
  // an object the program loads. Never taken for a library of the same
  // file: the libraries go to the bundle directory's top.
  result<void> add_data_object(const std::string &target_path, const std::string &real_path,
                               elf_info info);

  const std::vector<resolved_object> &objects() const { return objects_; }
  const resolver_options &options() const { return opt_; }
  // Host path of an object's file.
  std::string host_path(const resolved_object &o) const;
  // Index of the object asked for under name, or -1.
  int find_name(const std::string &name) const;

  // The loader's cache and default directories for this target, in order.
  std::vector<std::string> cache_lookup(const std::string &name) const;
  std::vector<std::string> default_dirs() const;

 private:
  // added: asked for with --add, which messages say instead of the requester.
  result<void> need(int requester, const std::string &name, bool added = false);
  // Why the file at host cannot serve as a library of this program.
  std::string unusable(const std::string &host) const;
  // Whether the file at target_path (or host_override) is taken; a failure
  // only when it cannot be placed.
  result<bool> load(int requester, const std::string &name, const std::string &target_path,
                    const std::string &host_override);
  result<void> resolve_queue();
  std::vector<std::string> expand(const std::string &list, const resolved_object &o) const;
  void read_cache() const;

  resolver_options opt_;
  std::vector<resolved_object> objects_;
  size_t next_ = 0;  // breadth-first queue position in objects_
  // Read on first use.
  mutable bool cache_read_ = false;
  mutable std::vector<std::pair<std::string, std::string>> cache_;  // name, path
  mutable std::vector<std::string> conf_dirs_;  // from ld.so.conf when there is no cache
};

// ---- The data trees stored with a bundle (--data): files and directories
// of the target system, kept at their own absolute paths below the bundle
// directory so that a program finding its data relative to itself finds it
// there.
//
// Symbolic links are kept when the path they name lies inside the stored
// trees (rewritten relative, so they never lead out of the bundle directory).
// A link that leads elsewhere is replaced by the file it names: the program
// reads a file there, and a link out of the bundle would reach the host's
// copy, or nothing. A link to a directory elsewhere is refused (storing a
// whole foreign tree under another name is seldom what was meant: give that
// tree its own --data), and a link to nothing is left out, as it would name
// nothing in the bundle either. With -v each replaced or left-out link is
// reported. A link into a part left out with --exclude leads elsewhere.

struct data_entry {
  char kind = '-';     // 'd' directory, '-' regular file, 'l' symbolic link
  std::string target;  // absolute path in the target's view: where it is stored
  std::string real;    // for files, the target path of the file read (links resolved)
  std::string source;  // for files, the host path to read
  std::string link;    // for links, the (relative) link text
  unsigned mode = 0;
  int64_t mtime = 0;
};

// Walks every path (a host path, or with a sysroot a path of the target
// system, given as such or as a host path inside the sysroot) and lists what
// to store, directories before what they hold, each target once, leaving out
// what lies in excludes (paths named the same way, inside the trees). A
// failure is one line for a path that does not exist, a file or directory
// that cannot be read, a special file, or a link to a directory elsewhere.
// Notes on replaced and left-out links go to log when it is not null.
result<std::vector<data_entry>> collect_data(const std::string &sysroot,
                                             const std::vector<std::string> &paths,
                                             const std::vector<std::string> &excludes, FILE *log);

// The target path a --data path names (the tree the program sees at that
// path); a failure as collect_data words it.
result<std::string> data_target(const std::string &sysroot, const std::string &path);

// ---- The launcher and our libraries for an architecture, found without
// configuration from where corvane itself lies:
//   installed:   PREFIX/bin/corvane,
//                PREFIX/lib/corvane/ARCH/{corvane-launcher,libcorvane-nss.so,libcorvane-view.so}
//   build tree:  BUILD/bin/corvane, BUILD/bin/corvane-launcher, BUILD/lib/libcorvane-nss.so
//                (host), BUILD/ARCH/bin/corvane-launcher, BUILD/ARCH/lib/libcorvane-nss.so

constexpr const char *NSS_LIB_NAME = "libcorvane-nss.so";
// The library that shows a program the stored trees (contract/view_record.h).
constexpr const char *VIEW_LIB_NAME = CORVANE_VIEW_LIB;

struct support_files {
  std::string launcher;
  std::string nss_lib;   // empty when none was found
  std::string view_lib;  // the same
};

// The first existing candidate of each for arch ("x86_64", "aarch64");
// launcher_override, when not empty, comes first, and the libraries beside
// it too. A failure lists where it looked when no launcher exists.
result<support_files> locate_support(const std::string &arch, const std::string &launcher_override);

// Succeeds when the file at path carries the launcher's mark of this
// corvane's contract version; a failure says why it cannot serve as a
// launcher (no mark, or one line naming both versions). The file is read,
// never run.
result<void> check_launcher(const std::string &path);

// ---- Paths of the target system, which lives under a root directory on the
// host ("" for the host itself). Symbolic links are followed inside the
// root: an absolute link target starts again at the root, and ".." stops at
// it.

// Resolves target_path (absolute, in the target's view) into the resolved
// path in the target's view; the host file is root + that path. A failure
// when a component is missing or links loop; errno then tells which (ELOOP
// for a loop).
result<std::string> rooted_realpath(const std::string &root, const std::string &target_path);

// Removes "." components, doubled slashes and resolves ".." lexically.
std::string lexical_normalize(const std::string &path);
// path made absolute against the working directory, then normalized
// lexically (no link is followed).
std::string absolute_path(const std::string &path);

// The non-empty pieces of text between separators, in order.
std::vector<std::string> split_nonempty(const std::string &text, char sep);

std::string path_dirname(const std::string &path);
std::string path_basename(const std::string &path);

}  // namespace corvane

// Finds a program's loader and the closure of its needed libraries the way
// the dynamic loader would, without running anything, so that programs of
// another architecture resolve as well: DT_RPATH of the requesting object
// and its loaders (when the object has no DT_RUNPATH), the -L directories,
// DT_RUNPATH, then the loader's cache and default directories (unless
// DF_1_NODEFLIB). $ORIGIN is expanded; objects of another ELF class or
// machine are skipped as the loader skips them. Every path is looked up
// under the sysroot.
#pragma once

#include <string>
#include <vector>

#include "tools/corvane/elfedit/elf_dynamic.h"

namespace corvane {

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
  // closure. False with err naming the missing library and the object that
  // needs it, or telling that the program is static.
  [[nodiscard]] bool resolve_program(const std::string &program, std::string *err);
  // Adds a library the program opens at run time (a name searched like a
  // needed library of the program, or a path), with its closure.
  [[nodiscard]] bool add_library(const std::string &name_or_path, std::string *err);
  // Adds an object that is not taken from the target system (host path),
  // needed by the program, and resolves its closure.
  [[nodiscard]] bool add_foreign(const std::string &host_path, const std::string &name,
                                 std::string *err);

  // Adds an ELF object of the data trees, stored at target_path (its file
  // is real_path, both in the target's view), and resolves what it needs as
  // an object the program loads. Never taken for a library of the same
  // file: the libraries go to the bundle directory's top.
  [[nodiscard]] bool add_data_object(const std::string &target_path, const std::string &real_path,
                                     elf_info info, std::string *err);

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
  bool need(int requester, const std::string &name, std::string *err, bool added = false);
  // Why the file at host cannot serve as a library of this program.
  std::string unusable(const std::string &host) const;
  bool load(int requester, const std::string &name, const std::string &target_path,
            const std::string &host_override, bool *found, std::string *err);
  bool resolve_queue(std::string *err);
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

// Parses a loader cache file's entries (name, path) in file order. False when
// the bytes are not a cache of a known format.
[[nodiscard]] bool parse_ld_cache(byte_view file,
                                  std::vector<std::pair<std::string, std::string>> *out);

}  // namespace corvane

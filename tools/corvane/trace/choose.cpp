/*
 * Sorts the paths a traced run touched into libraries, data, locales and host files, with notes
 * and warnings for what is left out. Each path goes through chooser::take, which settles most
 * cases at once but only collects plain files, listed directories and loaded modules.
 * chooser::finish has to come after the last take, because whether a file is already covered by a
 * whole tree, or a module directory has siblings to add, is known only once every path has been
 * seen.
 */
#include "tools/corvane/trace/internal/choose.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/resolve.h"
#include "tools/corvane/trace/internal/tracer.h"

namespace corvane {
namespace {

// The separator check keeps "/usr/libx" from counting as inside "/usr/lib". dir must not end in a
// slash, or nothing but dir itself would match.
bool inside(const std::string &path, const std::string &dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

bool installation_path(const std::string &path) {
  for (const char *root : {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/bin", "/sbin"})
    if (inside(path, root) && path != root) return true;
  return false;
}

// The strongest use wins: a file both read and executed is reported as executed.
const char *why_of(uint8_t bits) {
  if (bits & TRACE_EXEC) return "executed";
  if (bits & (TRACE_READ | TRACE_WRITE)) return "opened";
  if (bits & TRACE_LINK) return "read as a link";
  return "looked up";
}

// Switches units at exactly 1 MiB: 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
std::string size_text(uint64_t bytes) {
  char buf[32];
  const bool mib = bytes >= (uint64_t{1} << 20);
  snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(bytes) / (mib ? 1048576.0 : 1024.0),
           mib ? "MiB" : "KiB");
  return buf;
}

class chooser {
 public:
  chooser(const trace_scope &scope, trace_choice *out) : s_(scope), out_(out) {
    for (const std::string &d : s_.library_dirs) {
      // Resolved so that two spellings of one directory compare equal; a directory that does not
      // resolve is dropped.
      if (auto real = rooted_realpath(s_.sysroot, d)) lib_dirs_.insert(*real);
    }
  }

  void take(const std::string &host_path, uint8_t bits);
  void finish();

 private:
  void note(const std::string &path, const std::string &why) {
    out_->notes.push_back(path + ": " + why);
  }
  // The run read it on the host: listed, unless it only wrote or looked up.
  void host_read(const std::string &path, uint8_t bits) {
    if (bits & (TRACE_READ | TRACE_EXEC | TRACE_LIST)) out_->host.push_back(path);
  }
  bool in_library_dir(const std::string &target) const;
  bool shared_object(const std::string &file) const;
  // Compares device and inode, so a file is recognised under any path or hard link.
  bool held(const struct stat &st) const {
    return s_.held.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) != 0;
  }
  void add_module_dirs(const std::function<bool(const std::string &)> &covered);
  bool locale(const std::string &target);
  bool tree_fits(const std::string &tree, std::string *why) const;

  // A reference: the scope must outlive the chooser.
  const trace_scope &s_;
  trace_choice *out_;
  std::set<std::string> lib_dirs_;            // real target paths
  std::map<std::string, std::string> files_;  // target -> why
  std::vector<std::string> trees_;
  std::set<std::string> locales_seen_;
  std::map<std::string, std::set<std::string>> modules_;  // directory -> the modules loaded there
  std::map<std::string, std::string> module_of_;  // a module added for its directory -> that
};

// Resolves the directory and not the file, so a library that is itself a link counts by where its
// name stands, not by where it points.
bool chooser::in_library_dir(const std::string &target) const {
  auto dir = rooted_realpath(s_.sysroot, path_dirname(target));
  return dir && lib_dirs_.count(*dir) != 0;
}

// An object that names an interpreter is refused, since a position-independent program is ET_DYN
// too. The free take needs its namespace here because the member of the same name hides it.
bool chooser::shared_object(const std::string &file) const {
  file_map m;
  elf_info info;
  std::string ignored;
  return m.open(file) && corvane::take(elf_read_info(m.view()), &info, &ignored) &&
         info.same_target(s_.target) && info.type == ET_DYN && info.has_dynamic && !info.interp;
}

// A path inside a locale directory of /usr/lib/locale is that locale's:
// C.UTF-8 the bundle carries already, another one it carries as --locale.
bool chooser::locale(const std::string &target) {
  const std::string root = "/usr/lib/locale/";
  if (target.compare(0, root.size(), root) != 0) return false;
  // With no further slash find returns npos, and substr clamps the huge length to the end of the
  // string.
  const std::string name = target.substr(root.size(), target.find('/', root.size()) - root.size());
  struct stat st;
  // Requiring a regular LC_CTYPE leaves a file lying directly in the locale directory to the
  // ordinary rules.
  if (name.empty() || stat((s_.sysroot + root + name + "/LC_CTYPE").c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  // Later paths of a locale already seen are still claimed, but add no second note.
  if (!locales_seen_.insert(name).second) return true;
  if (name == "C.utf8" || name == "C.UTF-8") {
    note(root + name, "the locale every bundle carries");
  } else {
    out_->locales.insert(name);
  }
  return true;
}

// The order of the tests matters: the path is first turned into the target's view, then exclusions
// and data already stored are dropped, and only then is the file looked at. Each early return
// means the path never reaches files_.
void chooser::take(const std::string &host_path, uint8_t bits) {
  if (inside(host_path, "/proc") || inside(host_path, "/sys")) return;
  std::string target;
  if (!s_.sysroot.empty() && inside(host_path, s_.sysroot)) {
    // With sysroot "/r", "/r/usr/a" becomes "/usr/a"; the sysroot itself leaves an empty string.
    target = host_path.substr(s_.sysroot.size());
    if (target.empty()) return;
  } else if (installation_path(host_path)) {
    struct stat st;
    // lstat lets a final link count as present even when what it points to is missing.
    if (!s_.sysroot.empty() && lstat((s_.sysroot + host_path).c_str(), &st) != 0) {
      note(host_path, "the sysroot has none: the host's");
      host_read(host_path, bits);
      return;
    }
    target = host_path;
  } else {
    host_read(host_path, bits);
    return;
  }
  if (s_.sysroot.empty() && (bits & TRACE_EXEC) &&
      (target == "/bin/sh" || target == "/usr/bin/sh")) {
    note(target, "the shell a program runs stays the host's");
    host_read(target, bits);
    return;
  }
  for (const std::string &x : s_.excludes)
    if (inside(target, x)) {
      note(target, "left out with --exclude");
      out_->excludes_used.insert(x);
      return;
    }
  for (const std::string &d : s_.data_roots)
    if (inside(target, d)) return;  // stored already
  if (locale(target)) return;
  auto rooted = rooted_realpath(s_.sysroot, target);
  const std::string real = rooted ? *rooted : "";
  struct stat st;
  if (!rooted || stat((s_.sysroot + real).c_str(), &st) != 0) {
    note(target, "gone after the run");
    return;
  }
  const std::string file = s_.sysroot + real;
  if (S_ISDIR(st.st_mode)) {
    // Opened or looked up, a directory says nothing of what it holds.
    if (bits & TRACE_LIST) trees_.push_back(target);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    note(target, "not a regular file");
    return;
  }
  if (held(st)) return;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    note(target, "cannot be read");
    return;
  }
  close(fd);
  if (shared_object(file)) {
    if (in_library_dir(target)) {
      if (path_basename(target).rfind("libnss_", 0) == 0) {
        note(target, "a name-service module: the bundle brings its own");
        return;
      }
      // Returning here keeps a library out of files_, so it is not stored as data as well.
      out_->libraries.push_back({target, std::string(why_of(bits)) + ": a library", ""});
      return;
    }
    // Loaded by its path from a directory of its own: a module, whose
    // siblings another input may load.
    if (bits & TRACE_READ) modules_[path_dirname(target)].insert(target);
  }
  // Keeps the first reason when two host paths lead to one target, as "/r/usr/a" and "/usr/a" do
  // with sysroot "/r".
  files_.emplace(target, why_of(bits));
}

// Whether tree can be stored whole within the limit, as --data would store it.
bool chooser::tree_fits(const std::string &tree, std::string *why) const {
  std::vector<std::string> excludes;
  for (const std::string &x : s_.excludes)
    if (inside(x, tree)) excludes.push_back(x);
  std::vector<data_entry> entries;
  if (!corvane::take(collect_data(s_.sysroot, {tree}, excludes, nullptr), &entries, why))
    return false;
  uint64_t bytes = 0;
  for (const data_entry &e : entries) {
    struct stat st;
    // Only entries of kind '-' add to the size; a tree of exactly the limit still fits.
    if (e.kind == '-' && stat(e.source.c_str(), &st) == 0)
      bytes += static_cast<uint64_t>(st.st_size);
  }
  if (bytes > s_.tree_limit) {
    *why = "its files take " + size_text(bytes) + ", more than the " + size_text(s_.tree_limit) +
           " a listed tree may add";
    return false;
  }
  return true;
}

void chooser::finish() {
  // Sorting puts a directory before what lies in it, so nested and repeated trees are found
  // covered. When the outer tree does not fit, the inner ones are still tried on their own.
  std::sort(trees_.begin(), trees_.end());
  std::vector<std::string> whole;
  // Captures whole by reference and so sees each tree as soon as it is accepted.
  auto covered = [&whole](const std::string &p) {
    return std::any_of(whole.begin(), whole.end(),
                       [&p](const std::string &t) { return inside(p, t); });
  };
  for (const std::string &t : trees_) {
    if (covered(t)) continue;
    if (s_.modules_only && modules_.count(t) != 0) {
      note(t, "a module directory, listed: only the modules the run loaded (--trace-modules-only)");
      continue;
    }
    std::string why;
    if (!tree_fits(t, &why)) {
      out_->warnings.push_back(t + " was listed but is not added whole (" + why +
                               "); what was opened in it is; give it with --data if the "
                               "program needs all of it");
      continue;
    }
    whole.push_back(t);
  }
  // Has to run before the merge below, since it adds the siblings to files_.
  if (!s_.modules_only) add_module_dirs(covered);
  std::map<std::string, std::string> all;
  for (const std::string &t : whole) all.emplace(t, "listed: its tree");
  for (const auto &[path, why] : files_)
    if (!covered(path)) all.emplace(path, why);
  for (const auto &[path, why] : all) {
    // The last field names the directory only for modules added on its account; for other entries
    // it stays empty.
    auto m = module_of_.find(path);
    out_->data.push_back({path, why, m != module_of_.end() ? m->second : ""});
  }
}

// Every module of a directory the run loaded one from, as that one: the
// shared objects of the program's target directly in it, within the limit
// of a listed tree.
void chooser::add_module_dirs(const std::function<bool(const std::string &)> &covered) {
  for (const auto &[dir, loaded] : modules_) {
    if (covered(dir)) continue;
    DIR *d = opendir((s_.sysroot + dir).c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    std::vector<std::string> modules;
    uint64_t bytes = 0;
    for (const std::string &n : names) {
      const std::string target = dir + "/" + n;
      struct stat st;
      if (n == "." || n == ".." || stat((s_.sysroot + target).c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode) || held(st))
        continue;
      if (std::any_of(s_.excludes.begin(), s_.excludes.end(),
                      [&](const std::string &x) { return inside(target, x); }) ||
          std::any_of(s_.data_roots.begin(), s_.data_roots.end(),
                      [&](const std::string &r) { return inside(target, r); }))
        continue;
      // A module the run loaded has passed this test in take already; a sibling has to pass it
      // now.
      if (loaded.count(target) == 0 && !shared_object(s_.sysroot + target)) continue;
      modules.push_back(target);
      bytes += static_cast<uint64_t>(st.st_size);
    }
    // The sum includes the loaded modules. Past the limit only the siblings are given up, as take
    // has put the loaded ones in files_.
    if (bytes > s_.tree_limit) {
      out_->warnings.push_back(dir + " is a module directory but its modules are not added (" +
                               size_text(bytes) + ", more than the " + size_text(s_.tree_limit) +
                               " a listed tree may add); the modules the run loaded are");
      continue;
    }
    for (const std::string &m : modules)
      if (files_.emplace(m, "a module of " + dir).second) module_of_[m] = dir;
    out_->module_dirs.push_back({dir, "modules: " + std::to_string(modules.size()), ""});
  }
}

}  // namespace

void choose_traced(const std::map<std::string, uint8_t> &paths, const trace_scope &scope,
                   trace_choice *out) {
  *out = trace_choice{};
  chooser c(scope, out);
  // The map hands over its paths in sorted order, so the same trace gives the same choice order.
  for (const auto &[path, bits] : paths) c.take(path, bits);
  c.finish();
}

}  // namespace corvane

/*
 * Turns the --data and --exclude paths into a flat list of entries to store. Each entry has a
 * target path, where it will be stored, and files also a real path, where they are read below the
 * sysroot; the two differ once a named tree is itself a link. All trees and exclusions are
 * registered before the first walk, because whether a link is kept as a link depends on whether
 * its destination will be stored too. The walk puts a directory before its contents and goes
 * through names in sorted order, and the first error ends it.
 */
#include "tools/corvane/resolve/resolve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/internal/data_tree.h"

namespace corvane {
namespace {

// Compares whole path components: /usr/lib/x is under /usr/lib, /usr/library is not. The root is a
// case of its own, as no second slash follows it.
bool under(const std::string &path, const std::string &dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

// Collects entries into the caller's vector, which must outlive it; roots and excluded are to be
// filled before walk is called.
class walker {
 public:
  walker(std::string sysroot, FILE *log, std::vector<data_entry> *out)
      : sysroot_(std::move(sysroot)), log_(log), out_(out) {}

  // The trees and what is left out of them, as target paths; links are
  // judged against all of them.
  std::vector<std::string> roots;
  std::vector<std::string> excluded;

  // Exclusions win over roots. Only the path text is compared, so a true result does not mean that
  // the path exists.
  bool stored(const std::string &target) const {
    for (const std::string &x : excluded)
      if (under(target, x)) return false;
    for (const std::string &r : roots)
      if (under(target, r)) return true;
    return false;
  }

  // Descends target and real in step: if /opt/app links to /srv/app2, the file stored as
  // /opt/app/x is read from /srv/app2/x. An excluded path is skipped before it is touched, so it
  // cannot cause an error.
  bool walk(const std::string &target, const std::string &real, std::string *err) {
    for (const std::string &x : excluded)
      if (under(target, x)) return true;
    const std::string host = sysroot_ + real;
    struct stat st;
    // lstat, so that a link is seen as a link and reaches add_link.
    if (lstat(host.c_str(), &st) != 0) {
      *err = host + ": " + strerror(errno);
      return false;
    }
    data_entry e;
    e.target = target;
    e.mtime = static_cast<int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      // Owner rwx, so that what it holds can be written and removed.
      e.kind = 'd';
      // For example 0555 becomes 0755; setuid, setgid and sticky bits are dropped.
      e.mode = (st.st_mode & 0777) | 0700;
      if (!add(e, err)) return false;
      std::vector<std::string> names;
      DIR *d = opendir(host.c_str());
      if (d == nullptr) {
        *err = "cannot read the directory " + host + ": " + strerror(errno);
        return false;
      }
      while (dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
          names.emplace_back(de->d_name);
      // Closed before the recursion, so a deep tree does not hold one descriptor per level.
      closedir(d);
      std::sort(names.begin(), names.end());  // the same archive from the same tree
      for (const std::string &n : names)
        if (!walk(target + "/" + n, real + "/" + n, err)) return false;
      return true;
    }
    if (S_ISREG(st.st_mode)) return add_file(e, real, host, st, err);
    if (S_ISLNK(st.st_mode)) return add_link(e, real, host, err);
    *err = host + ": a device, pipe or socket, which cannot be stored as data";
    return false;
  }

 private:
  bool add_file(data_entry e, const std::string &real, const std::string &host,
                const struct stat &st, std::string *err) {
    // Opened only to find out now, rather than when the archive is written, that the file cannot
    // be read.
    result<opened_input> in = open_input(host, input_kind::regular);
    if (!in) {
      *err = "cannot read " + in.message();
      return false;
    }
    close(in->fd);
    e.kind = '-';
    e.real = real;
    e.source = host;
    e.mode = st.st_mode & 0777;
    // Needed for a link stored as a copy: the entry arrives with the link's own time and must take
    // the file's.
    e.mtime = static_cast<int64_t>(st.st_mtime);
    return add(e, err);
  }

  // A link that leads nowhere is left out with a note, one whose destination is stored stays a
  // link, and one to a regular file elsewhere becomes a copy of it. Other destinations are errors.
  bool add_link(data_entry e, const std::string &real, const std::string &host, std::string *err) {
    char buf[4096];
    ssize_t n = readlink(host.c_str(), buf, sizeof buf);
    // readlink does not report a cut text, so a completely filled buffer counts as too long.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
      *err = "cannot read the link " + host + ": " +
             strerror(n < 0    ? errno
                      : n == 0 ? ENOENT
                               : ENAMETOOLONG);
      return false;
    }
    const std::string text(buf, static_cast<size_t>(n));
    const std::string dir = path_dirname(e.target);
    // Worked out from the place where the link will be stored, not where it was read: /data/a/l
    // with the text ../b/x leads to /data/b/x.
    const std::string dest = lexical_normalize(text[0] == '/' ? text : dir + "/" + text);
    auto rr = rooted_realpath(sysroot_, real);
    if (!rr) {
      // Reads the errno left by rooted_realpath, so no other call may come between.
      note(errno == ELOOP ? "  left out %s: it links to %s, a link loop\n"
                          : "  left out %s: it links to %s, which does not exist\n",
           e.target, text);
      return true;
    }
    const std::string resolved = std::move(*rr);
    // Rewritten as a relative link, so an absolute one still finds its destination when the tree
    // is unpacked under another directory.
    if (stored(dest)) {
      e.kind = 'l';
      e.link = relative_link(dir, dest);
      return add(e, err);
    }
    struct stat st;
    const std::string file = sysroot_ + resolved;
    if (stat(file.c_str(), &st) != 0) {
      *err = file + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *err = host + " links to the directory " + text +
             " outside the data; give that directory its own --data";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *err = host + " links to " + text + ", a device, pipe or socket";
      return false;
    }
    // Also reached when the destination is excluded, since stored() is false for it: the content
    // is then kept under the link's name.
    note("  stored %s as a copy of %s: the link leads outside the data\n", e.target, resolved);
    return add_file(e, resolved, file, st, err);
  }

  bool add(const data_entry &e, std::string *err) {
    // The index is the position the entry takes if it is pushed below.
    auto [it, fresh] = seen_.emplace(e.target, out_->size());
    if (!fresh) {
      // Overlapping trees give the same entry twice.
      const data_entry &was = (*out_)[it->second];
      // With --data /srv/app and --data /srv/app/lib, the second walk of lib finds equal entries
      // and drops them. Mode and time are not compared.
      if (was.kind == e.kind && was.source == e.source && was.link == e.link) return true;
      *err = e.target + " would be stored twice, differently";
      return false;
    }
    out_->push_back(e);
    return true;
  }

  // fmt must take exactly two strings; without a log the note is dropped.
  void note(const char *fmt, const std::string &a, const std::string &b) {
    if (log_ != nullptr) fprintf(log_, fmt, a.c_str(), b.c_str());
  }

  // Empty for the real root, and put directly before paths that start with a slash.
  std::string sysroot_;
  FILE *log_;
  std::vector<data_entry> *out_;
  std::map<std::string, size_t> seen_;
};

}  // namespace

std::string relative_link(const std::string &from_dir, const std::string &to) {
  // Drops the common leading components, climbs out of the rest of from_dir, then descends: from
  // /usr/lib/a to /usr/share/x gives ../../share/x. Both paths must be normalized, as a ".." would
  // count as a name. Equal paths give ".".
  std::vector<std::string> f = split_nonempty(from_dir, '/'), t = split_nonempty(to, '/');
  size_t common = 0;
  while (common < f.size() && common < t.size() && f[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < f.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) out += (out.empty() ? "" : "/") + t[i];
  return out.empty() ? "." : out;
}

namespace {

// A --data or --exclude path as a target path; false with err.
bool target_of(const std::string &sysroot, const std::string &option, const std::string &p,
               std::string *target, std::string *err) {
  if (p.empty()) {
    *err = option + " needs a path";
    return false;
  }
  *target = absolute_path(p);
  // With the sysroot /sr, /sr/usr/share becomes /usr/share. An absolute path outside the sysroot
  // is taken as a target path already, while a relative one is refused.
  if (!sysroot.empty()) {
    if (under(*target, sysroot)) {
      *target = target->size() == sysroot.size() ? "/" : target->substr(sysroot.size());
    } else if (p[0] != '/') {
      *err = option + " " + p + ": not inside the sysroot " + sysroot;
      return false;
    }
  }
  // Naming the sysroot itself ends up here too.
  if (*target == "/") {
    *err = option + " " + p + ": the whole root cannot be data; name directories below it";
    return false;
  }
  return true;
}

// collect_data's walk, saying why through err as the walker does.
bool collect_into(const std::string &sysroot_in, const std::vector<std::string> &paths,
                  const std::vector<std::string> &excludes, FILE *log, std::vector<data_entry> *out,
                  std::string *err) {
  std::string sysroot = sysroot_in.empty() ? "" : absolute_path(sysroot_in);
  // A root of "/" means no sysroot; kept, it would double the slash in every joined path.
  if (sysroot == "/") sysroot.clear();
  walker w(sysroot, log, out);
  std::vector<std::pair<std::string, std::string>> tops;  // target, real
  for (const std::string &p : paths) {
    std::string target;
    if (!target_of(sysroot, "--data", p, &target, err)) return false;
    // The top may be a link: its tree is read where it leads, stored where named.
    auto rr = rooted_realpath(sysroot, target);
    if (!rr) {
      struct stat st;
      // Saved first, because the lstat below may overwrite errno.
      const bool loop = errno == ELOOP;
      *err = "--data " + p + ": " +
             (loop                                          ? "a link loop"
              : lstat((sysroot + target).c_str(), &st) != 0 ? strerror(errno)
                                                            : rr.message());
      return false;
    }
    const std::string real = std::move(*rr);
    tops.emplace_back(target, real);
    w.roots.push_back(target);
  }
  // Runs after all roots are known, since stored() checks each exclusion against them.
  for (const std::string &p : excludes) {
    std::string target;
    if (!target_of(sysroot, "--exclude", p, &target, err)) return false;
    struct stat st;
    // lstat lets a dangling link be excluded by name; a path that does not exist is an error.
    if (lstat((sysroot + target).c_str(), &st) != 0) {
      *err = "--exclude " + p + ": " + strerror(errno);
      return false;
    }
    if (!w.stored(target)) {
      *err = "--exclude " + p + ": not inside a --data tree";
      return false;
    }
    w.excluded.push_back(target);
  }
  for (const auto &[target, real] : tops)
    if (!w.walk(target, real, err)) return false;
  return true;
}

}  // namespace

// Gives the path under which collect_data stores the same argument, as both go through target_of
// with the sysroot prepared alike.
result<std::string> data_target(const std::string &sysroot_in, const std::string &path) {
  std::string sysroot = sysroot_in.empty() ? "" : absolute_path(sysroot_in);
  if (sysroot == "/") sysroot.clear();
  std::string target, err;
  if (!target_of(sysroot, "--data", path, &target, &err)) return failure{err};
  return target;
}

result<std::vector<data_entry>> collect_data(const std::string &sysroot,
                                             const std::vector<std::string> &paths,
                                             const std::vector<std::string> &excludes, FILE *log) {
  std::vector<data_entry> out;
  std::string err;
  // On failure the entries gathered so far are discarded, so a caller never gets a partial list.
  if (!collect_into(sysroot, paths, excludes, log, &out, &err)) return failure{err};
  return out;
}

}  // namespace corvane

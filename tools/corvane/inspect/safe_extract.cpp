#include "tools/corvane/inspect/safe_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/fd.h"
#include "tools/corvane/inspect/archive_reader.h"
#include "tools/corvane/resolve/rooted_path.h"

namespace corvane {
namespace {

// Opens (creating when asked) each directory of parts[0, n) below root
// without following symbolic links. Returns the last one's descriptor or -1.
int open_parent(int root, const std::vector<std::string> &parts, size_t n) {
  int cur = dup(root);
  for (size_t i = 0; i < n && cur >= 0; ++i) {
    int next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (mkdirat(cur, parts[i].c_str(), 0755) == 0 || errno == EEXIST)
        next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int saved = errno;
    close(cur);
    errno = saved;
    cur = next;
  }
  return cur;
}

// Removes what a member replaces: a file or a link, never a directory.
bool clear_entry(int dir, const std::string &name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlinkat(dir, name.c_str(), 0) == 0;
}

std::string sys_error(const std::string &what) {
  return what + ": " + strerror(errno);
}

bool extract_member(archive_reader &r, const archive_member &m, int root, std::string *err) {
  std::vector<std::string> parts;
  if (!split_member_path(m.name, &parts)) {
    *err = "refusing member \"" + m.name + "\": path leads outside the directory";
    return false;
  }
  if (m.kind == 'c' || m.kind == 'b') {
    *err = "refusing member \"" + m.name + "\": device nodes are not extracted";
    return false;
  }
  if (m.kind == 'l' && !link_target_confined(m.link, parts.size() - 1)) {
    *err = "refusing link \"" + m.name + "\" -> \"" + m.link +
           "\": target leads outside the directory";
    return false;
  }
  std::vector<std::string> target;
  if (m.kind == 'h' && !split_member_path(m.link, &target)) {
    *err =
        "refusing hard link \"" + m.name + "\" -> \"" + m.link + "\": target outside the directory";
    return false;
  }
  unique_fd parent(open_parent(root, parts, parts.size() - 1));
  if (parent.get() < 0) {
    *err = sys_error(m.name + ": cannot open its directory (a link or file in the way?)");
    return false;
  }
  const std::string &leaf = parts.back();
  // Set-id bits from an untrusted archive are not kept.
  mode_t mode = m.mode & 0777;
  switch (m.kind) {
    case 'd': {
      if (mkdirat(parent.get(), leaf.c_str(), mode | 0700) != 0 && errno != EEXIST) {
        *err = sys_error(m.name);
        return false;
      }
      unique_fd d(openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (d.get() < 0 || fchmod(d.get(), mode | 0700) != 0) {
        *err = sys_error(m.name);
        return false;
      }
      return true;
    }
    case 'l':
      if (!clear_entry(parent.get(), leaf) ||
          symlinkat(m.link.c_str(), parent.get(), leaf.c_str()) != 0) {
        *err = sys_error(m.name);
        return false;
      }
      return true;
    case 'h': {
      unique_fd from(open_parent(root, target, target.size() - 1));
      if (from.get() < 0 || !clear_entry(parent.get(), leaf) ||
          linkat(from.get(), target.back().c_str(), parent.get(), leaf.c_str(), 0) != 0) {
        *err = sys_error(m.name + " -> " + m.link);
        return false;
      }
      return true;
    }
    case 'p':
      if (!clear_entry(parent.get(), leaf) || mkfifoat(parent.get(), leaf.c_str(), mode) != 0) {
        *err = sys_error(m.name);
        return false;
      }
      return true;
    default:
      break;
  }
  if (!clear_entry(parent.get(), leaf)) {
    *err = sys_error(m.name);
    return false;
  }
  unique_fd f(openat(parent.get(), leaf.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) {
    *err = sys_error(m.name);
    return false;
  }
  static uint8_t buf[1 << 16];
  uint64_t left = m.size;
  while (left > 0) {
    size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    if (!r.read_data(buf, n, err)) {
      *err = m.name + ": " + *err;
      return false;
    }
    if (!write_all(f.get(), buf, n)) {
      *err = sys_error(m.name);
      return false;
    }
    left -= n;
  }
  if (fchmod(f.get(), mode) != 0) {
    *err = sys_error(m.name);
    return false;
  }
  return true;
}

}  // namespace

bool split_member_path(const std::string &path, std::vector<std::string> *out) {
  out->clear();
  if (path.empty() || path[0] == '/') return false;
  for (std::string &part : split_nonempty(path, '/')) {
    if (part == ".") continue;
    if (part == "..") return false;
    out->push_back(std::move(part));
  }
  return !out->empty();
}

bool link_target_confined(const std::string &target, size_t link_depth) {
  if (target.empty() || target[0] == '/') return false;
  // Leading ".." climb real directories (parents are never links); after the
  // first other component a ".." could climb out of a linked directory.
  size_t ups = 0;
  bool descended = false;
  for (const std::string &part : split_nonempty(target, '/')) {
    if (part == ".") continue;
    if (part == "..") {
      if (descended || ++ups > link_depth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

bool extract_bundle(const std::string &bundle, const std::string &dir, size_t *count,
                    std::string *err) {
  archive_reader r;
  if (!r.open(bundle, err)) return false;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = sys_error(dir);
    return false;
  }
  unique_fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    *err = sys_error(dir);
    return false;
  }
  *count = 0;
  for (;;) {
    archive_member m;
    int n = r.next(&m, err);
    if (n == 0) return true;
    if (n < 0) return false;
    if (!extract_member(r, m, root.get(), err)) return false;
    ++*count;
  }
}

}  // namespace corvane

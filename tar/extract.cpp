// Recreating archive members on disk below a directory descriptor, one
// extractor per member kind. Every path is walked from that descriptor one
// component at a time and nothing is followed: a name rebuilt into a path
// string could be redirected by a link an earlier member made.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "posix/fd.h"
#include "tar/internal.h"

using namespace tar_internal;

// The open directories of the latest member's way: fd[i] is its directory
// i + 1 levels below base, named name(i). Deeper directories are walked
// each time.
struct tar_dir_chain {
  static constexpr size_t kDepth = 32;
  int base;
  size_t depth;
  int fd[kDepth];
  size_t name_at[kDepth + 1];  // offsets in names; name_at[depth] is the end
  char names[kPathMax];

  const char *name(size_t i) const { return names + name_at[i]; }
  // Closes the directories from depth keep down.
  void cut(size_t keep) {
    while (depth > keep) close(fd[--depth]);
  }
  // Keeps fd as directory i, named name, when i is the next depth and there
  // is room: true when the chain owns fd now.
  bool push(size_t i, const char *name, int dir) {
    const size_t len = strlen(name) + 1;
    if (i != depth || depth == kDepth || len > sizeof names - name_at[depth]) return false;
    memcpy(names + name_at[depth], name, len);
    fd[depth] = dir;
    name_at[depth + 1] = name_at[depth] + len;
    depth++;
    return true;
  }
};

void tar_internal::free_dir_chain(tar_dir_chain *c) {
  if (c == nullptr) return;
  c->cut(0);
  free(c);
}

namespace {

constexpr tar_extract_options kDefaults{};

// A directory descriptor of the walk: the caller's or the chain's (borrowed)
// until a directory the chain does not keep is opened, then owned.
class dir_ref {
 public:
  explicit dir_ref(int fd) : borrowed_(fd) {}
  int get() const { return owned_.valid() ? owned_.get() : borrowed_; }
  void borrow(int fd) {
    owned_.reset();
    borrowed_ = fd;
  }
  void take(int fd) { owned_.reset(fd); }

 private:
  int borrowed_;
  unique_fd owned_;
};

// A member path checked and split: the directories on its way and its last
// component, in buf. A path with no component ("", ".", "./") names the
// directory itself (leaf ".").
struct member_path {
  char buf[kPathMax];
  const char *parts[kPathMax / 2 + 1];
  size_t n_parts = 0;  // the directories on the way
  const char *leaf = ".";
};

tar_status split_path(const char *path, member_path *out) {
  if (!tar_member_path_safe(path)) return TAR_OUTSIDE;
  const size_t len = strlen(path);
  if (len >= sizeof out->buf) return TAR_TOO_LONG;
  memcpy(out->buf, path, len + 1);
  const char *last = nullptr;
  out->n_parts = 0;
  for (char *p = out->buf; *p != '\0';) {
    char *end = strchrnul(p, '/');
    const bool more = *end != '\0';
    *end = '\0';
    if (*p != '\0' && strcmp(p, ".") != 0) {
      if (last != nullptr) out->parts[out->n_parts++] = last;
      last = p;
    }
    p = more ? end + 1 : end;
  }
  out->leaf = last != nullptr ? last : ".";
  return TAR_OK;
}

// Why entering name below dir failed: a link there (or anything that is no
// directory but a link) is TAR_OUTSIDE, the rest keeps errno.
tar_status entry_failure(int dir, const char *name) {
  const int saved = errno;
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return TAR_OUTSIDE;
  errno = saved;
  return TAR_SYSTEM;
}

// Opens, creating when missing (0777 less the umask), the directories of
// p's way from index first on, below *out's directory; *out ends on the one
// that holds p's leaf. With a chain, each directory it can keep at its depth
// (below keep) goes into it.
tar_status walk_parent(const member_path &p, size_t first, size_t keep, dir_ref *out,
                       tar_dir_chain *chain) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (size_t i = first; i < p.n_parts; i++) {
    const char *name = p.parts[i];
    int next = openat(out->get(), name, kFlags);
    if (next < 0 && errno == ENOENT) {
      if (mkdirat(out->get(), name, 0777) != 0 && errno != EEXIST) return TAR_SYSTEM;
      next = openat(out->get(), name, kFlags);
    }
    if (next < 0) return entry_failure(out->get(), name);
    if (chain != nullptr && i < keep && chain->push(i, name, next))
      out->borrow(next);
    else
      out->take(next);
  }
  return TAR_OK;
}

// The walk to p's leaf for a member: the directories the previous member's
// path shares with p are taken from the handle's chain, the rest are walked.
// A member never removes or renames a directory (a file, link or node over
// one fails, a directory member over one only sets its mode), so each kept
// descriptor is still the directory at its name. The chain ends up as p's
// own way, never with p itself: a directory member whose mode takes rights
// away is reopened, and so checked, by the members below it.
tar_status open_parent(tar_handle *t, const member_path &p, int dir_fd, size_t keep, dir_ref *out) {
  if (t->dirs == nullptr) t->dirs = static_cast<tar_dir_chain *>(calloc(1, sizeof(tar_dir_chain)));
  tar_dir_chain *chain = t->dirs;
  if (chain == nullptr) return walk_parent(p, 0, 0, out, nullptr);
  if (chain->depth > 0 && chain->base != dir_fd) chain->cut(0);
  chain->base = dir_fd;
  chain->cut(keep);
  size_t shared = 0;
  while (shared < chain->depth && shared < p.n_parts &&
         strcmp(chain->name(shared), p.parts[shared]) == 0)
    shared++;
  chain->cut(shared);
  if (shared > 0) out->borrow(chain->fd[shared - 1]);
  return walk_parent(p, shared, keep, out, chain);
}

// Removes a link at leaf; anything else there stays.
tar_status clear_link(int dir, const char *leaf) {
  struct stat st;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? TAR_OK : TAR_SYSTEM;
  if (S_ISLNK(st.st_mode) && unlinkat(dir, leaf, 0) != 0) return TAR_SYSTEM;
  return TAR_OK;
}

tar_status from_rc(int rc) {
  return rc == 0 ? TAR_OK : TAR_SYSTEM;
}

mode_t permissions(const tar_handle *t, const tar_extract_options &o) {
  const uint32_t m = th_get_mode(t) & 07777;
  return static_cast<mode_t>(o.drop_special_bits ? m & 0777 : m);
}

// A consume sink: all of p to the file *fd.
int write_piece(void *arg, const char *p, size_t n) {
  return write_all(*static_cast<const int *>(arg), p, n) ? 0 : -1;
}

int drop_piece(void *, const char *, size_t) {
  return 0;
}

// The next len bytes of the stream into fd, in whatever order the source
// gives them, each piece at its place in the file.
tar_status write_data_within(tar_handle *t, size_t len, int fd) {
  const uint64_t start = t->ops->tell(t->context);
  const uint64_t end = start + len;
  while (len > 0) {
    const void *p = nullptr;
    uint64_t at = 0;
    const ssize_t n = t->ops->borrow_within(t->context, end, &p, &at);
    if (n < 0) return TAR_SYSTEM;
    if (n == 0) return TAR_TRUNCATED;
    if (at < start || at > end || static_cast<uint64_t>(n) > end - at ||
        static_cast<size_t>(n) > len) {
      errno = EIO;
      return TAR_SYSTEM;
    }
    if (!write_all(fd, p, static_cast<size_t>(n), static_cast<off_t>(at - start)))
      return TAR_SYSTEM;
    len -= static_cast<size_t>(n);
  }
  return TAR_OK;
}

tar_status extract_dir(int dir, const char *leaf, mode_t mode) {
  if (mkdirat(dir, leaf, mode) == 0) return TAR_OK;
  if (errno != EEXIST) return TAR_SYSTEM;
  // Whatever is there stays, with exactly the member's permission bits;
  // a link's target is not ours to change.
  struct stat st;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return TAR_SYSTEM;
  if (S_ISLNK(st.st_mode)) return TAR_OUTSIDE;
  return from_rc(fchmodat(dir, leaf, mode, 0));
}

// The member's modification time, when its field holds octal digits (a
// base-256 or empty field leaves the file's own time). Read as 32 bits
// unsigned, which reaches 2106.
bool stored_mtime(const tar_handle *t, struct timespec *out) {
  const char *f = t->header.mtime;
  size_t i = 0;
  while (i < sizeof t->header.mtime && f[i] == ' ') i++;
  if (i == sizeof t->header.mtime || f[i] < '0' || f[i] > '7') return false;
  out->tv_sec = static_cast<time_t>(static_cast<uint32_t>(header_number(t->header, f)));
  out->tv_nsec = 0;
  return true;
}

// The member's file at leaf, opened for writing with exactly mode: a new
// file made with mode when the creation umask leaves it whole, else made or
// truncated and then given mode.
tar_status open_regfile(int dir, const char *leaf, mode_t mode, const tar_extract_options &o,
                        unique_fd *out) {
  // O_NONBLOCK: a FIFO left at the leaf by an earlier member fails with
  // ENXIO instead of blocking for a reader forever; regular files ignore it.
  // Readable too for a done hook, which may look at what was written.
  const int kFlags = (o.regular.done != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC |
                     O_NONBLOCK | O_NOFOLLOW;
  const bool exact = o.creation_umask >= 0 && (mode & ~0777u) == 0 &&
                     (mode & static_cast<mode_t>(o.creation_umask)) == 0;
  for (bool cleared = false;; cleared = true) {
    if (exact) {
      out->reset(openat(dir, leaf, kFlags | O_EXCL, mode));
      if (out->valid()) return TAR_OK;
      if (errno != EEXIST) return TAR_SYSTEM;
    }
    out->reset(openat(dir, leaf, kFlags | O_TRUNC, 0666));
    if (out->valid()) return from_rc(fchmod(out->get(), mode));
    // O_NOFOLLOW met a link at the leaf: it goes before a file is made
    // there, as writing through it could reach anywhere.
    if (errno != ELOOP || cleared) return TAR_SYSTEM;
    if (tar_status s = clear_link(dir, leaf); s != TAR_OK) return s;
  }
}

tar_status extract_regfile(tar_handle *t, int dir, const char *leaf, mode_t mode,
                           const tar_extract_options &o) {
  const auto len = static_cast<size_t>(th_get_size(t));
  unique_fd file;
  int fd =
      o.regular.open != nullptr ? o.regular.open(o.regular.ctx, th_get_pathname(t), mode, len) : -1;
  if (fd < -1) return TAR_SYSTEM;
  const bool own = fd >= 0;
  if (!own) {
    if (tar_status s = open_regfile(dir, leaf, mode, o, &file); s != TAR_OK) return s;
    fd = file.get();
  }
  const size_t padding = (kBlockSize - len % kBlockSize) % kBlockSize;
  // The data goes to the file piece by piece as it arrives; the padding
  // after it leaves the stream at the next header.
  const bool within = t->ops->tell != nullptr && t->ops->borrow_within != nullptr;
  tar_status s = within ? write_data_within(t, len, fd) : consume(t, len, write_piece, &fd);
  if (s == TAR_OK) s = consume(t, padding, drop_piece, nullptr);
  // The stored time, as tar restores it: caches that compare their source's
  // time (Python's bytecode) stay valid. Best effort: a file system that
  // keeps no times loses nothing else.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (s == TAR_OK && stored_mtime(t, &times[1])) (void)futimens(fd, times);
  if (s == TAR_OK && o.regular.done != nullptr &&
      o.regular.done(o.regular.ctx, dir, leaf, fd, own) != 0)
    s = TAR_SYSTEM;
  return s;
}

tar_status extract_hardlink(tar_handle *t, int dir_fd, int dir, const char *leaf) {
  char stored[101];
  // The target names an earlier member by its path inside the archive, so
  // it is found below dir_fd by the same rules, never through a link.
  member_path target;
  if (tar_status s = split_path(link_target(t, stored), &target); s != TAR_OK) return s;
  dir_ref from(dir_fd);
  if (tar_status s = walk_parent(target, 0, 0, &from, nullptr); s != TAR_OK) return s;
  return from_rc(linkat(from.get(), target.leaf, dir, leaf, 0));
}

tar_status extract_symlink(tar_handle *t, int dir, const char *leaf) {
  char stored[101];
  const char *target = link_target(t, stored);
  if (symlinkat(target, dir, leaf) == 0) return TAR_OK;
  // Whatever is there but a directory is replaced.
  if (errno != EEXIST || (unlinkat(dir, leaf, 0) == -1 && errno != ENOENT)) return TAR_SYSTEM;
  return from_rc(symlinkat(target, dir, leaf));
}

tar_status extract_node(tar_handle *t, int dir, const char *leaf, mode_t mode, uint32_t type) {
  const auto major = static_cast<unsigned>(header_number(t->header, t->header.devmajor));
  const auto minor = static_cast<unsigned>(header_number(t->header, t->header.devminor));
  const dev_t dev = type == kTypeFifo ? 0 : makedev(major, minor);
  return from_rc(mknodat(dir, leaf, static_cast<mode_t>(mode | type), dev));
}

// The checks a member passes before anything is made for it.
tar_status refusal(tar_handle *t, member_kind kind, const member_path &p,
                   const tar_extract_options &o) {
  switch (kind) {
    case member_kind::unknown:
      return TAR_UNKNOWN_KIND;
    case member_kind::regular:
      // Bit 31 set: 2 GiB or more, which this format cannot carry.
      return th_get_size(t) < 0 ? TAR_BAD_SIZE : make_piece(t);
    case member_kind::chardev:
    case member_kind::blockdev:
    case member_kind::fifo:
      return o.refuse_special ? TAR_SPECIAL : TAR_OK;
    case member_kind::symlink: {
      char stored[101];
      return o.confine_links && !tar_link_target_confined(link_target(t, stored), p.n_parts)
                 ? TAR_LINK_OUTSIDE
                 : TAR_OK;
    }
    case member_kind::hardlink: {
      char stored[101];
      member_path target;
      return split_path(link_target(t, stored), &target);
    }
    case member_kind::dir:
      return TAR_OK;
  }
  return TAR_OK;
}

}  // namespace

tar_status tar_extract_file(tar_handle *t, int dir_fd, const tar_extract_options *options) {
  const tar_extract_options &o = options != nullptr ? *options : kDefaults;
  member_path p;
  if (tar_status s = split_path(th_get_pathname(t), &p); s != TAR_OK) return s;
  const member_kind kind = kind_of(t->header);
  if (tar_status s = refusal(t, kind, p, o); s != TAR_OK) return s;
  dir_ref parent(dir_fd);
  if (tar_status s = open_parent(t, p, dir_fd, o.kept_dirs, &parent); s != TAR_OK) return s;
  const int dir = parent.get();
  const mode_t mode = permissions(t, o);
  switch (kind) {
    case member_kind::dir:
      return extract_dir(dir, p.leaf, o.owner_rwx_dirs ? mode | S_IRWXU : mode);
    case member_kind::hardlink:
      return extract_hardlink(t, dir_fd, dir, p.leaf);
    case member_kind::symlink:
      return extract_symlink(t, dir, p.leaf);
    case member_kind::chardev:
      return extract_node(t, dir, p.leaf, mode, kTypeChar);
    case member_kind::blockdev:
      return extract_node(t, dir, p.leaf, mode, kTypeBlock);
    case member_kind::fifo:
      return extract_node(t, dir, p.leaf, mode, kTypeFifo);
    case member_kind::regular:
      return extract_regfile(t, dir, p.leaf, mode, o);
    case member_kind::unknown:
      break;
  }
  return TAR_UNKNOWN_KIND;
}

void tar_release_dirs(tar_handle *t) {
  if (t->dirs != nullptr) t->dirs->cut(0);
}

tar_status tar_extract_all(tar_handle *t, int dir_fd, const tar_extract_options *options) {
  for (;;) {
    if (tar_status s = th_read(t); s != TAR_OK) return s == TAR_END ? TAR_OK : s;
    if (tar_status s = tar_extract_file(t, dir_fd, options); s != TAR_OK) return s;
  }
}

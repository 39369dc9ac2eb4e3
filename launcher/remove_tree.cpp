// Removing a tree the program has had its way with. Links are removed as
// links, never followed; directories the program locked are given back to
// their owner first; nothing on another file system is entered (the
// program may have mounted anything below its directory, a bind mount of
// its caller's home included), so a mount point stays with what is below it
// and is named in the report; and the walk needs two descriptors whatever
// the depth, taking more only while they are to be had.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "launcher/internal.h"
#include "posix/linux_calls.h"

namespace {

// What the walk needs to know of an entry.
struct identity {
  mode_t mode;
  dev_t dev;
  ino_t ino;
  bool mount_root;  // the root of a mount (a bind mount of the same file system too)
};

// The kernel tells a mount's root apart since Linux 5.8; before that, and
// where an emulator drops the attribute, only a change of device shows a
// mount point, as for rm --one-file-system.
bool identify(int dir_fd, const char *name, int flags, identity *out) {
  struct statx sx;
  if (linux_statx(dir_fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_MODE | STATX_INO, &sx) != 0)
    return false;
  out->mode = sx.stx_mode;
  out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->ino = sx.stx_ino;
  out->mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return true;
}

// One directory on the walk's path down from its root.
struct frame {
  int fd;            // -1 while closed to spare descriptors
  dev_t dev;         // what the directory was when opened, to know it again
  ino_t ino;         // when it is reopened
  const char *name;  // in the parent's names; null for the root
  char *names;       // the entries, read once: each a d_type byte, then its name ended by '\0'
  size_t names_len;
  size_t next;  // offset in names of the next entry to visit
};

struct walk {
  const char *root_path;
  dev_t dev;  // the root's file system
  const char *const *skip;
  size_t n_skip;
  frame *stack;
  size_t depth, cap;
  int first_error;
  removal_failure *why;  // may be null
  bool mount_seen;
  bool lost;  // a directory on the path was moved: the walk stops
};

void note(walk *w, int err) {
  if (w->first_error == 0) w->first_error = err;
}

// path of the entry name in the top directory, for the report.
void note_mount_point(walk *w, const char *name) {
  note(w, EBUSY);
  if (w->mount_seen) return;
  w->mount_seen = true;
  if (w->why == nullptr) return;
  char *out = w->why->text;
  const size_t size = sizeof w->why->text;
  size_t len = static_cast<size_t>(snprintf(out, size, "%s", w->root_path));
  for (size_t i = 1; i < w->depth && len < size; i++)
    len += static_cast<size_t>(snprintf(out + len, size - len, "/%s", w->stack[i].name));
  if (len < size && name != nullptr)
    len += static_cast<size_t>(snprintf(out + len, size - len, "/%s", name));
  if (len < size) snprintf(out + len, size - len, " is a mount point");
}

// Closes the outermost open frame below index limit, to free a descriptor;
// false when there is none (the root's path and the names below lead back).
bool spare_descriptor(walk *w, size_t limit) {
  for (size_t i = 0; i < limit; i++) {
    if (w->stack[i].fd >= 0) {
      close(w->stack[i].fd);
      w->stack[i].fd = -1;
      return true;
    }
  }
  return false;
}

// openat for a directory, never through a link, sparing frames below limit
// while descriptors run out.
int open_dir(walk *w, int dir_fd, const char *name, size_t limit) {
  for (;;) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !spare_descriptor(w, limit)) return fd;
  }
}

// Makes frame i's descriptor valid again, down from the nearest open frame
// above it (or the root's path), checking that every directory on the way
// is still the one that was there: one moved meanwhile ends the walk.
bool reopen(walk *w, size_t i) {
  size_t from = i;
  while (from > 0 && w->stack[from - 1].fd < 0) from--;
  // from: the first closed frame of the chain; from - 1 is open unless from is 0.
  int cur = from > 0 ? w->stack[from - 1].fd : AT_FDCWD;
  bool owned = false;
  for (size_t k = from; k <= i; k++) {
    const char *name = k == 0 ? w->root_path : w->stack[k].name;
    const int fd = open_dir(w, cur, name, from > 0 ? from - 1 : 0);
    const int err = errno;
    if (owned) close(cur);
    identity id;
    if (fd < 0 || !identify(fd, "", AT_EMPTY_PATH, &id) || id.dev != w->stack[k].dev ||
        id.ino != w->stack[k].ino) {
      note(w, fd < 0 ? err : ENOENT);
      if (fd >= 0) close(fd);
      w->lost = true;
      return false;
    }
    if (k == i) {
      w->stack[i].fd = fd;
    } else {
      cur = fd;
      owned = true;
    }
  }
  return true;
}

// The names in the directory fd, "." and ".." left out; false when it
// cannot be read.
bool read_names(int fd, frame *f) {
  size_t cap = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const ssize_t n = linux_getdents64(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t pos = 0; pos < n;) {
      const auto *e = reinterpret_cast<const linux_dirent64 *>(buf + pos);
      pos += e->d_reclen;
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const size_t len = strlen(e->d_name) + 2;
      if (f->names_len + len > cap) {
        const size_t grown = cap * 2 + len + 1024;
        char *more = static_cast<char *>(realloc(f->names, grown));
        if (more == nullptr) {
          errno = ENOMEM;
          return false;
        }
        f->names = more;
        cap = grown;
      }
      f->names[f->names_len] = static_cast<char>(e->d_type);
      memcpy(f->names + f->names_len + 1, e->d_name, len - 1);
      f->names_len += len;
    }
  }
}

// Adds an open directory to the walk; false (fd closed) when it cannot be
// read or no memory is left.
bool push(walk *w, int fd, const identity &id, const char *name) {
  if (w->depth == w->cap) {
    const size_t grown = w->cap * 2 + 16;
    auto *more = static_cast<frame *>(realloc(w->stack, grown * sizeof(frame)));
    if (more == nullptr) {
      note(w, ENOMEM);
      close(fd);
      return false;
    }
    w->stack = more;
    w->cap = grown;
  }
  frame *f = &w->stack[w->depth];
  *f = frame{fd, id.dev, id.ino, name, nullptr, 0, 0};
  if (!read_names(fd, f)) {
    note(w, errno);
    // Still removed if it is empty after all (the program may have taken
    // the read right away from a directory the walk just opened).
  }
  w->depth++;
  return true;
}

bool skipped(const walk *w, const char *name) {
  if (w->depth != 1) return false;
  for (size_t i = 0; i < w->n_skip; i++)
    if (strcmp(name, w->skip[i]) == 0) return true;
  return false;
}

// Visits the entry name of the top directory, of d_type type: removes a
// file or link, or opens a directory of the same file system and pushes it.
void visit(walk *w, const char *name, unsigned char type) {
  frame *top = &w->stack[w->depth - 1];
  // What the directory lists as no directory is unlinked without a look
  // first: an unlink never enters anything, and a file that is a mount
  // point refuses it (EBUSY). Any failure takes the way below, which finds
  // what is there now and reports it.
  if (type != DT_DIR && type != DT_UNKNOWN && unlinkat(top->fd, name, 0) == 0) return;
  identity id;
  if (!identify(top->fd, name, 0, &id)) return note(w, errno);
  if (id.mount_root) return note_mount_point(w, name);
  if (!S_ISDIR(id.mode)) {
    if (unlinkat(top->fd, name, 0) != 0) note(w, errno);
    return;
  }
  if (id.dev != w->dev) return note_mount_point(w, name);
  // The program may have taken its own rights away (mode 0); the owner may
  // give them back. identify just saw a directory, not a link, and the
  // open below refuses a link should one have taken its place since.
  if ((id.mode & S_IRWXU) != S_IRWXU) (void)fchmodat(top->fd, name, S_IRWXU, 0);
  const int fd = open_dir(w, top->fd, name, w->depth - 1);
  if (fd < 0) {
    note(w, errno);
    if (unlinkat(top->fd, name, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) note(w, errno);
    return;
  }
  // What was opened is what counts: a mount made since is not entered.
  identity opened;
  if (!identify(fd, "", AT_EMPTY_PATH, &opened)) {
    note(w, errno);
    close(fd);
    return;
  }
  if (opened.mount_root || opened.dev != w->dev) {
    close(fd);
    return note_mount_point(w, name);
  }
  (void)push(w, fd, opened, name);
}

// Ends the top directory: closes it and removes it from its parent (the
// root only when asked to).
void pop(walk *w, bool remove_root) {
  frame *f = &w->stack[w->depth - 1];
  if (f->fd >= 0) close(f->fd);
  free(f->names);
  w->depth--;
  if (w->depth == 0) {
    if (remove_root && rmdir(w->root_path) != 0) note(w, errno);
    return;
  }
  frame *parent = &w->stack[w->depth - 1];
  if (parent->fd < 0 && !reopen(w, w->depth - 1)) return;
  if (unlinkat(parent->fd, f->name, AT_REMOVEDIR) != 0) note(w, errno);
}

int finish(walk *w) {
  // Frames left by a walk that could not go on.
  while (w->depth > 0) {
    frame *f = &w->stack[--w->depth];
    if (f->fd >= 0) close(f->fd);
    free(f->names);
  }
  free(w->stack);
  if (w->why != nullptr) {
    w->why->error = w->first_error;
    w->why->mount_point = w->mount_seen;
    if (!w->mount_seen)
      snprintf(w->why->text, sizeof w->why->text, "%s",
               w->first_error != 0 ? strerror(w->first_error) : "");
  }
  errno = w->first_error;
  return w->first_error == 0 ? 0 : -1;
}

int remove_walk(const char *dir_path, const char *const *skip, size_t n_skip, bool remove_root,
                removal_failure *why) {
  walk w = {dir_path, 0, skip, n_skip, nullptr, 0, 0, 0, why, false, false};
  identity id;
  if (!identify(AT_FDCWD, dir_path, 0, &id)) {
    note(&w, errno);
    return finish(&w);
  }
  if (!S_ISDIR(id.mode)) {
    if (remove_root && unlink(dir_path) != 0) note(&w, errno);
    return finish(&w);
  }
  if ((id.mode & S_IRWXU) != S_IRWXU) (void)chmod(dir_path, S_IRWXU);
  const int fd = open_dir(&w, AT_FDCWD, dir_path, 0);
  identity parent;
  if (fd < 0 || !identify(fd, "", AT_EMPTY_PATH, &id) || !identify(fd, "..", 0, &parent)) {
    note(&w, errno);
    if (fd >= 0) close(fd);
    return finish(&w);
  }
  // The program may have mounted something over its directory itself.
  if (id.mount_root || id.dev != parent.dev) {
    close(fd);
    note_mount_point(&w, nullptr);
    return finish(&w);
  }
  w.dev = id.dev;
  if (!push(&w, fd, id, nullptr)) return finish(&w);
  while (w.depth > 0 && !w.lost) {
    frame *top = &w.stack[w.depth - 1];
    if (top->next >= top->names_len) {
      pop(&w, remove_root);
      continue;
    }
    if (top->fd < 0 && !reopen(&w, w.depth - 1)) break;
    const auto type = static_cast<unsigned char>(top->names[top->next]);
    const char *name = top->names + top->next + 1;
    top->next += strlen(name) + 2;
    if (!skipped(&w, name)) visit(&w, name, type);
  }
  return finish(&w);
}

}  // namespace

int remove_tree(const char *dir_path, removal_failure *why) {
  return remove_walk(dir_path, nullptr, 0, true, why);
}

int remove_tree_except(const char *dir_path, const char *const *skip, size_t n_skip,
                       removal_failure *why) {
  return remove_walk(dir_path, skip, n_skip, false, why);
}

bool is_mount_point(const char *dir_path) {
  const int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  identity id, parent;
  const bool mounted = identify(fd, "", AT_EMPTY_PATH, &id) && identify(fd, "..", 0, &parent) &&
                       (id.mount_root || id.dev != parent.dev);
  close(fd);
  return mounted;
}

void removal_merge(removal_failure *into, const removal_failure &from) {
  if (from.error == 0 || into->mount_point || (into->error != 0 && !from.mount_point)) return;
  *into = from;
}

/* Walks of a tree: fts and nftw/ftw done here on the interposed calls
 * (the C library's own walks use its internal opendir, stat and chdir,
 * which no interposition reaches, so they would list and change the
 * host's copy), glob given the interposed directory functions, and
 * scandirat mapped. Every path reported is the tree's own, as the program
 * named it. This walk never changes the working directory: fts_accpath is
 * the whole path. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "preload/view/view_internal.h"

struct walk {
  FTS fts; /* the part programs see, first */
  FTSENT *roots;
  FTSENT *root_parent;
  int started;
  int child_names_only; /* fts.fts_child came from fts_children(FTS_NAMEONLY) */
};

/* One allocation: the entry with its name, then its stat, then its path. */
static FTSENT *make_entry(const char *dir, size_t dir_len, const char *name, size_t name_len) {
  size_t head = offsetof(FTSENT, fts_name) + name_len + 1;
  size_t st_at = (head + _Alignof(struct stat) - 1) & ~(_Alignof(struct stat) - 1);
  size_t path_at = st_at + sizeof(struct stat);
  size_t sep = dir != NULL && dir_len > 0 && dir[dir_len - 1] != '/';
  size_t path_len = (dir != NULL ? dir_len + sep : 0) + name_len;
  if (path_len >= VIEW_PATH_MAX) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  char *block = calloc(1, path_at + path_len + 1);
  if (block == NULL) return NULL;
  FTSENT *p = (FTSENT *)block;
  memcpy(p->fts_name, name, name_len);
  p->fts_namelen = (unsigned short)name_len;
  p->fts_statp = (struct stat *)(block + st_at);
  char *path = block + path_at;
  size_t at = 0;
  if (dir != NULL) {
    memcpy(path, dir, dir_len);
    at = dir_len;
    if (sep) path[at++] = '/';
  }
  memcpy(path + at, name, name_len);
  path[path_len] = '\0';
  p->fts_path = p->fts_accpath = path;
  p->fts_pathlen = (unsigned short)path_len;
  return p;
}

static int is_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* What the entry is, from stat (following links when follow) or from the
 * directory's type alone where FTS_NOSTAT allows. */
static unsigned short look(const FTS *sp, FTSENT *p, int follow, unsigned char type) {
  struct stat *st = p->fts_statp;
  int opts = sp->fts_options;
  follow = follow || (opts & FTS_LOGICAL) != 0;
  if ((opts & (FTS_NOSTAT | FTS_PHYSICAL)) == (FTS_NOSTAT | FTS_PHYSICAL) && !follow &&
      type != DT_UNKNOWN && type != DT_DIR)
    return FTS_NSOK;
  p->fts_errno = 0;
  if (follow ? stat(p->fts_accpath, st) != 0 : lstat(p->fts_accpath, st) != 0) {
    int e = errno;
    if (follow && e == ENOENT && lstat(p->fts_accpath, st) == 0) return FTS_SLNONE;
    memset(st, 0, sizeof *st);
    p->fts_errno = e;
    return FTS_NS;
  }
  if (S_ISDIR(st->st_mode)) {
    /* Set for directories alone, as the C library's walk does. */
    p->fts_dev = st->st_dev;
    p->fts_ino = st->st_ino;
    p->fts_nlink = st->st_nlink;
    if (p->fts_level > FTS_ROOTLEVEL && is_dot(p->fts_name)) return FTS_DOT;
    for (FTSENT *t = p->fts_parent; t != NULL && t->fts_level >= FTS_ROOTLEVEL; t = t->fts_parent)
      if (t->fts_ino == p->fts_ino && t->fts_dev == p->fts_dev) {
        p->fts_cycle = t;
        return FTS_DC;
      }
    return FTS_D;
  }
  if (S_ISLNK(st->st_mode)) return FTS_SL;
  return S_ISREG(st->st_mode) ? FTS_F : FTS_DEFAULT;
}

static void free_list(FTSENT *p) {
  while (p != NULL) {
    FTSENT *next = p->fts_link;
    free(p);
    p = next;
  }
}

/* Sorts a list with the program's comparison; the new head. */
static FTSENT *sort_list(FTS *sp, FTSENT *head, size_t n) {
  if (sp->fts_compar == NULL || n < 2) return head;
  FTSENT **a = malloc(n * sizeof *a);
  if (a == NULL) return head;
  size_t i = 0;
  for (FTSENT *p = head; p != NULL; p = p->fts_link) a[i++] = p;
  qsort(a, n, sizeof *a, sp->fts_compar);
  for (i = 0; i + 1 < n; i++) a[i]->fts_link = a[i + 1];
  a[n - 1]->fts_link = NULL;
  head = a[0];
  free(a);
  return head;
}

/* The entries of directory p, in a list (null when none or on failure,
 * errno then set). When reading (for fts_read), a directory that cannot
 * be read becomes FTS_DNR and an empty one FTS_DP. */
static FTSENT *read_dir(FTS *sp, FTSENT *p, int names_only, int reading) {
  DIR *d = opendir(p->fts_accpath);
  if (d == NULL) {
    if (reading) {
      p->fts_info = FTS_DNR;
      p->fts_errno = errno;
    }
    return NULL;
  }
  FTSENT *head = NULL, **tail = &head;
  size_t n = 0;
  struct dirent *e;
  errno = 0;
  while ((e = readdir(d)) != NULL) {
    if (is_dot(e->d_name) && (sp->fts_options & FTS_SEEDOT) == 0) continue;
    FTSENT *c = make_entry(p->fts_path, p->fts_pathlen, e->d_name, strlen(e->d_name));
    if (c == NULL) {
      int err = errno;
      closedir(d);
      free_list(head);
      p->fts_info = FTS_ERR;
      p->fts_errno = err;
      errno = err;
      return NULL;
    }
    c->fts_level = (short)(p->fts_level + 1);
    c->fts_parent = p;
    c->fts_info = names_only ? FTS_NSOK : look(sp, c, 0, e->d_type);
    *tail = c;
    tail = &c->fts_link;
    n++;
  }
  closedir(d);
  if (n == 0) {
    if (reading) p->fts_info = FTS_DP;
    errno = 0;
    return NULL;
  }
  return sort_list(sp, head, n);
}

EXPORT FTS *fts_open(char *const *argv, int options,
                     int (*compar)(const FTSENT **, const FTSENT **)) {
  view_ready();
  if ((options & ~FTS_OPTIONMASK) != 0 || argv == NULL) {
    errno = EINVAL;
    return NULL;
  }
  if ((options & FTS_LOGICAL) != 0) options |= FTS_NOCHDIR;
  struct walk *w = calloc(1, sizeof *w);
  if (w == NULL) return NULL;
  FTS *sp = &w->fts;
  sp->fts_options = options;
  sp->fts_compar = (int (*)(const void *, const void *))compar;
  sp->fts_rfd = -1;
  w->root_parent = make_entry(NULL, 0, "", 0);
  if (w->root_parent == NULL) goto fail;
  w->root_parent->fts_level = FTS_ROOTPARENTLEVEL;
  w->root_parent->fts_info = FTS_INIT;
  FTSENT **tail = &w->roots;
  size_t n = 0;
  for (char *const *a = argv; *a != NULL; a++) {
    size_t len = strlen(*a);
    if (len == 0) {
      errno = ENOENT;
      goto fail;
    }
    FTSENT *p = make_entry(NULL, 0, *a, len);
    if (p == NULL) goto fail;
    p->fts_level = FTS_ROOTLEVEL;
    p->fts_parent = w->root_parent;
    p->fts_info = look(sp, p, (options & FTS_COMFOLLOW) != 0, DT_UNKNOWN);
    if (p->fts_info == FTS_DOT) p->fts_info = FTS_D;
    *tail = p;
    tail = &p->fts_link;
    n++;
  }
  w->roots = sort_list(sp, w->roots, n);
  sp->fts_cur = w->roots;
  return sp;
fail:;
  int e = errno;
  free_list(w->roots);
  free(w->root_parent);
  free(w);
  errno = e;
  return NULL;
}

static FTSENT *arrive(FTS *sp, FTSENT *p) {
  if (p->fts_instr == FTS_FOLLOW) {
    p->fts_info = look(sp, p, 1, DT_UNKNOWN);
    p->fts_instr = FTS_NOINSTR;
  }
  if (p->fts_level == FTS_ROOTLEVEL) {
    sp->fts_dev = p->fts_dev;
    /* A root, once reached, is named by its last component, as the C
     * library's walk names it (its path stays as given). */
    char *slash = strrchr(p->fts_name, '/');
    if (slash != NULL && (slash != p->fts_name || slash[1] != '\0')) {
      size_t len = strlen(++slash);
      memmove(p->fts_name, slash, len + 1);
      p->fts_namelen = (unsigned short)len;
    }
  }
  sp->fts_cur = p;
  return p;
}

EXPORT FTSENT *fts_read(FTS *sp) {
  struct walk *w = (struct walk *)sp;
  FTSENT *p = sp->fts_cur;
  if (p == NULL) return NULL;
  if (!w->started) {
    w->started = 1;
    while (p != NULL && p->fts_instr == FTS_SKIP) p = p->fts_link;
    if (p == NULL) {
      sp->fts_cur = NULL;
      errno = 0;
      return NULL;
    }
    return arrive(sp, p);
  }
  int instr = p->fts_instr;
  p->fts_instr = FTS_NOINSTR;
  if (instr == FTS_AGAIN) {
    p->fts_info = look(sp, p, 0, DT_UNKNOWN);
    return p;
  }
  /* A link followed is returned again as what it leads to. */
  if (instr == FTS_FOLLOW && (p->fts_info == FTS_SL || p->fts_info == FTS_SLNONE)) {
    p->fts_info = look(sp, p, 1, DT_UNKNOWN);
    return p;
  }
  if (p->fts_info == FTS_D) {
    if (instr == FTS_SKIP || ((sp->fts_options & FTS_XDEV) != 0 && p->fts_dev != sp->fts_dev)) {
      free_list(sp->fts_child);
      sp->fts_child = NULL;
      p->fts_info = FTS_DP;
      return p;
    }
    FTSENT *kids = sp->fts_child;
    sp->fts_child = NULL;
    if (kids != NULL && w->child_names_only) {
      free_list(kids);
      kids = NULL;
    }
    if (kids == NULL) kids = read_dir(sp, p, 0, 1);
    if (kids == NULL) return p; /* FTS_DP, FTS_DNR or FTS_ERR */
    for (p = kids; p != NULL && p->fts_instr == FTS_SKIP; p = p->fts_link) {
    }
    if (p != NULL) return arrive(sp, p);
    free_list(kids);
    p = sp->fts_cur;
    p->fts_info = FTS_DP;
    return p;
  }
  /* On to the next sibling, or back up to the parent, freeing what is
   * left behind. */
  for (;;) {
    FTSENT *next = p->fts_link, *up = p->fts_parent;
    free(p);
    while (next != NULL && next->fts_instr == FTS_SKIP) {
      FTSENT *skip = next;
      next = next->fts_link;
      free(skip);
    }
    if (next != NULL) return arrive(sp, next);
    p = up;
    if (p->fts_level == FTS_ROOTPARENTLEVEL) {
      free(p);
      w->root_parent = NULL;
      sp->fts_cur = NULL;
      errno = 0;
      return NULL;
    }
    p->fts_info = FTS_DP;
    sp->fts_cur = p;
    return p;
  }
}

EXPORT FTSENT *fts_children(FTS *sp, int instr) {
  struct walk *w = (struct walk *)sp;
  if (instr != 0 && instr != FTS_NAMEONLY) {
    errno = EINVAL;
    return NULL;
  }
  errno = 0;
  if (!w->started) return w->roots;
  FTSENT *p = sp->fts_cur;
  if (p == NULL || p->fts_info != FTS_D) return NULL;
  free_list(sp->fts_child);
  w->child_names_only = instr == FTS_NAMEONLY;
  sp->fts_child = read_dir(sp, p, w->child_names_only, 0);
  return sp->fts_child;
}

EXPORT int fts_set(FTS *sp, FTSENT *p, int instr) {
  (void)sp;
  if (instr != 0 && instr != FTS_AGAIN && instr != FTS_FOLLOW && instr != FTS_NOINSTR &&
      instr != FTS_SKIP) {
    errno = EINVAL;
    return 1;
  }
  p->fts_instr = (unsigned short)instr;
  return 0;
}

EXPORT int fts_close(FTS *sp) {
  struct walk *w = (struct walk *)sp;
  if (sp == NULL) return 0;
  free_list(sp->fts_child);
  if (!w->started) {
    free_list(w->roots);
  } else {
    for (FTSENT *p = sp->fts_cur; p != NULL && p->fts_level >= FTS_ROOTLEVEL;) {
      FTSENT *gone = p;
      p = p->fts_link != NULL ? p->fts_link : p->fts_parent;
      free(gone);
    }
  }
  free(w->root_parent);
  free(w);
  return 0;
}
/* The same functions for the 64-bit names: one layout on 64-bit systems. */
ALIAS(fts64_open, fts_open);
ALIAS(fts64_read, fts_read);
ALIAS(fts64_children, fts_children);
ALIAS(fts64_set, fts_set);
ALIAS(fts64_close, fts_close);

/* nftw and ftw over the walk above. */
typedef int (*nftw_fn)(const char *, const struct stat *, int, struct FTW *);
typedef int (*ftw_fn)(const char *, const struct stat *, int);

static int enter_parent(const FTSENT *p, size_t base) {
  char dir[VIEW_PATH_MAX];
  if (base == 0) return 0;
  size_t n = base > 1 ? base - 1 : 1;
  memcpy(dir, p->fts_path, n);
  dir[n] = '\0';
  return chdir(dir);
}

static int walk_tree(const char *path, nftw_fn fn, ftw_fn fn3, int flags) {
  int opts = FTS_NOCHDIR | ((flags & FTW_PHYS) != 0 ? FTS_PHYSICAL : FTS_LOGICAL | FTS_COMFOLLOW) |
             ((flags & FTW_MOUNT) != 0 ? FTS_XDEV : 0);
  char *const roots[] = {(char *)path, NULL};
  if (path == NULL) {
    errno = EFAULT;
    return -1;
  }
  FTS *sp = fts_open(roots, opts, NULL);
  if (sp == NULL) return -1;
  int back = -1;
  if ((flags & FTW_CHDIR) != 0) back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int result = 0, first = 1;
  /* Following links, each directory is walked once, however many links
   * lead to it (fts_number marks one passed over). */
  struct seen_dir {
    dev_t dev;
    ino_t ino;
  } *seen = NULL;
  size_t n_seen = 0, cap_seen = 0;
  FTSENT *p;
  while ((p = fts_read(sp)) != NULL) {
    int type;
    switch (p->fts_info) {
      case FTS_D:
        if ((flags & FTW_PHYS) == 0) {
          size_t i = 0;
          while (i < n_seen && (seen[i].dev != p->fts_dev || seen[i].ino != p->fts_ino)) i++;
          if (i < n_seen) {
            p->fts_number = 1;
            fts_set(sp, p, FTS_SKIP);
            continue;
          }
          if (n_seen == cap_seen) {
            size_t more = cap_seen ? cap_seen * 2 : 16;
            struct seen_dir *grown = realloc(seen, more * sizeof *grown);
            if (grown == NULL) {
              result = -1;
              goto done;
            }
            seen = grown;
            cap_seen = more;
          }
          seen[n_seen].dev = p->fts_dev;
          seen[n_seen++].ino = p->fts_ino;
        }
        if ((flags & FTW_DEPTH) != 0) continue;
        type = FTW_D;
        break;
      case FTS_DP:
        if ((flags & FTW_DEPTH) == 0 || p->fts_number == 1) continue;
        type = FTW_DP;
        break;
      case FTS_DNR:
        type = FTW_DNR;
        break;
      case FTS_NS:
        if (first) {
          /* A root that is not there fails the walk. */
          errno = p->fts_errno;
          result = -1;
          goto done;
        }
        type = FTW_NS;
        break;
      case FTS_SL:
        type = FTW_SL;
        break;
      case FTS_SLNONE:
        type = FTW_SLN;
        break;
      case FTS_DC:
      case FTS_DOT:
        continue;
      default:
        type = FTW_F;
        break;
    }
    first = 0;
    struct FTW where;
    where.level = p->fts_level;
    where.base = p->fts_pathlen - p->fts_namelen;
    if (p->fts_level == FTS_ROOTLEVEL) {
      const char *slash = strrchr(p->fts_path, '/');
      where.base = slash != NULL && slash[1] != '\0' ? (int)(slash + 1 - p->fts_path) : 0;
    }
    if ((flags & FTW_CHDIR) != 0 && enter_parent(p, (size_t)where.base) != 0 && type != FTW_NS) {
      result = -1;
      goto done;
    }
    int r = fn != NULL ? fn(p->fts_path, p->fts_statp, type, &where)
                       : fn3(p->fts_path, p->fts_statp, type);
    if ((flags & FTW_ACTIONRETVAL) != 0) {
      if (r == FTW_STOP) {
        result = r;
        break;
      }
      if ((r == FTW_SKIP_SUBTREE || r == FTW_SKIP_SIBLINGS) && type == FTW_D)
        fts_set(sp, p, FTS_SKIP);
      if (r == FTW_SKIP_SIBLINGS)
        for (FTSENT *q = p->fts_link; q != NULL; q = q->fts_link) fts_set(sp, q, FTS_SKIP);
    } else if (r != 0) {
      result = r;
      break;
    }
  }
  if (p == NULL && errno != 0) result = -1;
done:;
  int e = errno;
  free(seen);
  fts_close(sp);
  if (back >= 0) {
    fchdir(back);
    close(back);
  }
  errno = e;
  return result;
}

EXPORT int nftw(const char *path, nftw_fn fn, int fds, int flags) {
  (void)fds;
  return walk_tree(path, fn, NULL, flags);
}
ALIAS(nftw64, nftw);
EXPORT int ftw(const char *path, ftw_fn fn, int fds) {
  (void)fds;
  return walk_tree(path, NULL, fn, 0);
}
ALIAS(ftw64, ftw);

/* glob reads directories through the functions it is given when asked to:
 * given the interposed ones, it lists the bundle's copy and names what it
 * finds by the pattern's own paths. */
static void *glob_opendir(const char *path) {
  return opendir(path);
}
static void glob_closedir(void *d) {
  closedir(d);
}
static void *glob_readdir(void *d) {
  return readdir(d);
}
static int glob_stat(const char *path, void *st) {
  return stat(path, st);
}
static int glob_lstat(const char *path, void *st) {
  return lstat(path, st);
}

EXPORT int glob(const char *pattern, int flags, int (*errfunc)(const char *, int), glob_t *g) {
  __typeof__(&glob) real = REAL(glob);
  if (real == NULL) return GLOB_NOSPACE;
  if (!view_ready() || (flags & GLOB_ALTDIRFUNC) != 0) return real(pattern, flags, errfunc, g);
  g->gl_opendir = (__typeof__(g->gl_opendir))glob_opendir;
  g->gl_closedir = (__typeof__(g->gl_closedir))glob_closedir;
  g->gl_readdir = (__typeof__(g->gl_readdir))glob_readdir;
  g->gl_stat = (__typeof__(g->gl_stat))glob_stat;
  g->gl_lstat = (__typeof__(g->gl_lstat))glob_lstat;
  int r = real(pattern, flags | GLOB_ALTDIRFUNC, errfunc, g);
  g->gl_flags &= ~GLOB_ALTDIRFUNC;
  return r;
}
ALIAS(glob64, glob);

EXPORT int scandirat(int dirfd, const char *path, struct dirent ***out,
                     int (*keep)(const struct dirent *),
                     int (*order)(const struct dirent **, const struct dirent **)) {
  MAP_AT(m, dirfd, path, -1);
  CALL_REAL(-1, scandirat, dirfd, m, out, keep, order);
}
ALIAS(scandirat64, scandirat);

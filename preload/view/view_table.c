/* The redirection table: parsing the bundle's record of its stored trees and
 * mapping paths onto the bundle's copies. Every call on the hot path is a
 * few byte comparisons and no allocation. */
#include "preload/view/view_table.h"

#include "contract/view_record.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Byte order in which '/' comes before every other byte but NUL: a tree's
 * own subpaths then sort right after it, before any sibling that merely
 * shares its name as a prefix ("/a/b/..." before "/a/b-c"). */
static inline unsigned rank(unsigned char c) {
  return c == '/' ? 1u : c == 0 ? 0u : c + 1u;
}

static int view_compare(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned x = rank((unsigned char)*a), y = rank((unsigned char)*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

static int compare_trees(const void *a, const void *b) {
  return view_compare(((const struct view_tree *)a)->path, ((const struct view_tree *)b)->path);
}

static int within(const char *p, const char *tree, size_t len) {
  return strncmp(p, tree, len) == 0 && (p[len] == '/' || p[len] == '\0');
}

size_t view_normalize(const char *in, char *out) {
  /* Components are copied one by one; out never runs ahead of in, so the
   * two may be the same buffer. */
  size_t o = 0;
  const char *s = in;
  while (*s != '\0') {
    while (*s == '/') s++;
    if (*s == '\0') break;
    const char *e = s;
    while (*e != '\0' && *e != '/') e++;
    size_t n = (size_t)(e - s);
    if (n == 1 && s[0] == '.') {
      /* nothing */
    } else if (n == 2 && s[0] == '.' && s[1] == '.') {
      while (o > 0 && out[o - 1] != '/') o--;
      if (o > 0) o--;
    } else {
      if (o + 1 + n + 1 > VIEW_PATH_MAX) return (size_t)-1;
      out[o++] = '/';
      memmove(out + o, s, n);
      o += n;
    }
    s = e;
  }
  if (o == 0) out[o++] = '/';
  out[o] = '\0';
  return o;
}

/* A path that lexical normalization would change, or may: false positives
 * ("/.hidden") only cost a normalization. */
static int needs_normal(const char *p) {
  return strstr(p, "/.") != NULL || strstr(p, "//") != NULL ||
         (p[0] != '\0' && p[strlen(p) - 1] == '/');
}

static int is_inside(const struct view_table *t, const char *p) {
  size_t lo = 0, hi = t->n_trees; /* the greatest tree <= p is below hi */
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (view_compare(t->trees[mid].path, p) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return 0;
  const struct view_tree *c = &t->trees[lo - 1];
  return within(p, c->path, c->len);
}

enum view_place view_classify(const struct view_table *t, const char *p) {
  if (p[0] != '/') return VIEW_HOST;
  if (p[1] != '\0' && (t->first[(unsigned char)p[1] >> 3] & (1u << (p[1] & 7))) == 0)
    return VIEW_HOST;
  if (is_inside(t, p)) return VIEW_INSIDE;
  size_t n = strlen(p);
  if (n == 1) return t->n_trees > 0 ? VIEW_ABOVE : VIEW_HOST;
  for (size_t i = 0; i < t->n_trees; i++)
    if (t->trees[i].len > n && strncmp(t->trees[i].path, p, n) == 0 && t->trees[i].path[n] == '/')
      return VIEW_ABOVE;
  return VIEW_HOST;
}

static const char *to_bundle(const struct view_table *t, const char *logical, char *buf) {
  size_t n = strlen(logical);
  if (t->dir_len + n + 1 > VIEW_PATH_MAX) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  memmove(buf + t->dir_len, logical, n + 1);
  memcpy(buf, t->dir, t->dir_len);
  return buf;
}

/* Whether a ".." of path (absolute, not normalized) leaves a stored tree:
 * the host's directory of that name must not be looked at then. */
static int climbs_out(const struct view_table *t, const char *path) {
  char prefix[VIEW_PATH_MAX];
  size_t o = 0;
  for (const char *s = path; *s != '\0';) {
    while (*s == '/') s++;
    const char *e = s;
    while (*e != '\0' && *e != '/') e++;
    size_t n = (size_t)(e - s);
    if (n == 2 && s[0] == '.' && s[1] == '.') {
      prefix[o] = '\0';
      if (o > 0 && is_inside(t, prefix)) return 1;
      while (o > 0 && prefix[o - 1] != '/') o--;
      if (o > 0) o--;
    } else if (n > 0 && !(n == 1 && s[0] == '.')) {
      if (o + 1 + n + 1 > sizeof prefix) return 0;
      prefix[o++] = '/';
      memcpy(prefix + o, s, n);
      o += n;
    }
    s = e;
  }
  return 0;
}

/* Whether path has a ".." component: lexical normalization would then
 * skip the kernel's check that what comes before it is a directory. */
static int has_dotdot(const char *p) {
  for (const char *s = strstr(p, ".."); s != NULL; s = strstr(s + 1, ".."))
    if ((s == p || s[-1] == '/') && (s[2] == '/' || s[2] == '\0')) return 1;
  return 0;
}

/* A path naming a directory by a final "/", "/." or "/.." asks the kernel
 * for a directory (open("FILE/") is ENOTDIR): normalized, it keeps a "/". */
static int asks_dir(const char *p) {
  size_t n = strlen(p);
  if (n == 0) return 0;
  if (p[n - 1] == '/') return 1;
  if (p[n - 1] != '.') return 0;
  size_t k = n >= 2 && p[n - 2] == '.' ? n - 2 : n - 1;
  return k == 0 || p[k - 1] == '/';
}

static const char *too_long(void) {
  errno = ENAMETOOLONG;
  return NULL;
}

const char *view_map_place(const struct view_table *t, const char *base, int base_in_bundle,
                           const char *path, char *buf, int *inside) {
  *inside = 0;
  if (t->n_trees == 0 || path == NULL) return path;
  const char *abs = path;
  char joined[VIEW_PATH_MAX];
  if (path[0] != '/') {
    if (base == NULL || path[0] == '\0') return path;
    size_t b = strlen(base), n = strlen(path);
    /* Unknown whether it leads into a tree: never the host's by default. */
    if (b + 1 + n + 1 > sizeof joined) return too_long();
    if (b == 1) b = 0; /* the root: no second '/' */
    memcpy(joined, base, b);
    joined[b] = '/';
    memcpy(joined + b + 1, path, n + 1);
    abs = joined;
  } else if (!needs_normal(path)) {
    /* The hot path: most paths differ from every tree in their first byte. */
    if (path[1] == '\0' || (t->first[(unsigned char)path[1] >> 3] & (1u << (path[1] & 7))) == 0 ||
        !is_inside(t, path))
      return path;
    *inside = 1;
    return to_bundle(t, path, buf);
  }
  char norm[VIEW_PATH_MAX];
  size_t len = view_normalize(abs, norm);
  if (len == (size_t)-1) return too_long();
  int inside_tree = view_classify(t, norm) == VIEW_INSIDE;
  /* Without "..", the path as given (its "." and "//" and final "/" the
   * kernel's to read) is the copy's path below the bundle directory. */
  if (inside_tree && !has_dotdot(abs)) {
    *inside = 1;
    return to_bundle(t, abs, buf);
  }
  if (len > 1 && asks_dir(abs)) {
    if (len + 2 > VIEW_PATH_MAX) return too_long();
    norm[len++] = '/';
    norm[len] = '\0';
  }
  if (inside_tree) {
    *inside = 1;
    return to_bundle(t, norm, buf);
  }
  /* Outside the trees: the host's file, named absolutely when the real base
   * is the bundle's copy or the path passes through a tree, else as given
   * (so that the kernel resolves the host's links as it would). */
  if ((abs != path && base_in_bundle) || climbs_out(t, abs)) {
    memcpy(buf, norm, len + 1);
    return buf;
  }
  return path;
}

const char *view_map(const struct view_table *t, const char *base, int base_in_bundle,
                     const char *path, char *buf) {
  int inside;
  return view_map_place(t, base, base_in_bundle, path, buf, &inside);
}

int view_unmap(const struct view_table *t, char *real) {
  if (t->n_trees == 0 || strncmp(real, t->dir, t->dir_len) != 0 || real[t->dir_len] != '/')
    return 0;
  char *rest = real + t->dir_len;
  if (!is_inside(t, rest) && view_classify(t, rest) != VIEW_ABOVE) return 0;
  memmove(real, rest, strlen(rest) + 1);
  return 1;
}

/* Adds a path of the record (checked by its reader) as a tree or as the
 * gconv directory. */
static int take_path(struct view_table *t, const struct view_record_line *l, size_t *cap) {
  _Static_assert(CORVANE_VIEW_PATH_MAX <= VIEW_PATH_MAX, "a record's path fits the table's");
  char path[VIEW_PATH_MAX];
  memcpy(path, l->path, l->path_len);
  path[l->path_len] = '\0';
  size_t norm = view_normalize(path, path);
  if (norm == (size_t)-1 || norm < 2) {
    errno = EINVAL;
    return -1;
  }
  char *copy = strdup(path);
  if (copy == NULL) return -1;
  if (l->kind == VIEW_LINE_GCONV) {
    free(t->gconv);
    t->gconv = copy;
    return 0;
  }
  if (t->n_trees == *cap) {
    size_t more = *cap ? *cap * 2 : 16;
    struct view_tree *grown = realloc(t->trees, more * sizeof *grown);
    if (grown == NULL) {
      free(copy);
      return -1;
    }
    t->trees = grown;
    *cap = more;
  }
  t->trees[t->n_trees].path = copy;
  t->trees[t->n_trees].len = norm;
  t->n_trees++;
  return 0;
}

/* The record's lines into t: 0, or -1 with errno. */
static int take_lines(struct view_table *t, const char *text, size_t len) {
  struct view_record_reader r;
  if (view_record_open(&r, text, len) != VIEW_RECORD_OK) {
    errno = EINVAL;
    return -1;
  }
  size_t cap = 0;
  struct view_record_line l;
  enum view_record_status s;
  while ((s = view_record_next(&r, &l)) == VIEW_RECORD_OK) {
    if (l.kind == VIEW_LINE_LOCALES) {
      t->locales = 1;
    } else if (l.kind == VIEW_LINE_TREE || l.kind == VIEW_LINE_GCONV) {
      if (take_path(t, &l, &cap) != 0) return -1;
    }
    /* exec lines are the launcher's */
  }
  if (s != VIEW_RECORD_END) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int view_table_parse(struct view_table *t, const char *dir, const char *text, size_t len) {
  memset(t, 0, sizeof *t);
  t->dir = strdup(dir);
  if (t->dir == NULL) return -1;
  t->dir_len = strlen(dir);
  while (t->dir_len > 1 && t->dir[t->dir_len - 1] == '/') t->dir[--t->dir_len] = '\0';
  if (take_lines(t, text, len) != 0) {
    int e = errno;
    view_table_free(t);
    errno = e;
    return -1;
  }
  if (t->n_trees > 1) qsort(t->trees, t->n_trees, sizeof *t->trees, compare_trees);
  /* A tree inside another adds nothing; dropping it keeps the trees
   * disjoint, which the search relies on. */
  size_t kept = 0;
  for (size_t i = 0; i < t->n_trees; i++) {
    if (kept > 0 && within(t->trees[i].path, t->trees[kept - 1].path, t->trees[kept - 1].len)) {
      free((char *)t->trees[i].path);
      continue;
    }
    t->trees[kept++] = t->trees[i];
  }
  t->n_trees = kept;
  for (size_t i = 0; i < kept; i++) {
    unsigned char c = (unsigned char)t->trees[i].path[1];
    t->first[c >> 3] |= (unsigned char)(1u << (c & 7));
  }
  return 0;
}

void view_table_free(struct view_table *t) {
  for (size_t i = 0; i < t->n_trees; i++) free((char *)t->trees[i].path);
  free(t->trees);
  free(t->dir);
  free(t->gconv);
  memset(t, 0, sizeof *t);
}

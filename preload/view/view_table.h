/* The redirection table of libcorvane-view.so: which absolute paths are the
 * bundle's stored trees, and where their copies lie in the bundle
 * directory. Plain C without globals, so that tests drive it directly. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VIEW_PATH_MAX 4096

struct view_tree {
  const char *path; /* absolute, normalized, no trailing slash */
  size_t len;
};

struct view_table {
  char *dir; /* the bundle directory, absolute, no trailing slash */
  size_t dir_len;
  struct view_tree *trees; /* sorted by view_compare, none inside another */
  size_t n_trees;
  unsigned char first[32]; /* bitmap of the byte after each tree's leading '/' */
  char *gconv;             /* the stored gconv directory (logical path), or null */
  int locales;             /* the bundle carries locales */
};

/* Where a logical absolute path lies. */
enum view_place {
  VIEW_HOST = 0,   /* outside every tree, and no tree below it */
  VIEW_INSIDE = 1, /* a stored tree or below one */
  VIEW_ABOVE = 2,  /* a strict ancestor of a stored tree */
};

/* Fills t from the record text (the ".corvane.view" member) of the bundle
 * directory dir. 0 on success; -1 with errno for a malformed record or no
 * memory, t then empty (every path is the host's). t owns its strings. */
int view_table_parse(struct view_table *t, const char *dir, const char *text, size_t len);
void view_table_free(struct view_table *t);

/* Lexical normalization of an absolute path: no "//", "." or "..", no
 * trailing slash (but "/"). ".." above the root stays at the root. The
 * length of out, which has room for VIEW_PATH_MAX bytes; (size_t)-1 when
 * the result does not fit. in and out may be the same buffer. */
size_t view_normalize(const char *in, char *out);

/* Where the normalized absolute path p lies. */
enum view_place view_classify(const struct view_table *t, const char *p);

/* The path to hand to the C library for path, resolved against base (the
 * logical directory it is relative to; null when unknown, then relative
 * paths without ".." are kept): path itself when the host's file is meant,
 * or buf (VIEW_PATH_MAX bytes) holding the bundle's copy, or for a
 * relative path whose real base is the bundle's copy (base_in_bundle) but
 * which leads out, the host's absolute path. A final "/" (or "/.", "/..")
 * is kept, so that a file named as a directory is still refused. Null with
 * errno ENAMETOOLONG when the result, or the joined path it is found from,
 * does not fit: never the host's path in its place. */
const char *view_map(const struct view_table *t, const char *base, int base_in_bundle,
                     const char *path, char *buf);
/* The same, and *inside set when the result is the bundle's copy. */
const char *view_map_place(const struct view_table *t, const char *base, int base_in_bundle,
                           const char *path, char *buf, int *inside);

/* A real path in the bundle's copy of a tree (dir/tree/...), or of a
 * directory above one, turned back
 * into the logical one, in place; 1 when it was changed, else 0. */
int view_unmap(const struct view_table *t, char *real);

#ifdef __cplusplus
}
#endif

/* Walks a directory with fts or nftw and prints what each entry is, for
 * comparing the view's walks with the C library's: "fts OPTIONS ROOT...",
 * "nftw FLAGS ROOT" or "glob FLAGS PATTERN". fts_set is tried on the way (a directory "c"
 * skipped, a link "la" followed) and fts_children on the third entry. */
#define _GNU_SOURCE
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int by_name(const FTSENT **a, const FTSENT **b) {
  return strcmp((*a)->fts_name, (*b)->fts_name);
}

static int show(const char *path, const struct stat *st, int type, struct FTW *w) {
  printf("%s type=%d level=%d base=%d size=%lld\n", path, type, w->level, w->base,
         type == FTW_NS ? -1LL : (long long)st->st_size);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  int opts = atoi(argv[2]);
  if (strcmp(argv[1], "glob") == 0) {
    glob_t g;
    int r = glob(argv[3], opts, NULL, &g);
    printf("glob %d\n", r);
    for (size_t i = 0; r == 0 && i < g.gl_pathc; i++) printf("%s\n", g.gl_pathv[i]);
    if (r == 0) globfree(&g);
    return 0;
  }
  if (strcmp(argv[1], "nftw") == 0) {
    int r = nftw(argv[3], show, 4, opts);
    printf("nftw %d\n", r);
    return 0;
  }
  FTS *f = fts_open(argv + 3, opts, by_name);
  if (f == NULL) {
    printf("fts_open failed\n");
    return 0;
  }
  FTSENT *e;
  for (int n = 0; (e = fts_read(f)) != NULL; n++) {
    printf("%d %s %s level=%d info=%d errno=%d%s%s\n", n, e->fts_path, e->fts_name, e->fts_level,
           e->fts_info, e->fts_errno, (opts & FTS_NOCHDIR) ? " " : "",
           (opts & FTS_NOCHDIR) ? e->fts_accpath : "");
    if (n == 2)
      for (FTSENT *c = fts_children(f, 0); c != NULL; c = c->fts_link)
        printf("  child %s %d\n", c->fts_name, c->fts_info);
    if (e->fts_info == FTS_D && strcmp(e->fts_name, "c") == 0) fts_set(f, e, FTS_SKIP);
    if (e->fts_info == FTS_SL && strcmp(e->fts_name, "la") == 0) fts_set(f, e, FTS_FOLLOW);
  }
  fts_close(f);
  return 0;
}

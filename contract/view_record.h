/* The record of a bundle's view of its stored trees (".corvane.view"), its
 * names and its one reader, shared by the producer (C++), the launcher
 * (C++, for the stored executables it patches) and libcorvane-view.so (C),
 * hence plain C.
 *
 * The record is the magic line, then one entry a line:
 *   tree PATH    a file or directory stored at its own absolute PATH
 *   gconv PATH   the stored tree that is the C library's gconv directory
 *   locales      the bundle carries locales in the locale directory
 *   exec PATH    a stored executable the launcher patches like the program
 * Readers ignore lines they do not know, so that an older reader reads a
 * newer record. */
#ifndef CORVANE_CONTRACT_VIEW_RECORD_H
#define CORVANE_CONTRACT_VIEW_RECORD_H

#include <stddef.h>

#define CORVANE_VIEW_RECORD ".corvane.view"
#define CORVANE_VIEW_MAGIC "corvane view 1\n"
#define CORVANE_LOCALE_DIR ".corvane.locale"
#define CORVANE_VIEW_LIB "libcorvane-view.so"
/* The record's keywords; a keyword that takes a path is followed by one
 * space and the path. */
#define CORVANE_VIEW_TREE "tree"
#define CORVANE_VIEW_GCONV "gconv"
#define CORVANE_VIEW_LOCALES "locales"
#define CORVANE_VIEW_EXEC "exec"
/* The stamp the launcher writes into a cache entry before it publishes
 * it: the view of a bundle directory that holds one refuses every change
 * under it and under the stored trees (EROFS). */
#define CORVANE_CACHE_STAMP ".corvane.stamp"
/* The longest path a record line may hold, its NUL included. */
#define CORVANE_VIEW_PATH_MAX 4096

#ifdef __cplusplus
extern "C" {
#endif

enum view_record_status {
  VIEW_RECORD_OK = 0,   /* a line was read */
  VIEW_RECORD_END,      /* no line is left */
  VIEW_RECORD_NO_MAGIC, /* the text does not start with the magic line */
  VIEW_RECORD_BAD_PATH, /* a keyword's path is not absolute and plain (see below) */
  VIEW_RECORD_BAD_LINE, /* a keyword without its path, or "locales" with more after it */
};

enum view_record_kind {
  VIEW_LINE_TREE,
  VIEW_LINE_GCONV,
  VIEW_LINE_LOCALES,
  VIEW_LINE_EXEC,
};

/* Where a reader is in a record's text; the text is the caller's and must
 * outlive the reader. */
struct view_record_reader {
  const char *text;
  size_t len;
  size_t pos;
};

/* One line: its kind and, for a keyword with a path, the path (not
 * NUL-terminated: path_len bytes of the text; null for "locales"). */
struct view_record_line {
  enum view_record_kind kind;
  const char *path;
  size_t path_len;
};

/* Starts reading text (len bytes). VIEW_RECORD_OK when it starts with the
 * magic line, else VIEW_RECORD_NO_MAGIC; the reader is set either way (a
 * reader without magic reads no line). */
enum view_record_status view_record_open(struct view_record_reader *r, const char *text,
                                         size_t len);

/* The next known line into *out: VIEW_RECORD_OK, VIEW_RECORD_END after the
 * last, or the status of a malformed line (the reader then stays on it, so
 * every later call says the same). Unknown lines are skipped; the last
 * line needs no newline. A path is checked, never normalized: absolute,
 * shorter than CORVANE_VIEW_PATH_MAX, no NUL and no "." or ".." component
 * ("//" and a final "/" are left to the caller). */
enum view_record_status view_record_next(struct view_record_reader *r,
                                         struct view_record_line *out);

/* The status as a short phrase for a message ("no magic line"). */
const char *view_record_status_name(enum view_record_status s);

#ifdef __cplusplus
}
#endif

#endif

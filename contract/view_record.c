/* The one reader of the view record: the view library builds its table
 * from it, the launcher finds the executables it patches with it. */
#include "contract/view_record.h"

#include <string.h>

/* Walks the text of a view record in place, without copying or allocating. view_record_open checks
   the magic line and sets the position just past it; each view_record_next call then cuts one
   line, matches it against the keyword table with keyword(), checks its path with plain_path() and
   moves on. */
static const char MAGIC[] = CORVANE_VIEW_MAGIC;

enum view_record_status view_record_open(struct view_record_reader *r, const char *text,
                                         size_t len) {
  r->text = text;
  r->len = len;
  /* Starting at the end makes view_record_next return VIEW_RECORD_END at once if the magic check
     fails. */
  r->pos = len;
  if (text == NULL || len < sizeof MAGIC - 1 || memcmp(text, MAGIC, sizeof MAGIC - 1) != 0)
    return VIEW_RECORD_NO_MAGIC;
  r->pos = sizeof MAGIC - 1;
  return VIEW_RECORD_OK;
}

/* A path as the record may hold it; see the header. */
static int plain_path(const char *p, size_t n) {
  if (n == 0 || p[0] != '/' || n >= CORVANE_VIEW_PATH_MAX || memchr(p, '\0', n) != NULL) return 0;
  /* i stands on a slash and j on the next one or the end: in "/a/../b", i=2 and j=5 give len 2, so
     ".." is refused. "//" gives len 0 and passes. */
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && p[j] != '/') j++;
    size_t len = j - i - 1;
    if ((len == 1 && p[i + 1] == '.') || (len == 2 && p[i + 1] == '.' && p[i + 2] == '.')) return 0;
    i = j;
  }
  return 1;
}

/* Whether line (n bytes) is keyword alone (*arg null) or keyword, a space
 * and more (*arg that more). */
static int keyword(const char *line, size_t n, const char *word, const char **arg) {
  size_t w = strlen(word);
  if (n < w || memcmp(line, word, w) != 0) return 0;
  if (n == w) {
    *arg = NULL;
    return 1;
  }
  /* A longer word is no match: "trees /x" is skipped as unknown, not read as "tree". */
  if (line[w] != ' ') return 0;
  *arg = line + w + 1;
  return 1;
}

enum view_record_status view_record_next(struct view_record_reader *r,
                                         struct view_record_line *out) {
  static const struct {
    const char *word;
    enum view_record_kind kind;
  } WORDS[] = {
      {CORVANE_VIEW_TREE, VIEW_LINE_TREE},
      {CORVANE_VIEW_GCONV, VIEW_LINE_GCONV},
      {CORVANE_VIEW_LOCALES, VIEW_LINE_LOCALES},
      {CORVANE_VIEW_EXEC, VIEW_LINE_EXEC},
  };
  while (r->pos < r->len) {
    const char *line = r->text + r->pos;
    const char *nl = memchr(line, '\n', r->len - r->pos);
    size_t n = nl != NULL ? (size_t)(nl - line) : r->len - r->pos;
    for (size_t k = 0; k < sizeof WORDS / sizeof WORDS[0]; k++) {
      const char *arg = NULL;
      if (!keyword(line, n, WORDS[k].word, &arg)) continue;
      /* For "tree /a", n is 7 and arg starts at 5, leaving 2. "tree " leaves 0, which plain_path
         refuses, so it reports a bad path, not a bad line. */
      size_t arg_len = arg != NULL ? n - (size_t)(arg - line) : 0;
      if (WORDS[k].kind == VIEW_LINE_LOCALES) {
        if (arg != NULL) return VIEW_RECORD_BAD_LINE;
      } else if (arg == NULL) {
        return VIEW_RECORD_BAD_LINE;
      } else if (!plain_path(arg, arg_len)) {
        return VIEW_RECORD_BAD_PATH;
      }
      out->kind = WORDS[k].kind;
      out->path = arg;
      out->path_len = arg_len;
      /* Only a newline that was found is counted, so pos never passes len. */
      r->pos += n + (nl != NULL ? 1 : 0);
      return VIEW_RECORD_OK;
    }
    r->pos += n + (nl != NULL ? 1 : 0);
  }
  return VIEW_RECORD_END;
}

const char *view_record_status_name(enum view_record_status s) {
  switch (s) {
    case VIEW_RECORD_OK:
      return "a line";
    case VIEW_RECORD_END:
      return "the end";
    case VIEW_RECORD_NO_MAGIC:
      return "no magic line";
    case VIEW_RECORD_BAD_PATH:
      return "a path that is not absolute and plain";
    case VIEW_RECORD_BAD_LINE:
      return "a keyword line without its path or with more than its name";
  }
  return "an unknown status";
}

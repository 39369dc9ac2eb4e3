/* Locales: one the bundle carries is loaded from the bundle, any other from
 * the host. glibc reads LOCPATH when a locale is set; it is given here only
 * to the first try of each setlocale and newlocale (view_with_variable).
 * With LOCPATH set glibc looks nowhere else, hence the second try without
 * it. */
#define _GNU_SOURCE
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "preload/view/view_internal.h"

/* "LOCPATH=" and the bundle's locale directory. */
static char *view_locpath_entry;

static int builtin(const char *name) {
  return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

static void *with_bundle_locales(void *(*try)(void *), void *ctx) {
  return view_with_variable(view_locpath_entry, try, ctx);
}

struct set_args {
  int category;
  const char *name;
};

static void *try_set(void *ctx) {
  struct set_args *a = ctx;
  return view_real.setlocale(a->category, a->name);
}

static char *set_one(int category, const char *name) {
  struct set_args a = {category, name};
  char *r = with_bundle_locales(try_set, &a);
  return r != NULL ? r : view_real.setlocale(category, name);
}

/* Made once; a race makes it twice and leaks one copy. */
static int make_entry(void) {
  if (view_locpath == NULL) return 0;
  if (__atomic_load_n(&view_locpath_entry, __ATOMIC_ACQUIRE) != NULL) return 1;
  size_t n = strlen(view_locpath) + sizeof "LOCPATH=";
  char *e = malloc(n);
  if (e == NULL) return 0;
  snprintf(e, n, "LOCPATH=%s", view_locpath);
  __atomic_store_n(&view_locpath_entry, e, __ATOMIC_RELEASE);
  return 1;
}

EXPORT char *setlocale(int category, const char *name) {
  view_ready();
  if (!make_entry()) return view_real.setlocale(category, name);
  if (view_locpath == NULL || name == NULL || builtin(name))
    return view_real.setlocale(category, name);
  char *r = set_one(category, name);
  if (r != NULL || category != LC_ALL) return r;
  /* The categories may name locales of both kinds: each on its own. */
  static const int each[] = {LC_CTYPE,    LC_NUMERIC,   LC_TIME,        LC_COLLATE,
                             LC_MONETARY, LC_MESSAGES,  LC_PAPER,       LC_NAME,
                             LC_ADDRESS,  LC_TELEPHONE, LC_MEASUREMENT, LC_IDENTIFICATION};
  for (size_t i = 0; i < sizeof each / sizeof each[0]; i++)
    if (set_one(each[i], name) == NULL) return NULL;
  return view_real.setlocale(LC_ALL, NULL);
}

struct new_args {
  int mask;
  const char *name;
  locale_t base;
};

static void *try_new(void *ctx) {
  struct new_args *a = ctx;
  return view_real.newlocale(a->mask, a->name, a->base);
}

EXPORT locale_t newlocale(int mask, const char *name, locale_t base) {
  view_ready();
  if (!make_entry()) return view_real.newlocale(mask, name, base);
  if (view_locpath == NULL || name == NULL || builtin(name))
    return view_real.newlocale(mask, name, base);
  /* On failure newlocale leaves base as it was, so the second try may
   * still use it. */
  struct new_args a = {mask, name, base};
  locale_t r = with_bundle_locales(try_new, &a);
  return r != NULL ? r : view_real.newlocale(mask, name, base);
}
/* The name libstdc++ calls. */
ALIAS(__newlocale, newlocale);

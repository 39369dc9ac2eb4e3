/* Locales: one the bundle carries is loaded from the bundle, any other from
 * the host. glibc reads LOCPATH when a locale is set; it is set here only
 * for the first try of each setlocale and newlocale, and taken back before
 * they return, so that no program started from here inherits it. With
 * LOCPATH set glibc looks nowhere else, hence the second try without it. */
#define _GNU_SOURCE
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/view/view_internal.h"

/* "LOCPATH=" and the bundle's locale directory. */
static char *view_locpath_entry;

static char env_lock;

static void lock(void) {
  while (__atomic_test_and_set(&env_lock, __ATOMIC_ACQUIRE)) {
  }
}
static void unlock(void) {
  __atomic_clear(&env_lock, __ATOMIC_RELEASE);
}

static int builtin(const char *name) {
  return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

extern char **environ;

/* Runs try(ctx) with LOCPATH naming the bundle's locales. The variable is
 * put in a copy of the environment, swapped in for the call and out again:
 * setenv would hand the program's own environment array (which programs
 * such as perl manage and free themselves) to the C library. */
static void *with_bundle_locales(void *(*try)(void *), void *ctx) {
  lock();
  char **had = environ;
  size_t n = 0;
  while (had != NULL && had[n] != NULL) n++;
  char **env = malloc((n + 2) * sizeof *env);
  if (env == NULL) {
    unlock();
    return NULL;
  }
  size_t k = 0;
  env[k++] = view_locpath_entry;
  for (size_t i = 0; i < n; i++)
    if (strncmp(had[i], "LOCPATH=", 8) != 0) env[k++] = had[i];
  env[k] = NULL;
  environ = env;
  void *r = try(ctx);
  environ = had;
  unlock();
  free(env);
  return r;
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

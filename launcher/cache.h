// Running from the per-user cache: a bundle made with --cache is unpacked
// once into ROOT/NAME-KEY and later runs exec its program there directly.
//
// An entry is made in a fresh sibling directory in the root (".corvane-new-"
// and six characters, removed by the watcher should the launcher die),
// patched for the entry's final path, stamped last and published with one
// rename, so no start ever sees a partial entry. Every step that finds the
// cache unable to serve says why in one line and leaves the run to the fresh
// directory under TMPDIR.
#pragma once

#include "cache/cache.h"

struct mapped_file;

struct cache_plan {
  bool use = false;      // run from the entry
  bool refresh = false;  // CORVANE_CACHE=refresh: extract again and replace the entry
  unsigned max_age_days = 7;
  cache_record record{};
  char *root = nullptr;   // absolute, its ancestors' links resolved
  char *entry = nullptr;  // root/NAME-KEY
};

// What this run does with the cache, from the bundle's record and the
// environment; nothing is created but the root. Silent (use false) for a
// bundle without a record and with CORVANE_CACHE=0; one line on standard
// error (use false) when the cache cannot serve. A CORVANE_CACHE or
// CORVANE_CACHE_MAX_AGE the launcher does not understand is fatal.
cache_plan cache_plan_run(const mapped_file *self);

// The one line saying why the cache is not used: "not using the cache: why".
void cache_not_used(const char *why);

// The warm start: when the entry is there and sound, execs its program in
// place of the launcher and never returns. True when the run goes on to a
// cold start (no entry, or CORVANE_CACHE=refresh; or an entry whose
// objects changed since its stamp, after one line: plan.refresh is then
// set); false after one line saying why the entry cannot serve.
bool cache_warm_start(cache_plan &plan, int argc, char **argv, const char *self);

// Template of a sibling in the root for mkdtemp; a new heap string.
char *cache_sibling_template(const cache_plan &plan);

// Stamps the extracted and patched sibling dir and publishes it as the
// entry, replacing an old one with CORVANE_CACHE=refresh; when another start
// published first, dir is removed and theirs is used. Then removes this
// program's entries unused for longer than the age limit and siblings left
// by crashes. True when the entry is ready to run; false after one line
// saying why not (dir is then removed).
bool cache_publish(const cache_plan &plan, const char *dir);

// Execs the entry's program with the launcher's arguments; never returns
// (status 3 when the exec fails).
[[noreturn]] void cache_exec(const cache_plan &plan, int argc, char **argv, const char *self);

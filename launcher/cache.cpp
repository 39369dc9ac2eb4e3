#include "launcher/cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "launcher/elf.h"
#include "launcher/entry_objects.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "launcher/trusted_dir.h"
#include "posix/fd.h"
#include "posix/linux_calls.h"

namespace {

// Scratch names in the root: entries being made, and entries on their way
// out. Neither is ever an entry's name (a program's name never starts with
// '.').
constexpr char SIBLING_PREFIX[] = ".corvane-new-";
constexpr char RETIRED_PREFIX[] = ".corvane-old-";
constexpr time_t HOUR = 3600;
constexpr time_t DAY = 24 * HOUR;
constexpr unsigned DEFAULT_MAX_AGE_DAYS = 7;
constexpr size_t WHY_MAX = 4096 + 256;
// A stamp with the lines of its objects (some 80 bytes each): room for
// thousands.
constexpr ssize_t STAMP_MAX = 256 * 1024;

// The one line that says why the cache is not used; the run goes on.
[[gnu::format(printf, 1, 2)]] void not_used(const char *format, ...) {
  va_list args;
  va_start(args, format);
  verror(0, 0, "not using the cache: ", format, args);
  va_end(args);
}

bool starts_with(const char *s, const char *prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// CORVANE_CACHE_MAX_AGE: whole days, default 7.
unsigned max_age_setting() {
  const char *text = caller_setting("CORVANE_CACHE_MAX_AGE");
  if (text == nullptr || *text == '\0') return DEFAULT_MAX_AGE_DAYS;
  char *end = nullptr;
  errno = 0;
  const unsigned long days = strtoul(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || days > 100000)
    error(2, 0, "CORVANE_CACHE_MAX_AGE must be a number of days from 0 to 100000: %s", text);
  return static_cast<unsigned>(days);
}

// The root as configured, absolute, without trailing slashes; null after
// the line when none is configured.
char *configured_root() {
  char *root = nullptr;
  const char *dir = caller_setting("CORVANE_CACHE_DIR");
  const char *xdg = caller_setting("XDG_CACHE_HOME");
  const char *home = caller_setting("HOME");
  if (dir != nullptr && *dir != '\0') {
    if (dir[0] == '/') {
      root = strdup(dir);
      if (root == nullptr) error(2, 0, "Failed to allocate path string");
    } else {
      char *cwd = getcwd(nullptr, 0);
      if (cwd == nullptr) {
        not_used("CORVANE_CACHE_DIR %s cannot be made absolute: %s", dir, strerror(errno));
        return nullptr;
      }
      root = path_join(cwd, dir);
      free(cwd);
    }
  } else if (xdg != nullptr && xdg[0] == '/') {  // a relative one is to be ignored
    root = path_join(xdg, "corvane");
  } else if (home != nullptr && home[0] == '/') {
    root = path_join(home, ".cache/corvane");
  } else {
    not_used("neither CORVANE_CACHE_DIR, XDG_CACHE_HOME nor HOME is set");
    return nullptr;
  }
  for (size_t n = strlen(root); n > 1 && root[n - 1] == '/'; n--) root[n - 1] = '\0';
  return root;
}

// Whether a directory may hold what this user makes: root's or this user's,
// and writable by no one else unless sticky (others cannot then move what
// is made in it).
bool may_hold(const struct stat &st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Makes the components of configured after its existing ancestor existing
// (already checked), each with mkdirat below a descriptor of its parent and
// opened again without following a link: checked before (the parent may
// hold it) and after (a directory of this user's that no one else may
// write). A link or another user's directory that appears at a missing name
// (in a sticky directory, say) is refused, never made through. False after
// the line.
bool make_missing(const char *configured, const char *existing) {
  int fd = open(existing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    not_used("%s cannot be created: %s", configured, strerror(errno));
    return false;
  }
  const size_t done = strcmp(existing, "/") == 0 ? 0 : strlen(existing);
  char made[4096];
  snprintf(made, sizeof made, "%s", existing[1] == '\0' ? "" : existing);
  const char *why = nullptr;
  for (const char *p = configured + done; *p != '\0' && why == nullptr;) {
    while (*p == '/') p++;
    const size_t len = strcspn(p, "/");
    if (len == 0) break;
    char name[256];
    if (len >= sizeof name || strlen(made) + 1 + len >= sizeof made) {
      why = strerror(ENAMETOOLONG);
      break;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    p += len;
    snprintf(made + strlen(made), sizeof made - strlen(made), "/%s", name);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      why = "follows a directory that does not exist";
      break;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !may_hold(st)) {
      why = "is in a directory another user could change";
      break;
    }
    if (mkdirat(fd, name, 0700) != 0 && errno != EEXIST) {
      why = strerror(errno);
      break;
    }
    const int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      why = errno == ELOOP     ? "is a symbolic link"
            : errno == ENOTDIR ? "is not a directory"
                               : strerror(errno);
      break;
    }
    close(fd);
    fd = next;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid())
      why = "is owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      why = "is writable by group or others";
  }
  close(fd);
  if (why != nullptr) not_used("%s %s", made, why);
  return why == nullptr;
}

// The root, created as needed, with its ancestors' links resolved and
// checked as TMPDIR's are, itself a directory of this user's that no one
// else may write; null after the line when it is not.
char *usable_root(char *configured) {
  struct stat st;
  if (lstat(configured, &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      not_used("%s cannot be examined: %s", configured, strerror(errno));
      return nullptr;
    }
    // Nothing is made where another user could redirect it: the deepest
    // ancestor that exists is checked first.
    char *existing = strdup(configured);
    if (existing == nullptr) error(2, 0, "Failed to allocate path string");
    for (char *cut; (cut = strrchr(existing, '/')) != nullptr;) {
      *(cut == existing ? cut + 1 : cut) = '\0';
      if (lstat(existing, &st) == 0 || cut == existing) break;
    }
    trusted_report trust;
    if (trusted_status t = check_trusted_dir(existing, geteuid(), &trust);
        t != TRUSTED_OK && t != TRUSTED_NOT_DIR) {
      not_used("%s, above %s, is %s", trust.component, configured, trusted_status_name(t));
      free(existing);
      return nullptr;
    }
    const bool made = make_missing(configured, existing);
    free(existing);
    if (!made) return nullptr;
  }
  char *slash = strrchr(configured, '/');
  const char *base = slash + 1;
  if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
    not_used("%s does not name a directory of its own", configured);
    return nullptr;
  }
  *slash = '\0';
  char *parent = realpath(slash == configured ? "/" : configured, nullptr);
  *slash = '/';
  if (parent == nullptr) {
    not_used("%s cannot be resolved: %s", configured, strerror(errno));
    return nullptr;
  }
  trusted_report trust;
  if (trusted_status t = check_trusted_dir(parent, geteuid(), &trust); t != TRUSTED_OK) {
    if (t == TRUSTED_SYSTEM)
      not_used("%s cannot be examined: %s", trust.component, strerror(trust.sys_errno));
    else
      not_used("%s, above %s, is %s", trust.component, configured, trusted_status_name(t));
    free(parent);
    return nullptr;
  }
  char *root = strcmp(parent, "/") == 0 ? path_join("", base) : path_join(parent, base);
  free(parent);
  const char *why = nullptr;
  if (lstat(root, &st) != 0)
    why = strerror(errno);
  else if (S_ISLNK(st.st_mode))
    why = "is a symbolic link";
  else if (!S_ISDIR(st.st_mode))
    why = "is not a directory";
  else if (st.st_uid != geteuid())
    why = "is owned by another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = "is writable by group or others";
  struct statvfs fs;
  if (why == nullptr && statvfs(root, &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0)
    why = "is on a file system mounted noexec";
  if (why != nullptr) {
    not_used("%s %s", root, why);
    free(root);
    return nullptr;
  }
  return root;
}

enum entry_state {
  ENTRY_ABSENT,
  ENTRY_SOUND,    // stamped for this archive: runs as it is
  ENTRY_STALE,    // this user's directory, but not a sound entry: refresh may replace it
  ENTRY_DAMAGED,  // stamped for this archive, but an object has changed since: made again
  ENTRY_FOREIGN,  // not this user's directory: never used, never replaced
};

// Examines the entry; *why says what is wrong with it. A sound entry whose
// stamp is older than a day gets the stamp's time refreshed, so that the
// pruning of old versions sees it in use.
entry_state examine_entry(const cache_plan &plan, char *why, size_t cap) {
  const int fd = open(plan.entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ENOENT) return ENTRY_ABSENT;
    if (lstat(plan.entry, &st) == 0 && S_ISLNK(st.st_mode))
      snprintf(why, cap, "%s is a symbolic link", plan.entry);
    else if (err == ENOTDIR)
      snprintf(why, cap, "%s is not a directory", plan.entry);
    else
      snprintf(why, cap, "%s cannot be opened: %s", plan.entry, strerror(err));
    return ENTRY_FOREIGN;
  }
  entry_state state = ENTRY_SOUND;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    snprintf(why, cap, "%s is owned by another user", plan.entry);
    state = ENTRY_FOREIGN;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(why, cap, "%s is writable by group or others", plan.entry);
    state = ENTRY_STALE;
  }
  if (state == ENTRY_SOUND) {
    char want[256];
    const size_t want_len = cache_stamp_format(plan.record.digest_hex, want, sizeof want);
    const int sfd = openat(fd, contract::CACHE_STAMP, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat ss;
    char *have = nullptr;
    ssize_t n = -1;
    if (sfd >= 0 && fstat(sfd, &ss) == 0 && S_ISREG(ss.st_mode) && ss.st_uid == geteuid() &&
        ss.st_size <= STAMP_MAX && (have = static_cast<char *>(malloc(STAMP_MAX))) != nullptr)
      n = read(sfd, have, STAMP_MAX);
    if (sfd < 0 || n < 0) {
      snprintf(why, cap, "%s has no stamp", plan.entry);
      state = ENTRY_STALE;
    } else if (static_cast<size_t>(n) < want_len || memcmp(have, want, want_len) != 0) {
      snprintf(why, cap, "%s has the stamp of another archive", plan.entry);
      state = ENTRY_STALE;
    } else {
      char fault[WHY_MAX - 256];
      if (!entry_objects_check(fd, have + want_len, static_cast<size_t>(n) - want_len, fault,
                               sizeof fault)) {
        snprintf(why, cap, "%s is damaged: %s", plan.entry, fault);
        state = ENTRY_DAMAGED;
      } else if (time(nullptr) - ss.st_mtime > DAY) {
        (void)futimens(sfd, nullptr);
      }
    }
    free(have);
    if (sfd >= 0) close(sfd);
  }
  close(fd);
  return state;
}

// Moves root/name out of sight at once and then removes it; a removal cut
// short leaves a retired name that a later sweep takes.
void retire(const char *root, const char *name) {
  char *from = path_join(root, name);
  char *to = path_join(root, RETIRED_PREFIX);
  char *tmpl = nullptr;
  if (asprintf(&tmpl, "%sXXXXXX", to) < 0) error(2, 0, "Failed to allocate path string");
  // rename replaces the empty directory mkdtemp made.
  if (mkdtemp(tmpl) != nullptr) {
    if (rename(from, tmpl) == 0)
      (void)remove_tree(tmpl);
    else
      (void)rmdir(tmpl);
  }
  free(tmpl);
  free(to);
  free(from);
}

// name is another entry of this program: its name, '-', 16 hex digits.
bool other_version(const char *name, const cache_plan &plan) {
  const size_t n = strlen(plan.record.name);
  if (strncmp(name, plan.record.name, n) != 0 || name[n] != '-') return false;
  const char *key = name + n + 1;
  if (strlen(key) != contract::CACHE_KEY_HEX || strcmp(key, plan.record.key) == 0) return false;
  for (const char *p = key; *p != '\0'; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

// After a publish: siblings and retired entries older than an hour (left by
// a crash that took the watcher too) go, and so do this program's other
// entries whose stamp is older than the age limit. Only this user's
// directories are looked at, never through a link.
void tidy_root(const cache_plan &plan) {
  const int rfd = open(plan.root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return;
  DIR *dir = fdopendir(rfd);
  if (dir == nullptr) {
    close(rfd);
    return;
  }
  const time_t now = time(nullptr);
  const time_t max_age = static_cast<time_t>(plan.max_age_days) * DAY;
  // Collected first: the walk must not see its own renames.
  char **doomed = nullptr;
  size_t n_doomed = 0, cap = 0;
  while (const dirent *e = readdir(dir)) {
    struct stat st;
    if (e->d_name[0] == '\0' || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
        fstatat(rfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    bool go = false;
    if (starts_with(e->d_name, SIBLING_PREFIX) || starts_with(e->d_name, RETIRED_PREFIX)) {
      go = now - st.st_mtime > HOUR;
    } else if (other_version(e->d_name, plan)) {
      const int efd = openat(rfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat ss;
      go = efd >= 0 && fstatat(efd, contract::CACHE_STAMP, &ss, AT_SYMLINK_NOFOLLOW) == 0 &&
           now - ss.st_mtime > max_age;
      if (efd >= 0) close(efd);
    }
    if (!go) continue;
    if (n_doomed == cap) {
      cap = cap ? 2 * cap : 8;
      auto **grown = static_cast<char **>(realloc(doomed, cap * sizeof *doomed));
      if (grown == nullptr) break;
      doomed = grown;
    }
    doomed[n_doomed] = strdup(e->d_name);
    if (doomed[n_doomed] != nullptr) n_doomed++;
  }
  closedir(dir);
  for (size_t i = 0; i < n_doomed; i++) {
    if (starts_with(doomed[i], RETIRED_PREFIX)) {
      char *path = path_join(plan.root, doomed[i]);
      (void)remove_tree(path);
      free(path);
    } else {
      retire(plan.root, doomed[i]);
    }
    free(doomed[i]);
  }
  free(doomed);
}

// Writes the stamp into dir, last of all its files; false after the line.
bool stamp(const cache_plan &plan, const char *dir) {
  char head[256];
  size_t len = cache_stamp_format(plan.record.digest_hex, head, sizeof head);
  char *text = static_cast<char *>(malloc(len));
  if (text == nullptr) error(2, 0, "Failed to allocate the stamp");
  memcpy(text, head, len);
  // What a warm start compares before it trusts the entry.
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0 || !entry_objects_list(dir_fd, &text, &len)) {
    not_used("cannot list the objects of %s: %s", dir, strerror(errno));
    if (dir_fd >= 0) close(dir_fd);
    free(text);
    return false;
  }
  close(dir_fd);
  char *path = path_join(dir, contract::CACHE_STAMP);
  // O_EXCL: a member of the archive by that name must not pass for a stamp.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, text, len);
  const int err = errno;
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) not_used("cannot write %s: %s", path, strerror(ok ? errno : err));
  free(path);
  free(text);
  return ok;
}

// Puts dir in the entry's place, swapping with an old entry in one step
// where the file system can; 0 or errno.
int replace_entry(const cache_plan &plan, const char *dir) {
  if (linux_renameat2(AT_FDCWD, dir, AT_FDCWD, plan.entry, RENAME_EXCHANGE) == 0) return 0;
  if (errno == ENOENT) return rename(dir, plan.entry) == 0 ? 0 : errno;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No exchange here: the old entry is moved aside first, so for a moment
  // there is none and a start then makes its own.
  char *tmpl = nullptr;
  if (asprintf(&tmpl, "%s/%sXXXXXX", plan.root, RETIRED_PREFIX) < 0)
    error(2, 0, "Failed to allocate path string");
  int err = 0;
  if (mkdtemp(tmpl) == nullptr || rename(plan.entry, tmpl) != 0 || rename(dir, plan.entry) != 0)
    err = errno;
  (void)remove_tree(tmpl);
  free(tmpl);
  return err;
}

// Whether entries under root can be written into the program's
// placeholders and read back by the loader; false after the line.
bool root_fits(const char *root, const cache_record &record) {
  if (const char *bad = strpbrk(root, ":$")) {
    not_used("%s contains '%c', which the dynamic loader would read as %s", root, *bad,
             *bad == ':' ? "a path separator" : "a token");
    return false;
  }
  // The interpreter path, root/NAME-KEY/.corvane.interp, must fit its
  // placeholder.
  const size_t most = contract::PLACEHOLDER_LEN - 1 - (sizeof contract::INTERP_LINK - 1);
  const size_t entry_len = strlen(root) + 1 + strlen(record.name) + 1 + contract::CACHE_KEY_HEX;
  if (entry_len > most) {
    not_used("the entry %s/%s-%s is too long: %zu characters, at most %zu", root, record.name,
             record.key, entry_len, most);
    return false;
  }
  return true;
}

}  // namespace

void cache_not_used(const char *why) {
  not_used("%s", why);
}

cache_plan cache_plan_run(const mapped_file *self) {
  cache_plan plan;
  Elf64_Shdr *section = elf_get_section_by_name(self, contract::CACHE_SECTION);
  // A setuid or setgid run would make its entries, as its owner, wherever
  // the caller's settings point: it always takes a fresh directory.
  if (section == nullptr || secure_run()) return plan;
  const char *mode = getenv("CORVANE_CACHE");
  if (mode != nullptr && strcmp(mode, "0") == 0) return plan;
  if (mode != nullptr && strcmp(mode, "refresh") == 0)
    plan.refresh = true;
  else if (mode != nullptr && *mode != '\0' && strcmp(mode, "1") != 0)
    error(2, 0, "CORVANE_CACHE must be 0, 1 or refresh: %s", mode);
  plan.max_age_days = max_age_setting();

  uint8_t *bytes = nullptr;
  if (!elf_range(self, section->sh_offset, section->sh_size, &bytes)) {
    not_used("the bundle's %s section is outside of its file", contract::CACHE_SECTION);
    return plan;
  }
  if (cache_record_status s = cache_record_parse(bytes, section->sh_size, &plan.record);
      s != CACHE_RECORD_OK) {
    not_used("the bundle's %s section holds %s", contract::CACHE_SECTION,
             cache_record_status_text(s));
    return plan;
  }
  // Checked on the path as given, before anything is made, and again once
  // its ancestors' links are resolved.
  char *configured = configured_root();
  if (configured == nullptr || !root_fits(configured, plan.record)) {
    free(configured);
    return plan;
  }
  plan.root = usable_root(configured);
  free(configured);
  if (plan.root == nullptr || !root_fits(plan.root, plan.record)) return plan;
  if (asprintf(&plan.entry, "%s/%s-%s", plan.root, plan.record.name, plan.record.key) < 0)
    error(2, 0, "Failed to allocate path string");
  plan.use = true;
  return plan;
}

bool cache_warm_start(cache_plan &plan, int argc, char **argv, const char *self) {
  char why[WHY_MAX];
  switch (examine_entry(plan, why, sizeof why)) {
    case ENTRY_ABSENT:
      return true;
    case ENTRY_SOUND:
      if (plan.refresh) return true;
      cache_exec(plan, argc, argv, self);
    case ENTRY_DAMAGED:
      // Made again as CORVANE_CACHE=refresh would, in this run.
      error(0, 0, "the cache entry %s; unpacking it again", why);
      plan.refresh = true;
      return true;
    case ENTRY_STALE:
      if (plan.refresh) return true;
      not_used("%s (CORVANE_CACHE=refresh replaces it)", why);
      return false;
    case ENTRY_FOREIGN:
      not_used("%s", why);
      return false;
  }
  return false;
}

char *cache_sibling_template(const cache_plan &plan) {
  char *tmpl = nullptr;
  if (asprintf(&tmpl, "%s/%sXXXXXX", plan.root, SIBLING_PREFIX) < 0)
    error(2, 0, "Failed to allocate path string");
  return tmpl;
}

bool cache_publish(const cache_plan &plan, const char *dir) {
  if (!stamp(plan, dir)) {
    (void)remove_tree(dir);
    return false;
  }
  // Read-only from here on, the stamp too: the view refuses the program's
  // changes in an entry, the missing write bits those that bypass it.
  if (int err = seal_tree(dir); err != 0) {
    not_used("cannot make %s read-only: %s", dir, strerror(err));
    (void)remove_tree(dir);
    return false;
  }
  test_pause("publish");
  int err = 0;
  if (plan.refresh) {
    err = replace_entry(plan, dir);
    // After an exchange dir holds the old entry.
    if (err == 0) (void)remove_tree(dir);
  } else if (rename(dir, plan.entry) != 0) {
    err = errno;
  }
  if (err == ENOTEMPTY || err == EEXIST) {
    // Another start published first: theirs is as good as ours.
    (void)remove_tree(dir);
    char why[WHY_MAX];
    const entry_state theirs = examine_entry(plan, why, sizeof why);
    if (theirs == ENTRY_SOUND) return true;
    not_used("%s", theirs == ENTRY_ABSENT ? "the entry went away while it was published" : why);
    return false;
  }
  if (err != 0) {
    not_used("cannot publish %s: %s", plan.entry, strerror(err));
    (void)remove_tree(dir);
    return false;
  }
  tidy_root(plan);
  return true;
}

void cache_exec(const cache_plan &plan, int argc, char **argv, const char *self) {
  setenv_or_die("CORVANE_BUNDLE_DIR", plan.entry);
  setenv_or_die("CORVANE_PROG_PATH", self);
  char *program = path_join(plan.entry, plan.record.program);
  // argv[0] becomes the program's path, the stored arguments follow.
  execv(program, child_arguments(program, plan.entry, argc, argv));
  const int err = errno;
  fflush(stdout);
  fprintf(stderr,
          "%s: Failed to execv() %s: %s (the cache entry %s may be damaged: CORVANE_CACHE=refresh "
          "makes it again)\n",
          program_invocation_short_name, program, strerror(err), plan.entry);
  _exit(3);
}

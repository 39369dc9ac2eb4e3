// Bundles that run from the per-user cache: the warm start execs the program
// in place, the cold start publishes a whole entry or nothing whatever
// happens to it, and a root or entry another user could have touched is
// never used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "contract/bundle_contract.h"
#include "tests/launcher/harness.h"

namespace {

constexpr int kBoundMs = 10000;

// The entry's key: the first 16 hex digits of the archive section's digest.
std::string key_of(const std::string &bundle_name) {
  return sha256sum(scratch() + "/" + bundle_name + ".section").substr(0, 16);
}

std::string cached_bundle(const std::string &name, bundle_options opts = {}) {
  opts.cache = true;
  return make_bundle(name, opts);
}

// Seconds since the file's last modification.
long age_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(time(nullptr) - st.st_mtime);
}

void set_age(const std::string &path, const std::string &age) {
  sh_ok("touch -h -d " + quote(age) + " " + quote(path));
}

// Every entry below dir but the stamp: path, type, mode, and but for
// directories (whose size on tmpfs counts their entries) size and link
// target; and the payload's checksum.
std::string tree_listing(const std::string &dir) {
  std::string listing;
  sh_ok("cd " + quote(dir) +
            " && find . ! -name .corvane.stamp \\( -type d -printf '%p %y %m\\n' -o -printf '%p %y "
            "%m %s %l\\n' \\) | sort && cksum payload",
        &listing);
  return listing;
}

// The stamp's first line, for this contract.
std::string stamp_head() {
  return "corvane cache entry, contract " + std::to_string(contract::CONTRACT_VERSION) + "\n";
}

size_t lines(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class Cache : public testing::Test {
 protected:
  void SetUp() override {
    bundle_ = cached_bundle("cached", {.payload = text_data(300000, 1)});
    ASSERT_FALSE(bundle_.empty());
    root_ = fresh_dir("cache-root") + "/root";
    tmp_ = fresh_dir("cache-tmp");
    entry_ = root_ + "/probe-" + key_of("cached");
  }
  env_edits env(env_edits more = {}) const {
    env_edits e = {"CORVANE_CACHE_DIR=" + root_, "TMPDIR=" + tmp_, "-CORVANE_CACHE",
                   "-CORVANE_CACHE_MAX_AGE", "-CORVANE_KEEP_TEMPS"};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  run_result run_bundle(const std::string &bundle, env_edits more = {}) {
    return run({bundle, "a1"}, {.env = env(std::move(more)), .timeout_ms = 120000});
  }
  std::string bundle_, root_, tmp_, entry_;
};

// Cold and warm alike: the program runs from the entry, as the process the
// caller started (no fork), with the usual variables; nothing is left in
// TMPDIR and the root holds the entry alone.
TEST_F(Cache, RunsFromTheEntryAsTheStartedProcess) {
  for (const char *start : {"cold", "warm"}) {
    SCOPED_TRACE(start);
    run_result r = run_bundle(bundle_);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto report = parse_report(r.out);
    EXPECT_EQ(report["CORVANE_BUNDLE_DIR"], entry_);
    EXPECT_EQ(report["CORVANE_PROG_PATH"], real(bundle_));
    EXPECT_EQ(report["argv[0]"], entry_ + "/probe");
    EXPECT_EQ(report["argv[1]"], "a1");
    if (!emulated()) {
      EXPECT_EQ(report["exe"], entry_ + "/probe");
    }
    EXPECT_EQ(list_dir(root_), std::vector<std::string>{base_name(entry_)});
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
    // The stamp: the archive's digest, then each ELF object with its size
    // and time, which a warm start compares.
    const std::string stamp = read_file(entry_ + "/.corvane.stamp");
    const std::string head =
        stamp_head() + "sha256 " + sha256sum(scratch() + "/cached.section") + "\n";
    EXPECT_EQ(stamp.substr(0, head.size()), head);
    struct stat st;
    ASSERT_EQ(stat((entry_ + "/probe").c_str(), &st), 0);
    EXPECT_NE(
        stamp.find("\nelf " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                   " " + std::to_string(st.st_mtim.tv_nsec) + " probe\n"),
        std::string::npos)
        << stamp;
    EXPECT_NE(stamp.find(" libc.so.6\n"), std::string::npos) << stamp;
    EXPECT_EQ(stamp.find(" payload\n"), std::string::npos) << stamp;
  }
  run_result r = run_bundle(bundle_, {"CORVANE_TEST_ACTION=exit:7"});
  EXPECT_EQ(r.exit_status, 7) << r.err;
}

// What of dir, itself included, carries a write bit (links aside).
std::string writable(const std::string &dir) {
  std::string out;
  sh_ok("find " + quote(dir) + " ! -type l -perm /222 -printf '%P %m\\n'", &out);
  return out;
}

// The entry's tree is the one a fresh run unpacks (the stamp aside), but
// read-only: no write bit on any file or directory, the stamp and the
// entry itself included. For .xz and raw archives.
TEST_F(Cache, EntryTreeEqualsAFreshRunsTree) {
  const std::string payload = text_data(200000, 1);
  for (auto encoding : {bundle_options::XZ, bundle_options::RAW}) {
    const std::string name = encoding == bundle_options::XZ ? "tree-xz" : "tree-raw";
    SCOPED_TRACE(name);
    const std::string b = cached_bundle(name, {.encoding = encoding, .payload = payload});
    const std::string kept = fresh_dir(name + "-fresh");
    ASSERT_EQ(
        run_bundle(b, {"CORVANE_CACHE=0", "CORVANE_KEEP_TEMPS=", "TMPDIR=" + kept}).exit_status, 0);
    const std::string entry = root_ + "/probe-" + key_of(name);
    ASSERT_EQ(access(entry.c_str(), F_OK), -1);
    ASSERT_EQ(list_dir(kept).size(), 1u);
    ASSERT_EQ(run_bundle(b).exit_status, 0);
    const std::string fresh = kept + "/" + list_dir(kept)[0];
    EXPECT_NE(writable(fresh), "");  // a fresh run's copy is the program's to change
    ASSERT_TRUE(sh_ok("chmod -R a-w " + quote(fresh)));
    EXPECT_EQ(tree_listing(entry), tree_listing(fresh));
    const std::string listing = tree_listing(entry);
    EXPECT_NE(listing.find("./payload f"), std::string::npos) << listing;
    EXPECT_EQ(writable(entry), "");
    ASSERT_EQ(run_bundle(b).exit_status, 0);  // and it runs warm as it is
  }
}

// Many first runs at once: every one runs the program, one entry is
// published, no sibling is left.
TEST_F(Cache, ConcurrentColdStartsPublishOneEntry) {
  const int n = 100;
  std::vector<process> ps;
  for (int i = 0; i < n; i++) ps.push_back(start({bundle_}, {.env = env(), .timeout_ms = 300000}));
  int ok = 0;
  for (process &p : ps) {
    run_result r = p.finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ok += parse_report(r.out)["CORVANE_BUNDLE_DIR"] == entry_;
  }
  EXPECT_EQ(ok, n);
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{base_name(entry_)});
  EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
}

// A cold start killed at any point publishes nothing: a concurrent start
// sees no entry and makes its own, the watcher removes the killed start's
// sibling, and the root then holds the one entry. The start waits at each
// point until it is killed there.
TEST_F(Cache, KilledColdStartLeavesNoPartialEntry) {
  for (const char *point : {"extracting", "extracted", "publish"}) {
    // extracting: the first member made; extracted: unpacked and patched,
    // not stamped; publish: stamped, just before the rename.
    SCOPED_TRACE(point);
    sh_ok("rm -rf " + quote(root_));
    process p = start({bundle_}, {.env = env({std::string("CORVANE_TEST_PAUSE=") + point})});
    ASSERT_EQ(p.read_line(120000), std::string("corvane-test: paused at ") + point + "\n");
    std::vector<std::string> names = list_dir(root_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".corvane-new-", 0), 0u) << names[0];
    EXPECT_FALSE(list_dir(root_ + "/" + names[0]).empty());
    // Meanwhile another start finds no entry and makes one itself.
    run_result other = run_bundle(bundle_);
    EXPECT_EQ(other.exit_status, 0) << other.err;
    EXPECT_EQ(parse_report(other.out)["CORVANE_BUNDLE_DIR"], entry_);
    ASSERT_EQ(kill(p.pid, SIGKILL), 0);
    run_result killed = p.finish();
    EXPECT_EQ(killed.term_signal, SIGKILL);
    // The watcher removes the sibling.
    EXPECT_TRUE(when_dir_changes(
        root_,
        [&] {
          for (const std::string &n : list_dir(root_))
            if (n[0] == '.') return false;
          return true;
        },
        kBoundMs))
        << list_dir(root_).size();
    run_result next = run_bundle(bundle_);
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(list_dir(root_), std::vector<std::string>{base_name(entry_)});
  }
}

// Siblings and retired entries older than an hour, left by crashes that
// took the watcher too, go with the next cold start; younger ones stay.
TEST_F(Cache, ColdStartSweepsOldSiblings) {
  sh_ok("mkdir -p " + quote(root_ + "/.corvane-new-aaaaaa/usr") + " " +
        quote(root_ + "/.corvane-old-bbbbbb") + " " + quote(root_ + "/.corvane-new-cccccc") +
        " && chmod 700 " + quote(root_));
  set_age(root_ + "/.corvane-new-aaaaaa", "2 hours ago");
  set_age(root_ + "/.corvane-old-bbbbbb", "2 hours ago");
  set_age(root_ + "/.corvane-new-cccccc", "30 minutes ago");
  ASSERT_EQ(run_bundle(bundle_).exit_status, 0);
  EXPECT_EQ(list_dir(root_), (std::vector<std::string>{".corvane-new-cccccc", base_name(entry_)}));
}

// An updated bundle gets its own entry; the old one goes with a later cold
// start of the same program once its stamp is older than the limit; other
// programs' entries are never touched. A warm start refreshes a stamp older
// than a day.
TEST_F(Cache, OldVersionsArePrunedByAge) {
  const std::string v2 = cached_bundle("cached-v2", {.payload = text_data(300001, 1)});
  const std::string entry2 = root_ + "/probe-" + key_of("cached-v2");
  ASSERT_NE(entry2, entry_);
  ASSERT_EQ(run_bundle(bundle_).exit_status, 0);
  const std::string other = root_ + "/other-0123456789abcdef";
  sh_ok("mkdir -m 700 " + quote(other) + " && touch " + quote(other + "/.corvane.stamp"));
  set_age(other + "/.corvane.stamp", "30 days ago");

  run_result r = run_bundle(v2);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_report(r.out)["CORVANE_BUNDLE_DIR"], entry2);
  std::vector<std::string> all = {base_name(other), base_name(entry_), base_name(entry2)};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(list_dir(root_), all);
  struct row {
    const char *age;  // of the old entry's stamp
    env_edits env;
    bool kept;
  };
  const row rows[] = {
      {"6 days ago", {}, true},
      {"8 days ago", {"CORVANE_CACHE_MAX_AGE=30"}, true},
      {"8 days ago", {}, false},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.age);
    set_age(entry_ + "/.corvane.stamp", w.age);
    sh_ok("rm -rf " + quote(entry2));  // the next start of v2 is a cold one
    ASSERT_EQ(run_bundle(v2, w.env).exit_status, 0);
    EXPECT_EQ(access(entry_.c_str(), F_OK) == 0, w.kept);
    EXPECT_EQ(access(entry2.c_str(), F_OK), 0);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
  }
  EXPECT_EQ(list_dir(root_), (std::vector<std::string>{base_name(other), base_name(entry2)}));

  set_age(entry2 + "/.corvane.stamp", "12 hours ago");
  ASSERT_EQ(run_bundle(v2).exit_status, 0);
  EXPECT_GT(age_of(entry2 + "/.corvane.stamp"), 11 * 3600);
  set_age(entry2 + "/.corvane.stamp", "3 days ago");
  ASSERT_EQ(run_bundle(v2).exit_status, 0);
  EXPECT_LT(age_of(entry2 + "/.corvane.stamp"), 600);
}

// Signals reach the program once, straight from the sender, and the
// bundle's status is the program's, on cold and warm starts: the program is
// the process that was started. Its count is closed by a signal of another
// kind, sent once it has reported the first: with no other process that
// could send a second copy, nothing arrives later.
TEST_F(Cache, SignalsReachTheProgramOnce) {
  struct row {
    int signo, closing;
    const char *first_line;
    const char *counts;  // what the program then reports
  };
  const row rows[] = {
      {SIGTERM, SIGINT, "first SIGTERM\n", "SIGINT=1 SIGTERM=1 SIGHUP=0\n"},
      {SIGINT, SIGTERM, "first SIGINT\n", "SIGINT=1 SIGTERM=1 SIGHUP=0\n"},
      {SIGHUP, SIGTERM, "first SIGHUP\n", "SIGINT=0 SIGTERM=1 SIGHUP=1\n"},
  };
  for (const char *start_kind : {"cold", "warm"}) {
    for (const row &w : rows) {
      SCOPED_TRACE(std::string(start_kind) + " " + strsignal(w.signo));
      if (strcmp(start_kind, "cold") == 0) sh_ok("rm -rf " + quote(root_));
      process p = start({bundle_}, {.env = env({"CORVANE_TEST_ACTION=wait-count"})});
      std::string ready = p.read_line(120000);
      ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
      EXPECT_EQ(atoi(ready.c_str() + 6), p.pid);
      ASSERT_EQ(kill(p.pid, w.signo), 0);
      EXPECT_EQ(p.read_line(60000), w.first_line);
      ASSERT_EQ(kill(p.pid, w.closing), 0);
      run_result r = p.finish();
      EXPECT_EQ(r.exit_status, 2) << r.err;
      EXPECT_EQ(r.out, w.counts);
    }
    // The terminal's interrupt reaches the program once, from the terminal.
    if (strcmp(start_kind, "cold") == 0) sh_ok("rm -rf " + quote(root_));
    const std::vector<std::string> term_env = {"CORVANE_CACHE_DIR=" + root_, "TMPDIR=" + tmp_,
                                               "CORVANE_TEST_ACTION=wait-count"};
    int master = -1;
    pid_t pid = start_on_terminal(bundle_, term_env, &master);
    ASSERT_GT(pid, 0);
    std::string out = read_until(master, "\n", 120000);
    ASSERT_NE(out.find("ready "), std::string::npos) << out;
    EXPECT_EQ(atoi(out.c_str() + out.find("ready ") + 6), pid);
    ASSERT_EQ(write(master, "\x03", 1), 1);
    out += read_until(master, "first SIGINT", 60000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    out += read_until(master, "SIGHUP=", 10000);
    out += read_until(master, "\n", 10000);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 2) << wait_status << out;
    EXPECT_NE(out.find("SIGINT=1 SIGTERM=1 SIGHUP=0"), std::string::npos) << out;
    for (int signo : {SIGTERM, SIGKILL, SIGSEGV}) {
      SCOPED_TRACE(signo);
      run_result s = run_bundle(bundle_, {"CORVANE_TEST_ACTION=signal:" + std::to_string(signo)});
      EXPECT_EQ(s.term_signal, signo);
    }
  }
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{base_name(entry_)});
}

// The record and the variables the launcher does not understand.
TEST_F(Cache, BadRecordsAndSettings) {
  // The record names another program than the archive's link: refused.
  const std::string wrong = cached_bundle("cache-wrong", {.cache_program = "libc.so.6"});
  run_result r = run_bundle(wrong);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(matches(r.err, "is not the cache record's .*/libc.so.6")) << r.err;
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{});
  // A record the launcher cannot read: one line, then the fresh run.
  const std::string damaged = cached_bundle(
      "cache-damaged", {.cache_record = "corvane cache 1\nsha256 00\nprogram probe\n"});
  r = run_bundle(damaged);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(matches(r.err, "^cache-damaged.launcher: not using the cache: .*sha256")) << r.err;
  EXPECT_EQ(lines(r.err), 1u);
  struct row {
    std::string setting, message;
  };
  const row rows[] = {
      {"CORVANE_CACHE=yes", "CORVANE_CACHE must be 0, 1 or refresh: yes"},
      {"CORVANE_CACHE_MAX_AGE=7d", "CORVANE_CACHE_MAX_AGE must be a number of days"},
      {"CORVANE_CACHE_MAX_AGE=-1", "CORVANE_CACHE_MAX_AGE must be a number of days"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.setting);
    r = run_bundle(bundle_, {w.setting});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{});
}

// Roots and entries the cache must not use: each row arranges one, runs the
// bundle and says what must happen. Whatever the row, the program never runs
// from a directory another user could write.
struct hostile_row {
  const char *name;
  // Arranges root and entry (the fixture's paths); false to skip the row.
  std::function<bool(const std::string &root, const std::string &entry)> arrange;
  env_edits env;        // "@ROOT@" stands for the row's root
  std::string message;  // the one line's text; empty: no line at all
  bool fresh = true;    // runs from a fresh directory under TMPDIR
};

bool is_root() {
  return geteuid() == 0;
}

TEST_F(Cache, HostileRootsAndEntries) {
  // A good entry to copy from.
  const std::string good = fresh_dir("cache-good") + "/root";
  ASSERT_EQ(run({bundle_}, {.env = {"CORVANE_CACHE_DIR=" + good}}).exit_status, 0);
  const std::string good_entry = good + "/" + base_name(entry_);
  auto mkroot = [](const std::string &root) { return sh_ok("mkdir -p -m 700 " + quote(root)); };
  auto copy_entry = [&](const std::string &entry) {
    return sh_ok("cp -a " + quote(good_entry) + " " + quote(entry));
  };
  const std::string key = key_of("cached");
  const std::vector<hostile_row> rows = {
      {"root a symbolic link",
       [&](const std::string &root, const std::string &) {
         return mkroot(root + ".real") &&
                sh_ok("ln -s " + quote(root + ".real") + " " + quote(root));
       },
       {},
       "is a symbolic link"},
      {"entry a symbolic link",
       [&](const std::string &root, const std::string &entry) {
         return mkroot(root) && copy_entry(root + "/elsewhere") &&
                sh_ok("ln -s elsewhere " + quote(entry));
       },
       {},
       "is a symbolic link"},
      {"entry a symbolic link, refresh",
       [&](const std::string &root, const std::string &entry) {
         return mkroot(root) && copy_entry(root + "/elsewhere") &&
                sh_ok("ln -s elsewhere " + quote(entry));
       },
       {"CORVANE_CACHE=refresh"},
       "is a symbolic link"},
      {"root owned by another user",
       [&](const std::string &root, const std::string &) {
         return is_root() && mkroot(root) && sh_ok("chown nobody " + quote(root));
       },
       {},
       "is owned by another user"},
      {"entry owned by another user",
       [&](const std::string &root, const std::string &entry) {
         return is_root() && mkroot(root) && copy_entry(entry) &&
                sh_ok("chown -R nobody " + quote(entry));
       },
       {},
       "is owned by another user"},
      {"entry owned by another user, refresh",
       [&](const std::string &root, const std::string &entry) {
         return is_root() && mkroot(root) && copy_entry(entry) &&
                sh_ok("chown -R nobody " + quote(entry));
       },
       {"CORVANE_CACHE=refresh"},
       "is owned by another user"},
      {"root group-writable",
       [&](const std::string &root, const std::string &) {
         return mkroot(root) && sh_ok("chmod 770 " + quote(root));
       },
       {},
       "is writable by group or others"},
      {"root world-writable and sticky",
       [&](const std::string &root, const std::string &) {
         return mkroot(root) && sh_ok("chmod 1777 " + quote(root));
       },
       {},
       "is writable by group or others"},
      {"entry group-writable",
       [&](const std::string &root, const std::string &entry) {
         return mkroot(root) && copy_entry(entry) && sh_ok("chmod 770 " + quote(entry));
       },
       {},
       "is writable by group or others \\(CORVANE_CACHE=refresh replaces it\\)"},
      {"an ancestor writable by others",
       [&](const std::string &, const std::string &) {
         return sh_ok("mkdir -p " + quote(root_ + "/../open/inner") + " && chmod 777 " +
                      quote(root_ + "/../open"));
       },
       {"CORVANE_CACHE_DIR=" + root_ + "/../open/inner/root"},
       "/open, above .*/open/inner/root, is writable by group or others and not sticky"},
      {"stamp missing",
       [&](const std::string &root, const std::string &entry) {
         return mkroot(root) && copy_entry(entry) &&
                sh_ok("rm " + quote(entry + "/.corvane.stamp"));
       },
       {},
       "has no stamp \\(CORVANE_CACHE=refresh replaces it\\)"},
      {"stamp of another digest",
       [&](const std::string &root, const std::string &entry) {
         if (!mkroot(root) || !copy_entry(entry)) return false;
         write_file(entry + "/.corvane.stamp",
                    stamp_head() + "sha256 " + key + std::string(48, '0') + "\n");
         return true;
       },
       {},
       "has the stamp of another archive"},
      {"entry a file",
       [&](const std::string &root, const std::string &entry) {
         return mkroot(root) && sh_ok("echo x > " + quote(entry));
       },
       {},
       "is not a directory"},
      {"noexec root",
       [&](const std::string &root, const std::string &) {
         return is_root() && mkroot(root) &&
                mount("none", root.c_str(), "tmpfs", MS_NOEXEC, "mode=700") == 0;
       },
       {},
       "is on a file system mounted noexec"},
      {"root too long",
       [&](const std::string &, const std::string &) { return true; },
       {"CORVANE_CACHE_DIR=@ROOT@/" + std::string(200, 'd')},
       "is too long: .* characters, at most 240"},
      {"root holding ':'",
       [&](const std::string &, const std::string &) { return true; },
       {"CORVANE_CACHE_DIR=@ROOT@/a:b"},
       "contains ':'"},
      {"root not creatable",
       [&](const std::string &root, const std::string &) {
         return sh_ok("echo x > " + quote(root));
       },
       {"CORVANE_CACHE_DIR=@ROOT@/sub"},
       "cannot be created: Not a directory"},
      {"no HOME",
       [&](const std::string &, const std::string &) { return true; },
       {"-CORVANE_CACHE_DIR", "-XDG_CACHE_HOME", "-HOME"},
       "neither CORVANE_CACHE_DIR, XDG_CACHE_HOME nor HOME is set"},
      {"CORVANE_CACHE=0",
       [&](const std::string &, const std::string &) { return true; },
       {"CORVANE_CACHE=0"},
       ""},
  };
  for (const hostile_row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = fresh_dir("hostile") + "/root";
    const std::string entry = root + "/" + base_name(entry_);
    if (!row.arrange(root, entry)) {
      if (!testing::Test::HasFailure()) continue;  // not possible here (not root)
      return;
    }
    const std::string before = sh("ls -laR " + quote(root) + " 2>&1").out;
    env_edits e = env({"CORVANE_CACHE_DIR=" + root});
    for (const std::string &edit : row.env) e.push_back(replace_all(edit, "@ROOT@", root));
    run_result r = run({bundle_}, {.env = e, .timeout_ms = 120000});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string dir = parse_report(r.out)["CORVANE_BUNDLE_DIR"];
    EXPECT_EQ(dir.rfind(tmp_ + "/corvane-", 0), 0u) << dir;
    if (row.message.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(matches(r.err, "^cached.launcher: not using the cache: .*" + row.message))
          << r.err;
      EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
    // Nothing of the root was changed.
    EXPECT_EQ(sh("ls -laR " + quote(root) + " 2>&1").out, before);
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
    if (strcmp(row.name, "noexec root") == 0) umount(root.c_str());
  }
  // Nothing was made below the untrusted ancestor.
  EXPECT_EQ(list_dir(root_ + "/../open/inner"), std::vector<std::string>{});
}

// An entry a user damaged by hand keeps its stamp: the exec fails with a
// line that says what mends it, and CORVANE_CACHE=refresh does, replacing
// the entry whole.
// An entry whose program or library was damaged after it was stamped is
// found by the warm start (sizes and times against the stamp), said in one
// line and made again in the same run, which then goes on from it.
TEST_F(Cache, ADamagedEntryIsFoundAndMadeAgain) {
  ASSERT_EQ(run_bundle(bundle_).exit_status, 0);
  const std::string fresh = tree_listing(entry_);
  struct row {
    const char *what;
    const char *damage;  // a shell command run in the entry
    const char *said;    // what the line says of it
  } rows[] = {
      {"a truncated library", "truncate -s 4096 libc.so.6", "libc.so.6 has changed size"},
      {"an emptied library", ": > libc.so.6", "libc.so.6 is empty"},
      {"a removed library", "rm libc.so.6", "libc.so.6 is missing"},
      {"a removed program", "rm probe", "probe is missing"},
      {"a library of the same size, written again", "touch -d @1000000000 libc.so.6",
       "libc.so.6 has changed"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(sh_ok("cd " + quote(entry_) + " && chmod -R u+w . && " + r.damage));
    run_result res = run_bundle(bundle_);
    EXPECT_EQ(res.exit_status, 0) << res.err;
    std::string line = "the cache entry ";
    line += entry_;
    line += " is damaged: ";
    line += r.said;
    line += "; unpacking it again";
    EXPECT_EQ(res.err, base_name(bundle_) + ": " + line + "\n");
    EXPECT_EQ(parse_report(res.out)["CORVANE_BUNDLE_DIR"], entry_);
    EXPECT_EQ(tree_listing(entry_), fresh);
    EXPECT_EQ(list_dir(root_), std::vector<std::string>{base_name(entry_)});
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
    // Sound again: the next start says nothing.
    res = run_bundle(bundle_);
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(res.err, "");
  }
  // What the stamp does not list (a file added) is CORVANE_CACHE=refresh's.
  sh_ok("chmod u+w " + quote(entry_) + " && touch " + quote(entry_ + "/junk"));
  run_result r = run_bundle(bundle_, {"CORVANE_CACHE=refresh"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(access((entry_ + "/junk").c_str(), F_OK), -1);
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{base_name(entry_)});
}

// Read-only entries still go when they should, for a user whom their
// missing write bits bind (root's rights ignore them): refresh replaces
// one, a first run of a newer version prunes an old one, and a first run
// that finds an entry published meanwhile drops its own copy. Nothing is
// left behind in the root.
TEST_F(Cache, ReadOnlyEntriesAreReplacedAndPruned) {
  if (!is_root()) GTEST_SKIP() << "needs root to run as nobody";
  const std::string v2 = cached_bundle("cached-ro-v2", {.payload = text_data(300002, 1)});
  const std::string open = fresh_dir("cache-ro");
  const std::string root = open + "/root", tmp = open + "/tmp";
  ASSERT_TRUE(sh_ok("chmod 755 " + quote(scratch()) + " " + quote(open) + " && mkdir -m 1777 " +
                    quote(tmp) + " && mkdir -m 700 " + quote(root) + " && chown nobody " +
                    quote(root) + " && cp " + quote(bundle_) + " " + quote(v2) + " " + quote(open) +
                    " && chmod 755 " + quote(open + "/" + base_name(bundle_)) + " " +
                    quote(open + "/" + base_name(v2))));
  auto as_nobody = [&](const std::string &bundle, env_edits more = {}) {
    env_edits e = {"CORVANE_CACHE_DIR=" + root, "TMPDIR=" + tmp, "HOME=/", "-CORVANE_CACHE",
                   "-CORVANE_CACHE_MAX_AGE"};
    e.insert(e.end(), more.begin(), more.end());
    return run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                open + "/" + base_name(bundle)},
               {.env = e, .timeout_ms = 120000});
  };
  const std::string entry = root + "/probe-" + key_of("cached");
  const std::string entry2 = root + "/probe-" + key_of("cached-ro-v2");
  run_result r = as_nobody(bundle_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(parse_report(r.out)["CORVANE_BUNDLE_DIR"], entry);
  EXPECT_EQ(writable(entry), "");
  // nobody cannot change it either, without the view.
  for (const std::string &change :
       {"echo x >> " + quote(entry + "/payload"), "touch " + quote(entry + "/new")}) {
    EXPECT_NE(sh("setpriv --reuid=nobody --regid=nogroup --clear-groups -- sh -c " + quote(change) +
                 " 2>/dev/null")
                  .exit_status,
              0)
        << change;
  }

  r = as_nobody(bundle_, {"CORVANE_CACHE=refresh"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_dir(root), std::vector<std::string>{base_name(entry)});
  EXPECT_EQ(writable(entry), "");

  // The first run of v2 prunes the old version, read-only as it is.
  set_age(entry + "/.corvane.stamp", "30 days ago");
  r = as_nobody(v2);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(list_dir(root), std::vector<std::string>{base_name(entry2)});
  sh_ok("chmod 700 " + quote(scratch()));
}

// Run as another user (nobody) against a root and an entry this user made:
// neither is used, and a root nobody may not write is reported.
TEST_F(Cache, AnotherUsersCacheIsNeverUsed) {
  if (!is_root()) GTEST_SKIP() << "needs root to run as nobody";
  // A place nobody can reach: the bundle and nobody's TMPDIR.
  const std::string open = fresh_dir("cache-nobody");
  const std::string nobody_tmp = open + "/tmp";
  ASSERT_TRUE(sh_ok("chmod 755 " + quote(scratch()) + " " + quote(open) + " && cp " +
                    quote(bundle_) + " " + quote(open + "/cached.launcher") + " && mkdir -m 1777 " +
                    quote(nobody_tmp) + " && chmod 755 " + quote(open + "/cached.launcher")));
  ASSERT_EQ(run_bundle(bundle_).exit_status, 0);  // root's entry, under root_
  sh_ok("chmod 755 " + quote(root_) + " " + quote(root_ + "/..") + " " + quote(root_ + "/../.."));
  const std::string own = open + "/own";
  sh_ok("mkdir -m 500 " + quote(own) + " && chown nobody " + quote(own));
  struct row {
    std::string root, message;
  };
  const row rows[] = {
      {root_, "is owned by another user"},
      {own, "cannot create a directory in " + own + ": Permission denied"},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.root);
    run_result r = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                        open + "/cached.launcher"},
                       {.env = {"CORVANE_CACHE_DIR=" + w.root, "TMPDIR=" + nobody_tmp, "HOME=/"},
                        .timeout_ms = 120000});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(parse_report(r.out)["CORVANE_BUNDLE_DIR"].rfind(nobody_tmp + "/corvane-", 0), 0u)
        << r.out;
    EXPECT_TRUE(matches(r.err, "not using the cache: .*" + w.message)) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
  }
  sh_ok("chmod 700 " + quote(scratch()));
}

}  // namespace

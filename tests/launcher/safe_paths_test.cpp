// Nothing outside the bundle directory is touched: hostile members in the
// launcher's own archive, and a TMPDIR that another user could change
// under the launcher.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/launcher/harness.h"
#include "tests/tar/test_util.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string file_member(const std::string &name, const std::string &data) {
  return tartest::Header(name, '0', 0644, data.size()).block() + tartest::padded(data);
}
std::string link_member(const std::string &name, const std::string &target, char flag = '2') {
  return tartest::Header(name, flag).linkname(target).block();
}

// Every entry of the tree at path, "name mode uid" per line, sorted.
std::string tree_listing(const std::string &path) {
  std::string out;
  EXPECT_TRUE(sh_ok("cd " + quote(path) + " && find . -printf '%p %m %U\\n' | sort", &out));
  return out;
}

// Row 11: members placed ahead of a working bundle's own, so that the
// program would run after them.
TEST(SafePaths, HostileMembersAreRefusedBeforeTheProgramRuns) {
  const std::string victim = fresh_dir("victim");
  write_file(victim + "/victim", "safe");
  const std::string victim_re = replace_all(victim, ".", "\\.") + "/victim";
  struct row {
    const char *name;
    std::string members;
    std::string refused;  // the member named in the message (a regex); "": it runs
  } rows[] = {
      {"parent", file_member("../escape", "x"), "\\.\\./escape"},
      {"climbs-after-descending", file_member("a/../../escape", "x"), "a/\\.\\./\\.\\./escape"},
      {"absolute", file_member(victim + "/victim", "overwritten"), victim_re},
      {"through-own-link", link_member("l", victim) + file_member("l/victim", "overwritten"),
       "l/victim"},
      {"through-relative-link", link_member("up", "..") + file_member("up/escape", "x"),
       "up/escape"},
      {"directory-through-link", link_member("l", victim) + tartest::Header("l/sub", '5').block(),
       "l/sub"},
      {"hard-link-out", link_member("h", "../escape", '1'), "h"},
      // A file where a link was made replaces the link, inside.
      {"file-over-link", link_member("f", victim + "/victim") + file_member("f", "inside"), ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string members = r.members;
    const std::string l = make_bundle(std::string("hostile-") + r.name,
                                      {.encoding = bundle_options::RAW,
                                       .damage = [members](std::string &s) { s = members + s; }});
    ASSERT_FALSE(l.empty());
    const std::string tmp = fresh_dir(r.name);
    run_result res = run({l}, {.env = {"TMPDIR=" + tmp}});
    if (r.refused.empty()) {
      EXPECT_EQ(res.exit_status, 0) << res.err;
      EXPECT_NE(res.out, "");
    } else {
      EXPECT_EQ(res.exit_status, 2);
      EXPECT_TRUE(matches(
          res.err, line_re(l, "Failed to extract " + r.refused + ": outside the bundle directory")))
          << res.err;
      EXPECT_EQ(res.out, "");  // the program never ran
    }
    // Beside the bundle directory and in the victim's, nothing changed.
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
    EXPECT_EQ(list_dir(victim), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(victim + "/victim"), "safe");
  }
}

// Device nodes and FIFOs, which a root run would make for whoever made the
// archive, are refused as `corvane extract` refuses them: nothing runs and
// nothing is left.
TEST(SafePaths, SpecialFilesAreRefused) {
  struct row {
    const char *name;
    std::string member;
  } rows[] = {
      {"chardev", tartest::Header("null", '3', 0666).device(1, 3).block()},
      {"blockdev", tartest::Header("disk", '4', 0660).device(7, 0).block()},
      {"fifo", tartest::Header("pipe", '6', 0644).block()},
      // The kind told by the mode's type bits alone.
      {"chardev-by-mode", tartest::Header("zero", '0', 020666).device(1, 5).block()},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string member = r.member;
    const std::string l = make_bundle(
        std::string("special-") + r.name,
        {.encoding = bundle_options::RAW, .damage = [member](std::string &s) { s = member + s; }});
    ASSERT_FALSE(l.empty());
    const std::string tmp = fresh_dir(r.name);
    run_result res = run({l}, {.env = {"TMPDIR=" + tmp}});
    EXPECT_EQ(res.exit_status, 2);
    EXPECT_TRUE(matches(res.err, line_re(l,
                                         "Failed to extract [a-z]+: device nodes and FIFOs are "
                                         "not extracted")))
        << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
  }
}

// A directory other users may enter: made under /tmp, root's, 0755.
struct shared_area {
  temp_dir dir{"/tmp"};
  shared_area() { EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0); }
};

// The launcher copied where nobody can run it.
std::string launcher_copy(const shared_area &area) {
  const std::string l = make_bundle("default");
  const std::string copy = area.dir / "bundle";
  EXPECT_TRUE(sh_ok("cp " + quote(l) + " " + quote(copy) + " && chmod 755 " + quote(copy)));
  return copy;
}

run_result run_as_nobody(const std::string &launcher, const std::string &tmpdir) {
  return run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", launcher},
             {.env = {"TMPDIR=" + tmpdir}});
}

TEST(SafePaths, UntrustedTmpdirIsRefusedBeforeAnythingIsCreated) {
  const std::string l = make_bundle("default");
  const std::string base = fresh_dir("tmpdirs");
  struct row {
    const char *what;
    const char *dir;  // below base; made with mode, owned by owner
    mode_t mode;
    bool to_nobody;
    const char *named;   // the component the message names, below base
    const char *reason;  // "" when the run must work
  } rows[] = {
      {"writable by others", "w", 0777, false, "w", "writable by group or others and not sticky"},
      {"writable by the group", "g", 0775, false, "g",
       "writable by group or others and not sticky"},
      {"another user's", "n", 0755, true, "n", "owned by another user"},
      {"sticky and shared, like /tmp", "t", 01777, false, "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.to_nobody && geteuid() != 0) continue;
    const std::string dir = base + "/" + r.dir;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
    if (r.to_nobody) {
      ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    }
    run_result res = run({l}, {.env = {"TMPDIR=" + dir}});
    if (*r.reason == '\0') {
      EXPECT_EQ(res.exit_status, 0) << res.err;
      EXPECT_NE(res.out, "");
    } else {
      EXPECT_EQ(res.exit_status, 2);
      EXPECT_TRUE(
          matches(res.err, line_re(l, "TMPDIR " + dir + " is not safe: " + base + "/" + r.named +
                                          " is " + r.reason + "; set TMPDIR to another place")))
          << res.err;
      EXPECT_EQ(res.out, "");
    }
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
  }
  // The component may lie above TMPDIR, and be reached through a link.
  const std::string open_dir = base + "/w";
  ASSERT_EQ(mkdir((open_dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((open_dir + "/sub").c_str(), (base + "/link").c_str()), 0);
  run_result res = run({l}, {.env = {"TMPDIR=" + base + "/link"}});
  EXPECT_EQ(res.exit_status, 2);
  EXPECT_TRUE(matches(res.err, "is not safe: " + open_dir + " is writable")) << res.err;
}

// The user whose directory TMPDIR lies in keeps swapping its components
// while root runs the bundle: every run is refused, root creates nothing
// in that user's tree, and the program never runs.
TEST(SafePaths, RootRefusesATmpdirNobodyCanSwap) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody against it";
  shared_area area;
  const std::string l = launcher_copy(area);
  const std::string home = area.dir / "home";  // nobody's
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  const std::string tmpdir = home + "/tmp";

  const pid_t test_pid = getpid();
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    // Set after the change of user, which clears it: the loop below never
    // ends by itself, so it ends with the test should the test die first.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test_pid) _exit(1);
    const std::string spare = home + "/spare", planted = home + "/planted";
    mkdir(tmpdir.c_str(), 0755);
    mkdir(planted.c_str(), 0755);
    // Swap TMPDIR for another directory, and whatever appears in it for a
    // link to one of ours, as fast as we can.
    for (;;) {
      mkdir(spare.c_str(), 0755);
      renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, tmpdir.c_str(), RENAME_EXCHANGE);
      if (DIR *d = opendir(tmpdir.c_str())) {
        while (const dirent *e = readdir(d)) {
          if (strncmp(e->d_name, "corvane-", 8) != 0) continue;
          const std::string at = tmpdir + "/" + e->d_name;
          const std::string moved = home + "/seen-" + e->d_name;
          rename(at.c_str(), moved.c_str());
          symlink(planted.c_str(), at.c_str());
        }
        closedir(d);
      }
    }
  }
  const std::string want = line_re(l, "TMPDIR " + tmpdir + " is not safe: " + home +
                                          " is owned by another user; set TMPDIR to "
                                          "another place");
  for (int i = 0; i < 20; i++) {
    run_result r = run({l}, {.env = {"TMPDIR=" + tmpdir}});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_TRUE(matches(r.err, want)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  // Every entry in nobody's tree is nobody's: root made nothing there.
  const std::string listing = tree_listing(home);
  EXPECT_EQ(listing.find(" 0\n"), std::string::npos) << listing;
}

// A plain shared /tmp: root's, 1777. Root and nobody both run there.
TEST(SafePaths, ASharedStickyTmpStillWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as nobody too";
  shared_area area;
  const std::string l = launcher_copy(area);
  const std::string tmp = area.dir / "tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  run_result r = run({l}, {.env = {"TMPDIR=" + tmp}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(parse_report(r.out)["argc"], "");
  r = run_as_nobody(l, tmp);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(parse_report(r.out)["argc"], "");
  EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
}

}  // namespace

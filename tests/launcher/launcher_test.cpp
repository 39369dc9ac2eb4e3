// The real launcher, run with bundles made at test time: what the program
// sees, how the launcher ends, its environment settings and its failures.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/elf.h"
#include "tests/launcher/harness.h"

namespace {

const char kBundleName[] = "corvane-[A-Za-z0-9]{6}";

class Launcher : public testing::Test {
 protected:
  void SetUp() override {
    launcher_ = make_bundle("default");
    ASSERT_FALSE(launcher_.empty());
    tmp_ = fresh_dir("tmp");
  }
  // Runs the launcher with TMPDIR set to this test's directory.
  run_result launch(const std::vector<std::string> &args, env_edits env = {}) {
    std::vector<std::string> argv = {launcher_};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), "TMPDIR=" + tmp_);
    return run(argv, {.env = env});
  }
  std::string launcher_, tmp_;
};

TEST_F(Launcher, ProgramSeesItsPathArgumentsAndEnvironment) {
  const std::vector<std::string> args = {"one", "", "two words", "--help", ""};
  run_result r = launch(args);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto rep = parse_report(r.out);
  EXPECT_EQ(rep["argc"], std::to_string(args.size() + 1));
  const std::string bundle = rep["CORVANE_BUNDLE_DIR"];
  EXPECT_TRUE(matches(bundle, "^" + tmp_ + "/" + kBundleName + "$")) << bundle;
  EXPECT_EQ(rep["argv[0]"], real(tmp_) + bundle.substr(tmp_.size()) + "/probe");
  EXPECT_EQ(rep["exe"], rep["argv[0]"]);
  for (size_t i = 0; i < args.size(); i++)
    EXPECT_EQ(rep["argv[" + std::to_string(i + 1) + "]"], args[i]) << i;
  EXPECT_EQ(rep["CORVANE_PROG_PATH"], real(launcher_));
  EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{}) << "bundle directory left behind";
}

TEST_F(Launcher, ProgPathResolvedThroughSymlinkAndRelativePath) {
  const std::string dir = fresh_dir("links");
  ASSERT_TRUE(sh_ok("ln -s " + quote(launcher_) + " " + quote(dir + "/via-link")));
  run_result r = run({dir + "/via-link", "x"}, {.env = {"TMPDIR=" + tmp_}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_report(r.out)["CORVANE_PROG_PATH"], real(launcher_));

  const std::string parent = launcher_.substr(0, launcher_.rfind('/'));
  r = run({"./" + base_name(launcher_)}, {.env = {"TMPDIR=" + tmp_}, .cwd = parent});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_report(r.out)["CORVANE_PROG_PATH"], real(launcher_));
}

TEST_F(Launcher, NoArgumentsAtAll) {
  // The kernel may supply an empty argument 0; either way the program gets
  // only its own path.
  run_result r = run({launcher_}, {.env = {"TMPDIR=" + tmp_}, .empty_argv = true});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto rep = parse_report(r.out);
  EXPECT_EQ(rep["argc"], "1");
  EXPECT_EQ(base_name(rep["argv[0]"]), "probe");
  EXPECT_EQ(rep["argv[0]"][0], '/');
}

TEST_F(Launcher, EndsAsTheProgramEnded) {
  struct {
    const char *action;
    int exit_code;  // -1: ended by signo
    int signo;
  } const cases[] = {
      {"exit:0", 0, 0},           {"exit:1", 1, 0},           {"exit:3", 3, 0},
      {"exit:255", 255, 0},       {"signal:15", -1, SIGTERM}, {"signal:9", -1, SIGKILL},
      {"signal:11", -1, SIGSEGV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.action);
    env_edits env = {std::string("CORVANE_TEST_ACTION=") + c.action};
#ifdef CORVANE_LAUNCHER_DYNAMIC
    // The sanitizer runtime would catch the SIGSEGV the launcher raises.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":handle_segv=0");
#endif
    run_result r = launch({}, env);
    if (c.exit_code >= 0) {
      ASSERT_EQ(r.term_signal, 0) << r.exit_status;
      EXPECT_EQ(r.exit_status, c.exit_code) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      ASSERT_NE(r.term_signal, 0) << r.exit_status << r.err;
      EXPECT_EQ(r.term_signal, c.signo);
    }
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{}) << "bundle directory left behind";
  }
}

// The program may run on the CPUs its caller allowed, no fewer and no more,
// whatever the launcher does about where itself and its helpers run.
TEST_F(Launcher, ProgramRunsOnTheCallersCpus) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
  ASSERT_FALSE(cpus.empty());
  // Every CPU, the last alone, every CPU but the last.
  std::vector<std::vector<int>> rows = {cpus, {cpus.back()}};
  if (cpus.size() > 2) rows.emplace_back(cpus.begin(), cpus.end() - 1);
  for (const auto &row : rows) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string want;
    for (int cpu : row) {
      CPU_SET(cpu, &set);
      want += std::to_string(cpu) + "\n";
    }
    SCOPED_TRACE(want);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    run_result r = launch({}, {"CORVANE_TEST_ACTION=cpus"});
    ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{}) << "bundle directory left behind";
  }
}

// Starts a launcher whose program waits for a signal; returns the program's
// pid once the program is ready. The launcher may not have its handlers yet,
// but it holds SIGINT and SIGTERM blocked from before the fork until they
// are in place: a signal sent from here on waits for them.
pid_t start_waiting(process &p, const std::string &launcher, const std::string &tmp,
                    const char *action) {
  p = start({launcher}, {.env = {"TMPDIR=" + tmp, std::string("CORVANE_TEST_ACTION=") + action}});
  std::string line = p.read_line(60000);
  EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
  return line.size() > 6 ? static_cast<pid_t>(atoi(line.c_str() + 6)) : 0;
}

// Each of SIGINT and SIGTERM reaches the program once. The launcher passes
// signals on from its one thread as they come, so a second copy of the
// first would go out before the other signal, which is sent only once the
// program has reported the first, and both are counted when the program
// reports.
TEST_F(Launcher, ForwardsInterruptAndTerminateOnce) {
  const struct {
    int first, closing;
    const char *first_line;
  } rows[] = {{SIGINT, SIGTERM, "first SIGINT\n"}, {SIGTERM, SIGINT, "first SIGTERM\n"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.first_line);
    process p;
    ASSERT_GT(start_waiting(p, launcher_, tmp_, "wait-count"), 0);
    ASSERT_EQ(kill(p.pid, row.first), 0);
    EXPECT_EQ(p.read_line(60000), row.first_line);
    ASSERT_EQ(kill(p.pid, row.closing), 0);
    run_result r = p.finish();
    ASSERT_EQ(r.term_signal, 0) << r.exit_status;
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "SIGINT=1 SIGTERM=1 SIGHUP=0\n");
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
  }
  // A forwarded signal that ends the program ends the launcher the same way.
  process p;
  ASSERT_GT(start_waiting(p, launcher_, tmp_, "wait-default"), 0);
  ASSERT_EQ(kill(p.pid, SIGINT), 0);
  run_result r = p.finish();
  ASSERT_NE(r.term_signal, 0) << r.exit_status;
  EXPECT_EQ(r.term_signal, SIGINT);
  EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
}

TEST_F(Launcher, IdentifyRequestExitsAtOnce) {
  const std::string bare = make_bundle("no-section", {.encoding = bundle_options::NO_SECTION});
  for (const std::string &l : {launcher_, bare}) {
    run_result r = run({l, "arg"}, {.env = {"TMPDIR=" + tmp_, "CORVANE_BOOTLOADER_IDENTIFY="}});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(list_dir(tmp_), std::vector<std::string>{});
  }
}

TEST_F(Launcher, TemporaryDirectorySettings) {
  // Absent: /tmp.
  run_result r = run({launcher_}, {.env = {"-TMPDIR"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string bundle = parse_report(r.out)["CORVANE_BUNDLE_DIR"];
  EXPECT_TRUE(matches(bundle, std::string("^/tmp/") + kBundleName + "$")) << bundle;
  EXPECT_EQ(bundle.size(), 19u);
  EXPECT_NE(access(bundle.c_str(), F_OK), 0) << "left behind";

  // A trailing slash doubles.
  r = launch({}, {"TMPDIR=" + tmp_ + "/"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(
      matches(parse_report(r.out)["CORVANE_BUNDLE_DIR"], "^" + tmp_ + "//" + kBundleName + "$"));

  // Relative: made absolute, so that the program may change directory and
  // still find its loader and libraries: it runs itself again from "/".
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(tmp_ + "/rel")));
  for (const char *rel : {"rel", "./rel/", "."}) {
    SCOPED_TRACE(rel);
    const std::string cwd = std::string(rel) == "." ? tmp_ + "/rel" : tmp_;
    r = run({launcher_},
            {.env = {std::string("TMPDIR=") + rel, "CORVANE_TEST_ACTION=rerun"}, .cwd = cwd});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto rep = parse_report(r.out);
    EXPECT_TRUE(matches(rep["CORVANE_BUNDLE_DIR"], "^" + real(tmp_) + "/rel/" + kBundleName + "$"))
        << rep["CORVANE_BUNDLE_DIR"];
    EXPECT_EQ(rep["argv[0]"].rfind(real(tmp_) + "/rel/corvane-", 0), 0u) << rep["argv[0]"];
    EXPECT_EQ(list_dir(tmp_ + "/rel"), std::vector<std::string>{});
  }

  // Missing.
  r = launch({}, {"TMPDIR=" + tmp_ + "/missing"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, base_name(launcher_) + ": Failed to create temporary directory in " + tmp_ +
                       "/missing: No such file or directory\n");
}

// A directory whose path has exactly n characters.
std::string dir_of_length(const std::string &base, size_t n) {
  std::string path = base;
  while (path.size() < n) {
    size_t part = std::min<size_t>(n - path.size() - 1, 200);
    if (part == 0) part = 1;  // cannot happen with a short base
    path += '/';
    path.append(part, 'd');
  }
  EXPECT_EQ(path.size(), n);
  sh_ok("mkdir -p " + quote(path));
  return path;
}

TEST_F(Launcher, LongestTemporaryDirectoryThatFits) {
  const std::string fits = dir_of_length(tmp_, 225);
  run_result r = run({launcher_}, {.env = {"TMPDIR=" + fits}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(parse_report(r.out)["CORVANE_BUNDLE_DIR"].size(), 240u);

  // One more is refused before anything is extracted; so is a relative
  // TMPDIR that is too long once made absolute.
  const std::string too_long = dir_of_length(tmp_ + "/x", 226);
  const std::string expected =
      base_name(launcher_) + ": TMPDIR is too long: 226 characters, at most 225\n";
  r = run({launcher_}, {.env = {"TMPDIR=" + too_long}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(list_dir(too_long), std::vector<std::string>{});
  const std::string cwd = too_long.substr(0, too_long.rfind('/'));
  r = run({launcher_}, {.env = {"TMPDIR=" + too_long.substr(cwd.size() + 1)}, .cwd = cwd});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(list_dir(too_long), std::vector<std::string>{});
}

TEST_F(Launcher, KeepTemps) {
  run_result r = launch({}, {"CORVANE_KEEP_TEMPS="});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto kept = list_dir(tmp_);
  ASSERT_EQ(kept.size(), 1u);
  auto members = list_dir(tmp_ + "/" + kept[0]);
  EXPECT_NE(std::find(members.begin(), members.end(), ".corvane.interp"), members.end());
  // Links are recreated as links with their relative targets.
  std::string target;
  sh_ok("readlink " + quote(tmp_ + "/" + kept[0] + "/.corvane.interp"), &target);
  EXPECT_EQ(target.find('/'), std::string::npos) << target;
}

TEST_F(Launcher, CleanupFailureIsReportedNotFatal) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  // The program mounts over an entry of its bundle, which is left, not
  // entered, and named; everything else still goes. With the namespace the
  // mount ends, leaving the entry under it.
  struct {
    const char *action;
    const char *left;
  } const rows[] = {
      {"mount", "busy"},           // a directory
      {"big-files-busy", "big9"},  // one of the large files unlinked at once
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.action);
    run_result r =
        run({"/usr/bin/unshare", "-m", launcher_},
            {.env = {"TMPDIR=" + tmp_, std::string("CORVANE_TEST_ACTION=") + row.action}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto left = list_dir(tmp_);
    ASSERT_EQ(left.size(), 1u);
    const std::string bundle = tmp_ + "/" + left[0];
    EXPECT_EQ(r.err, base_name(launcher_) + ": Failed to cleanup " + bundle + ": " + bundle + "/" +
                         row.left + " is a mount point\n");
    EXPECT_EQ(list_dir(tmp_ + "/" + left[0]), std::vector<std::string>{row.left});
    sh_ok("rm -rf " + quote(tmp_ + "/" + left[0]));
  }
}

// The largest files go first, several at once, then the walk removes the
// rest: more of them than go at once, one below a directory, a link to one.
TEST_F(Launcher, LargeFilesAreRemovedWithTheRest) {
  run_result r = run({launcher_}, {.env = {"TMPDIR=" + tmp_, "CORVANE_TEST_ACTION=big-files"}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(list_dir(tmp_).empty());
}

TEST_F(Launcher, ProgramLinkOutsideBundleIsRefused) {
  // Patching writes to whatever the link resolves to; a host file must not be
  // rewritten.
  const std::string victim = scratch() + "/victim";
  ASSERT_TRUE(sh_ok("cp " + quote(scratch() + "/probe") + " " + quote(victim)));
  const std::string before = read_file(victim);
  const std::string l = make_bundle("outside", {.prog_target = victim});
  run_result r = run({l}, {.env = {"TMPDIR=" + tmp_}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(matches(r.err, "Program " + victim + " is outside of bundle directory")) << r.err;
  EXPECT_EQ(read_file(victim), before);
}

std::string payload() {
  std::string p;
  for (int i = 0; i < 3000; i++) p += static_cast<char>('A' + i * 7 % 26);
  return p;
}

TEST_F(Launcher, RawAndXzExtractIdentically) {
  // Also with a tar stream that stops right after the last member's data:
  // the decoder ends in the call that yields those bytes.
  for (bool end_blocks : {true, false}) {
    SCOPED_TRACE(end_blocks ? "with end-of-archive blocks" : "ending after data");
    std::string listing[2];
    int i = 0;
    for (auto enc : {bundle_options::RAW, bundle_options::XZ}) {
      std::string name =
          std::string(enc == bundle_options::RAW ? "raw" : "xz") + (end_blocks ? "" : "-no-end");
      std::string l =
          make_bundle(name, {.encoding = enc, .end_blocks = end_blocks, .payload = payload()});
      std::string tmp = fresh_dir(name);
      run_result r = run({l}, {.env = {"TMPDIR=" + tmp, "CORVANE_KEEP_TEMPS="}});
      ASSERT_EQ(r.exit_status, 0) << r.err;
      auto kept = list_dir(tmp);
      ASSERT_EQ(kept.size(), 1u);
      const std::string dir = tmp + "/" + kept[0];
      EXPECT_EQ(read_file(dir + "/payload"), payload());
      sh_ok("cd " + quote(dir) + " && find . -printf '%p %y %m %s %l\\n' | sort", &listing[i++]);
    }
    EXPECT_EQ(listing[0], listing[1]);
  }
}

// Flips bits of the byte at off (negative: from the end).
std::function<void(std::string &)> flip(long off) {
  return [off](std::string &s) { s[off >= 0 ? off : s.size() + off] ^= 0x55; };
}

TEST_F(Launcher, DamagedStreamTailIsRefusedBeforeTheProgramRuns) {
  // Padding follows the end-of-archive blocks, so the last block's check,
  // the index and the footer lie beyond what the tar reader asks for: they
  // are verified all the same, on the sequential and the parallel path.
  for (const char *flags : {"", "-T2 --block-size=16KiB"}) {
    for (long off : {-1L, -10L, -20L, -30L}) {
      SCOPED_TRACE(std::string(flags) + " at " + std::to_string(off));
      std::string l =
          make_bundle(std::string("tail") + (*flags ? "-mt" : "") + std::to_string(-off),
                      {.xz_flags = flags, .payload = payload(), .damage = flip(off)});
      for (const char *threads : {"CORVANE_THREADS=1", "CORVANE_THREADS=4"}) {
        SCOPED_TRACE(threads);
        run_result r = run({l}, {.env = {"TMPDIR=" + tmp_, threads}});
        ASSERT_EQ(r.term_signal, 0) << r.exit_status;
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_TRUE(matches(r.err, "Failed to decode the xz archive: XZ_DATA_ERROR\n$")) << r.err;
        EXPECT_EQ(r.out, "") << "the program ran";
      }
    }
  }
}

struct fatal_case {
  const char *name;
  bundle_options opts;
  int status;
  // Regex of the one line without its newline; "<L>" is the launcher's
  // short name, "<B>" the bundle directory.
  const char *err;
  // When it fails: before the bundle directory exists, while the launcher
  // fills it, or in the child (its exec).
  enum { BEFORE, AFTER, CHILD } when;
  // Under qemu-user the emulator, not the kernel, opens the loader, so a
  // missing one is not an exec failure there.
  bool native_only = false;
};

// Every failure removes the bundle directory; with CORVANE_KEEP_TEMPS a
// launcher failure keeps it and says where, and a failure found before the
// directory exists creates nothing at all.
TEST_F(Launcher, FailuresAreReported) {
  const fatal_case cases[] = {
      {"no-section",
       {.encoding = bundle_options::NO_SECTION},
       2,
       "<L>: Failed to find .corvane.archive section",
       fatal_case::BEFORE},
      {"no-prog",
       {.prog_link = false},
       2,
       "<L>: Failed to get realpath for <B>/.corvane.prog: No such file or directory",
       fatal_case::AFTER},
      {"no-loader",
       {.loader = false},
       3,
       "<L>: Failed to execv\\(\\) <B>/probe: No such file or directory",
       fatal_case::CHILD,
       true},
      {"not-executable",
       {.prog_mode = "644"},
       3,
       "<L>: Failed to execv\\(\\) <B>/probe: Permission denied",
       fatal_case::CHILD},
      {"xz-header-crc",
       {.damage = flip(8)},
       2,
       "<L>: Failed to decode the xz archive: XZ_DATA_ERROR",
       fatal_case::AFTER},
      {"xz-big-dict",
       {.xz_flags = "--lzma2=dict=16MiB"},
       2,
       "<L>: Failed to decode the xz archive: XZ_MEMLIMIT_ERROR",
       fatal_case::AFTER},
      {"xz-cut",
       {.damage = [](std::string &s) { s.resize(s.size() / 2); }},
       2,
       "<L>: Failed to decode the xz archive: XZ_BUF_ERROR",
       fatal_case::AFTER},
      {"xz-corrupt-data",
       {.damage =
            [](std::string &s) {
              for (size_t i = 100; i < s.size() / 2; i += 97) s[i] ^= 0x5a;
            }},
       2,
       // Whatever the tar reader made of the damaged bytes, the decoder's
       // verdict is the cause reported.
       "<L>: Failed to decode the xz archive: XZ_DATA_ERROR",
       fatal_case::AFTER},
      {"raw-five-magic-bytes",
       {.encoding = bundle_options::RAW,
        .damage =
            [](std::string &s) {
              s = std::string(
                  "\xFD"
                  "7zXZ",
                  5);
            }},
       2,
       "<L>: the archive is not a tar, xz or zstd archive",
       fatal_case::BEFORE},
      {"raw-empty",
       {.encoding = bundle_options::RAW, .damage = [](std::string &s) { s.clear(); }},
       2,
       "<L>: the archive is not a tar, xz or zstd archive",
       fatal_case::BEFORE},
      {"raw-zeroed",
       {.encoding = bundle_options::RAW,
        .damage = [](std::string &s) { s.assign(s.size(), '\0'); }},
       2,
       "<L>: the archive is not a tar, xz or zstd archive",
       fatal_case::BEFORE},
      {"raw-cut-short",
       {.encoding = bundle_options::RAW, .damage = [](std::string &s) { s.resize(512 * 3 + 100); }},
       2,
       "<L>: Failed to extract probe: the archive ends early",
       fatal_case::AFTER},
      // The record of stored executables is read whole before any is
      // patched; a damaged one is refused, never half used.
      {"view-no-magic",
       {.view_record = "tree /a\nexec /probe\n"},
       2,
       "<L>: Invalid .corvane.view in <B>: no magic line",
       fatal_case::AFTER},
      {"view-exec-dotdot",
       {.view_record = "corvane view 1\nexec /a/../../probe\n"},
       2,
       "<L>: Invalid .corvane.view in <B>: a path that is not absolute and plain",
       fatal_case::AFTER},
      {"view-exec-bare",
       {.view_record = "corvane view 1\ntree /a\nexec\n"},
       2,
       "<L>: Invalid .corvane.view in <B>: a keyword line without its path or with more than its "
       "name",
       fatal_case::AFTER},
      {"truncated-program",
       {.truncate_program = true},
       2,
       "<L>: (INTERP|Section header table) outside of file: offset [0-9]+, .*file size [0-9]+",
       fatal_case::AFTER},
  };
  for (const fatal_case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.native_only && emulated()) continue;
    std::string l = make_bundle(c.name, c.opts);
    ASSERT_FALSE(l.empty());
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "CORVANE_KEEP_TEMPS" : "removed");
      std::string tmp = fresh_dir(c.name);
      env_edits env = {"TMPDIR=" + tmp};
      if (keep) env.push_back("CORVANE_KEEP_TEMPS=");
      run_result r = run({l}, {.env = env});
      ASSERT_EQ(r.term_signal, 0) << r.exit_status << r.err;
      EXPECT_EQ(r.exit_status, c.status) << r.err;
      const bool kept = keep && c.when != fatal_case::BEFORE;
      auto left = list_dir(tmp);
      EXPECT_EQ(left.size(), kept ? 1u : 0u);
      const std::string bundle = tmp + "/" + kBundleName;
      // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
      std::string re = "^";
      re += replace_all(replace_all(c.err, "<L>", base_name(l)), "<B>", bundle);
      if (kept && c.when == fatal_case::AFTER) {
        re += " \\(bundle directory kept: ";
        re += bundle;
        re += "\\)";
      }
      re += "\n$";
      EXPECT_TRUE(matches(r.err, re)) << "stderr: " << r.err << "\nexpected: " << re;
      EXPECT_EQ(r.out, "");
    }
  }
}

// Edits the launcher file itself: truncated, or an archive section header
// that points past the end.
TEST_F(Launcher, DamagedLauncherFile) {
  const std::string cut = scratch() + "/cut.launcher";
  std::string bytes = read_file(launcher_);
  mapped_file view{-1, bytes.size(), reinterpret_cast<uint8_t *>(bytes.data())};
  Elf64_Shdr *archive = nullptr;
  ASSERT_EQ(elf_find_section(&view, ".corvane.archive", &archive), ELF_OK);
  const uint64_t archive_off = archive->sh_offset;
  archive->sh_size = bytes.size();
  const std::string huge = scratch() + "/huge.launcher";
  write_file(huge, bytes);
  // Cut inside the section header table (at the end of the file).
  write_file(cut, read_file(launcher_).substr(0, bytes.size() - 100));
  ASSERT_TRUE(sh_ok("chmod 755 " + quote(cut) + " " + quote(huge)));

  run_result r = run({cut}, {.env = {"TMPDIR=" + tmp_}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(matches(r.err,
                      "^cut.launcher: Section header table outside of file: offset "
                      "[0-9]+, [0-9]+ entries, file size " +
                          std::to_string(bytes.size() - 100) + "\n$"))
      << r.err;

  r = run({huge}, {.env = {"TMPDIR=" + tmp_}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "huge.launcher: Archive section outside of file: offset " +
                       std::to_string(archive_off) + ", size " + std::to_string(bytes.size()) +
                       ", file size " + std::to_string(bytes.size()) + "\n");
}

}  // namespace

namespace {

// The product itself: static, small, and free of the C++ runtime's heavy parts.
TEST(LauncherBinary, StaticSmallAndPlain) {
#ifdef CORVANE_LAUNCHER_DYNAMIC
  GTEST_SKIP() << "the sanitizer build's launcher is dynamic";
#endif
  mapped_file *m = mmap_file(launcher_path().c_str(), true);
  EXPECT_EQ(elf_get_proghdr_by_type(m, PT_INTERP), nullptr) << "has a loader";
  EXPECT_EQ(elf_get_proghdr_by_type(m, PT_DYNAMIC), nullptr) << "is dynamically linked";
  // Our xz decoder and tar reader, and libzstd's decoder (about 135 KB).
  EXPECT_LE(m->size, 1200u * 1024u) << "size budget";
  const std::string bytes(reinterpret_cast<const char *>(m->data), m->size);
  for (const char *part :
       {"basic_ostream", "St9type_info", "__gxx_personality", "St13runtime_error"})
    EXPECT_EQ(bytes.find(part), std::string::npos) << part;
  unmap_file(m);
}

}  // namespace

// corvane bundle --trace on real programs that keep their data at paths
// compiled in: file (its magic database), tclsh (init.tcl), git (templates,
// the helpers in git-core). What the runs opened under /usr is in the
// archive; what they read elsewhere is listed and not stored.
#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

// The member names of a bundle, with their kinds ("- name", "l name").
std::vector<std::string> members(const std::string &bundle) {
  run_result r = run({ptest::corvane(), "list", bundle});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    // For a last line without a newline, nl is npos; substr then takes the rest of the text, and
    // setting at to the size ends the loop.
    std::string line = r.out.substr(at, nl - at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
    // "K MODE       SIZE NAME[ -> LINK]"
    if (line.size() < 8) continue;
    // The size is padded on the left, so its column is not fixed: skip blanks from offset 7, go to
    // the space behind the size, and the name starts after it. A line such as "- 0644       12
    // usr/a" becomes "- usr/a".
    size_t name = line.find(' ', line.find_first_not_of(' ', 7)) + 1;
    // A link's target is cut off, so tests can name a link member without knowing where it points.
    size_t arrow = line.find(" -> ", name);
    out.push_back(line.substr(0, 1) + " " +
                  line.substr(name, arrow == std::string::npos ? arrow : arrow - name));
  }
  return out;
}

// Compares whole entries, kind letter included: "- usr/x" does not match a directory or link of
// that name.
bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The lines after the host-files heading of bundle's output.
std::vector<std::string> host_list(const std::string &out) {
  std::vector<std::string> lines;
  size_t at = out.find("which stay the host's:\n");
  if (at == std::string::npos) return lines;
  // The text searched for ends in a newline, so this find cannot fail and at lands on the first
  // line of the list.
  at = out.find('\n', at) + 1;
  // The list's lines are indented by two spaces; the first line without the indent ends it. "
  // /etc/magic" is stored as "/etc/magic".
  while (at < out.size() && out.compare(at, 2, "  ") == 0) {
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at + 2, nl - at - 2));
    at = nl + 1;
  }
  return lines;
}

TEST(TraceBundle, FileTclshAndGitGetWhatTheyNeed) {
  temp_dir d;
  // A 1x1 PNG's signature and header chunk: enough for file to name it.
  const char png[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\10\2\0\0\0";
  // The bytes contain NULs, so the length is passed explicitly; the 1 taken off is the terminator
  // the literal adds.
  ptest::write_file(d / "a.png", std::string(png, sizeof png - 1));
  ptest::write_file(d / "t.tcl", "puts [expr {6 * 7}]\n");
  struct row {
    std::string program;
    std::vector<std::string> runs;
    std::vector<std::string> stored;  // members the runs must add
    std::string verbose;              // a -v line naming one
    std::vector<std::string> host;    // among the files listed as the host's
  } rows[] = {
      {"/usr/bin/file",
       {"a.png"},
       {"- usr/share/misc/magic.mgc"},
       "from the trace: /usr/share/misc/magic.mgc (opened)",
       {d / "a.png", "/etc/magic"}},
      {"/usr/bin/tclsh",
       {"t.tcl"},
       {"- usr/share/tcltk/tcl8.6/init.tcl"},
       "from the trace: /usr/share/tcltk/tcl8.6/init.tcl (opened)",
       {d / "t.tcl"}},
      {"/usr/bin/git",
       {"init -q r", "-C r -c user.name=a -c user.email=a@b commit -q --allow-empty -m 'one'"},
       {"d usr/share/git-core/templates/", "- usr/share/git-core/templates/description",
        "d usr/share/git-core/templates/hooks/", "- usr/lib/git-core/git"},
       "from the trace: /usr/share/git-core/templates (listed: its tree)",
       {d / "r/.git/HEAD"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.program);
    // A missing program counts as a failure, not a skip, but the other rows still run.
    if (!ptest::exists(r.program)) {
      ADD_FAILURE() << r.program << " is missing: scripts/install-deps.sh installs it";
      continue;
    }
    std::vector<std::string> argv = {ptest::corvane(), "bundle", r.program, "-o", d / "b", "-v"};
    // Each run is one argument that corvane itself splits, quotes included. Git's second run
    // commits in the repository r its first run made, so the order of the runs matters.
    for (const std::string &t : r.runs) argv.insert(argv.end(), {"--trace", t});
    // The scratch directory is both HOME and the working directory: relative names such as a.png
    // and r are found there, and the user's own git configuration stays out of the trace.
    run_result b = run(argv, {.env = {"HOME=" + d.path()}, .cwd = d.path()});
    ASSERT_EQ(b.exit_status, 0) << b.err;
    EXPECT_NE(b.out.find(r.verbose), std::string::npos) << b.out;
    std::vector<std::string> m = members(d / "b");
    for (const std::string &s : r.stored) EXPECT_TRUE(has(m, s)) << s << " is not in the bundle";
    std::vector<std::string> host = host_list(b.out);
    for (const std::string &h : r.host) EXPECT_TRUE(has(host, h)) << h << " not listed:\n" << b.out;
    // Read elsewhere, listed, never stored.
    for (const std::string &name : m)
      for (const char *top : {" etc/", " tmp/", " dev/", " root/", " proc/"})
        EXPECT_EQ(name.find(top), std::string::npos) << name;
    // The next row writes its bundle to the same path. With -f, rows that made no repository r
    // pass as well.
    ASSERT_TRUE(sh_ok("rm -rf " + quote(d / "r") + " " + quote(d / "b")));
  }
}

TEST(TraceBundle, TheProgramsStatusIsOnlyReported) {
  temp_dir d;
  ptest::write_file(d / "fail.tcl", "exit 3\n");
  run_result b = run({ptest::corvane(), "bundle", "/usr/bin/tclsh", "-o", d / "b", "-v", "--trace",
                      d / "fail.tcl"});
  // The traced script exits with 3, yet bundling must succeed, and what the script opened before
  // that must still be stored, as the last check shows.
  ASSERT_EQ(b.exit_status, 0) << b.err;
  EXPECT_NE(b.out.find("traced run '" + d / "fail.tcl" + "': exit status 3 after"),
            std::string::npos)
      << b.out;
  EXPECT_TRUE(has(members(d / "b"), "- usr/share/tcltk/tcl8.6/init.tcl"));
}

// --exclude leaves out a file only the trace would add, with no --data.
TEST(TraceBundle, ExcludeLeavesOutATracedFile) {
  temp_dir d;
  ptest::write_file(d / "t.tcl", "puts hello\n");
  const std::string init = "/usr/share/tcltk/tcl8.6/init.tcl";
  run_result b = run({ptest::corvane(), "bundle", "/usr/bin/tclsh", "-o", d / "b", "-v", "--trace",
                      d / "t.tcl", "--exclude", init});
  ASSERT_EQ(b.exit_status, 0) << b.err;
  EXPECT_NE(b.out.find("not from the trace: " + init + ": left out with --exclude"),
            std::string::npos)
      << b.out;
  std::vector<std::string> m = members(d / "b");
  // Member names carry no leading slash, so the first character of the absolute path is dropped
  // before the comparison.
  EXPECT_FALSE(has(m, "- " + init.substr(1)));
  EXPECT_TRUE(has(m, "- usr/share/locale/locale.alias"));  // the rest of what it opened
}

// The locale a traced run used is carried as a locale, never as data:
// C.UTF-8 the bundle carries already, another one as --locale would carry
// it, which the bundle then uses in an empty root.
TEST(TraceBundle, ALocaleTheRunUsedIsCarriedAsALocale) {
  temp_dir d;
  // Probes for one file of the German locale; without it that row is skipped and the C.UTF-8 row
  // still runs.
  const bool de = ptest::exists("/usr/lib/locale/de_DE.utf8/LC_TIME");
  if (!de)
    fprintf(stderr, "no de_DE.utf8 locale (scripts/install-deps.sh makes it): C.UTF-8 only\n");
  struct row {
    std::string lang, program, trace, carried;
  } rows[] = {
      {"C.UTF-8", "/usr/bin/grep", "-c x /etc/hostname", ".corvane.locale/C.utf8/LC_CTYPE"},
      {"de_DE.UTF-8", "/usr/bin/date", "-d @0 +%A", ".corvane.locale/de_DE.utf8/LC_TIME"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.lang);
    if (r.lang != "C.UTF-8" && !de) continue;
    const std::string b = d / "b";
    // LC_ALL and LC_TIME take precedence over LANG, so they are edited along with it to let the
    // row's LANG choose the locale. UTC fixes the weekday date prints for second 0.
    run_result m =
        run({ptest::corvane(), "bundle", r.program, "-o", b, "-v", "--trace", r.trace},
            {.env = {"LANG=" + r.lang, "-LC_ALL", "-LANGUAGE", "-LC_CTYPE", "-LC_TIME", "TZ=UTC"},
             .cwd = d.path()});
    ASSERT_EQ(m.exit_status, 0) << m.err;
    std::vector<std::string> names = members(b);
    EXPECT_TRUE(has(names, "- " + r.carried)) << m.out;
    // The leading space is the one after the kind letter, so this matches only names that begin
    // with usr/lib/locale and not the members under .corvane.locale.
    for (const std::string &n : names)
      EXPECT_EQ(n.find(" usr/lib/locale"), std::string::npos) << n << " stored as data";
    if (r.lang == "C.UTF-8") {
      EXPECT_NE(m.out.find("not from the trace: /usr/lib/locale/C.utf8: the locale every "
                           "bundle carries"),
                std::string::npos)
          << m.out;
      // The next row writes to the same path, so the bundle is removed once its checks are done.
      ASSERT_EQ(unlink(b.c_str()), 0);
      continue;
    }
    EXPECT_NE(m.out.find("from the trace: /usr/lib/locale/de_DE.utf8 (a locale: carried as "
                         "--locale de_DE.utf8)"),
              std::string::npos)
        << m.out;
    std::string why;
    // Besides a kernel that permits the empty root, the run needs a static launcher, because there
    // is no loader in that root to start a dynamic one.
    if (!can_make_empty_root(&why) ||
        !ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher")) {
      fprintf(stderr, "not run in an empty root: %s\n", why.c_str());
      continue;
    }
    // Second 0 is 1 January 1970, a Thursday. The German day name can only come from the LC_TIME
    // data the bundle carries, since the root has no locales of its own.
    run_result x = run_in_empty_root(
        {.program = b, .env = {"LANG=de_DE.UTF-8", "-LC_ALL", "-LC_TIME", "TZ=UTC"}},
        {"-d", "@0", "+%A"});
    EXPECT_EQ(x.out, "Donnerstag\n") << x.err;
  }
}

TEST(TraceBundle, RefusalsAreOneLine) {
  temp_dir d;
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  const std::string arm = env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
  // In the third row the empty --trace value is valid, a run without arguments, so the error is
  // about the timeout: 0 lies just below the range of 1 to 86400.
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"/usr/bin/file", "--trace", "'a.png"},
       "corvane: --trace ''a.png': a ' quote is not closed\n"},
      {{"/usr/bin/file", "--trace"},
       "corvane: --trace needs the program's arguments, quoted as one\nTry 'corvane --help'.\n"},
      {{"/usr/bin/file", "--trace", "", "--trace-timeout", "0"},
       "corvane: --trace-timeout needs a number of seconds from 1 to 86400\n"
       "Try 'corvane --help'.\n"},
      {{arm + "/usr/bin/sqlite3", "--sysroot", arm, "--trace", ":memory:"},
       "corvane: --trace runs the program on this machine (x86_64), which cannot run the "
       "aarch64 program " +
           arm + "/usr/bin/sqlite3\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.err);
    // Only the row whose program lies in the arm64 sysroot depends on that tree; without the
    // .complete marker it is passed over and the rest are checked.
    if (r.args[0].compare(0, arm.size(), arm) == 0 && !ptest::exists(arm + "/.complete")) {
      fprintf(stderr, "the aarch64 row needs the arm64 sysroot (make test makes it)\n");
      continue;
    }
    // The -o option goes before the row's arguments because one row ends in a bare --trace, which
    // has to stay last to be missing its value.
    std::vector<std::string> argv = {ptest::corvane(), "bundle", "-o", d / "b"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    run_result b = run(argv);
    EXPECT_EQ(b.exit_status, 1);
    // The whole error output is compared, so an extra line fails the row. No file may exist at the
    // output path either.
    EXPECT_EQ(b.err, r.err);
    EXPECT_FALSE(ptest::exists(d / "b"));
  }
}

}  // namespace

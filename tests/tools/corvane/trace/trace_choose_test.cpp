// What a traced run's paths add to a bundle, on a small installation in a
// sysroot made here: one path per rule, each with the rule it shows.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/trace/internal/choose.h"
#include "tools/corvane/trace/internal/tracer.h"

namespace {

using corvane::TRACE_EXEC;
using corvane::TRACE_LIST;
using corvane::TRACE_LOOKUP;
using corvane::TRACE_READ;
using corvane::TRACE_WRITE;

// Gives choose_traced hand-written maps from path to access flags, without running a program, and
// checks how it sorts them into data, locales, libraries, module directories, host files, warnings
// and notes. The first two tests build a sysroot on disk, because the choice depends on what lies
// at each path, and describe the bundle's limits in a trace_scope; the last uses an empty scope.
// Results are compared as text that joins each path with its reason, so a right path chosen for
// the wrong reason fails too.
std::vector<std::string> paths_of(const std::vector<corvane::traced_path> &v) {
  std::vector<std::string> out;
  for (const corvane::traced_path &p : v) out.push_back(p.path + " (" + p.why + ")");
  return out;
}

// Compares only the beginning of each line, so a test can leave out the tail of a message and
// still pin the path and the rule it names.
bool has_line(const std::vector<std::string> &lines, const std::string &start) {
  for (const std::string &l : lines)
    if (l.compare(0, start.size(), start) == 0) return true;
  return false;
}

TEST(TraceChoose, EachRuleOnASysroot) {
  temp_dir d;
  const std::string r = d / "root";
  // After the second cd, paths are relative to root/usr/share, so ../lib/locale is
  // root/usr/lib/locale. The link badtree/out climbs three levels to root and ends in
  // elsewhere/dir, outside the tree that holds it.
  ASSERT_TRUE(
      sh_ok("cd " + quote(d.path()) +
            " && mkdir -p root/usr/share/app/tree/y root/usr/share/big root/usr/share/dir"
            " root/usr/share/data-root root/usr/share/excluded root/usr/share/badtree"
            " root/usr/lib/x86_64-linux-gnu root/usr/bin root/elsewhere/dir"
            " && cd root/usr/share && echo d > app/data.txt && echo d2 > app/data2.txt"
            " && echo x > app/tree/x && echo z > app/tree/y/z && head -c 4096 /dev/zero > big/f1"
            " && head -c 4096 /dev/zero > big/f2 && echo f > data-root/f && echo f > excluded/f"
            " && ln -s ../../../elsewhere/dir badtree/out && echo t > ../bin/tool"
            " && mkdir -p ../lib/locale/C.utf8 ../lib/locale/de_DE.utf8/LC_MESSAGES"
            " && touch ../lib/locale/C.utf8/LC_CTYPE ../lib/locale/de_DE.utf8/LC_CTYPE"
            " ../lib/locale/de_DE.utf8/LC_MESSAGES/SYS_LC_MESSAGES ../lib/locale/locale-archive"));
  const std::string libs = r + "/usr/lib/x86_64-linux-gnu";
  ptest::compile("gcc", "int foo(void) { return 1; }\n", libs + "/libfoo.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libfoo.so.1"});
  ptest::compile("gcc", "int nss(void) { return 1; }\n", libs + "/libnss_test.so.2",
                 {"-shared", "-fPIC"});

  corvane::trace_scope scope;
  scope.sysroot = r;
  // These lists use paths as seen inside the sysroot, without its prefix, while most of the traced
  // paths below carry the prefix.
  scope.data_roots = {"/usr/share/data-root"};
  scope.excludes = {"/usr/share/excluded"};
  scope.library_dirs = {"/usr/lib/x86_64-linux-gnu"};
  // The two files in big take 4096 bytes each, 8192 together, which is over 6000; app/tree holds
  // just 4 bytes and fits. The warning checked below shows the same numbers as 8.0 KiB and 5.9
  // KiB.
  scope.tree_limit = 6000;  // big/ holds 8 KiB
  struct stat st;
  ASSERT_EQ(stat((r + "/usr/bin/tool").c_str(), &st), 0);
  // A held file is known by device and inode, not by its path, so it is recognized under whatever
  // name the run used. The traced tool must therefore turn up in none of the lists.
  scope.held.insert({st.st_dev, st.st_ino});
  {
    corvane::file_map m;
    std::string err;
    ASSERT_TRUE(succeeded(m.open(libs + "/libfoo.so.1"), &err)) << err;
    // The target is read from a library gcc has just built, so the ELF files made here match it on
    // whatever machine the test runs.
    ASSERT_TRUE(corvane::take(corvane::elf_read_info(m.view()), &scope.target, &err)) << err;
  }

  // The flags are bits and can be combined, as for app/tree. Paths with the sysroot's prefix come
  // back without it: the entry for data.txt is expected as /usr/share/app/data.txt.
  const std::map<std::string, uint8_t> traced = {
      {r + "/usr/share/app/data.txt", TRACE_READ},           // opened: data
      {"/usr/share/app/data2.txt", TRACE_READ},              // the host's path, the sysroot's copy
      {"/usr/share/not-in-sysroot", TRACE_READ},             // neither: the host's
      {r + "/usr/share/app/tree", TRACE_READ | TRACE_LIST},  // listed: its tree
      {r + "/usr/share/app/tree/x", TRACE_READ},             // inside that tree
      {r + "/usr/share/big", TRACE_LIST},                    // too large a tree
      {r + "/usr/share/big/f1", TRACE_READ},                 // so this one alone
      {r + "/usr/share/badtree", TRACE_LIST},                // a tree --data refuses
      {r + "/usr/share/dir", TRACE_LOOKUP},                  // a directory looked up: nothing
      {r + "/usr/share/data-root/f", TRACE_READ},            // stored by --data already
      {r + "/usr/share/excluded/f", TRACE_READ},             // left out
      {r + "/usr/share/gone", TRACE_WRITE},                  // written, then removed
      {r + "/usr/bin/tool", TRACE_EXEC},                     // the bundle holds this file
      {libs + "/libfoo.so.1", TRACE_READ},                   // a library: --add
      {libs + "/libnss_test.so.2", TRACE_READ},              // a name-service module
      {"/etc/passwd", TRACE_READ},                           // elsewhere: listed
      {"/tmp/out", TRACE_WRITE},                             // only written there: not listed
      {"/home/u/x", TRACE_LOOKUP},                           // only looked up there: not listed
      {"/proc/self/maps", TRACE_READ},                       // the kernel's: not listed
      {r + "/usr/lib/locale/C.utf8/LC_CTYPE", TRACE_READ},   // the bundle carries C.UTF-8
      {r + "/usr/lib/locale/de_DE.utf8/LC_CTYPE", TRACE_READ},  // another locale: --locale
      {r + "/usr/lib/locale/de_DE.utf8/LC_MESSAGES/SYS_LC_MESSAGES", TRACE_READ},
      {r + "/usr/lib/locale/locale-archive", TRACE_READ},  // no locale directory: data
  };
  corvane::trace_choice c;
  corvane::choose_traced(traced, scope, &c);
  // An exact comparison, so a path that should have been dropped fails it as surely as a missing
  // one. tree/x is absent because the tree entry covers it, while big/f1 stands by itself since
  // big was refused as a whole.
  EXPECT_EQ(paths_of(c.data), (std::vector<std::string>{
                                  "/usr/lib/locale/locale-archive (opened)",
                                  "/usr/share/app/data.txt (opened)",
                                  "/usr/share/app/data2.txt (opened)",
                                  "/usr/share/app/tree (listed: its tree)",
                                  "/usr/share/big/f1 (opened)",
                              }));
  // Two files of de_DE.utf8 were read, one of them in a subdirectory, and they give a single
  // locale name.
  EXPECT_EQ(c.locales, std::set<std::string>{"de_DE.utf8"});
  EXPECT_EQ(paths_of(c.libraries),
            std::vector<std::string>{"/usr/lib/x86_64-linux-gnu/libfoo.so.1 (opened: a library)"});
  // Of the paths outside the sysroot only those that were read count. The ones merely written or
  // looked up, and the one under /proc, leave no entry.
  EXPECT_EQ(c.host, (std::vector<std::string>{"/etc/passwd", "/usr/share/not-in-sysroot"}));
  // Checked with ASSERT before the texts: a third warning would mean that some other path was
  // complained about.
  ASSERT_EQ(c.warnings.size(), 2u);
  EXPECT_TRUE(has_line(c.warnings, "/usr/share/badtree was listed but is not added whole"));
  EXPECT_TRUE(has_line(c.warnings,
                       "/usr/share/big was listed but is not added whole (its files "
                       "take 8.0 KiB, more than the 5.9 KiB"));
  // Only the presence of these notes is required; additional ones would not fail the test.
  for (const char *n :
       {"/usr/share/not-in-sysroot: the sysroot has none",
        "/usr/share/excluded/f: left out with --exclude", "/usr/share/gone: gone after the run",
        "/usr/lib/x86_64-linux-gnu/libnss_test.so.2: a name-service module",
        "/usr/lib/locale/C.utf8: the locale every bundle carries"})
    EXPECT_TRUE(has_line(c.notes, n)) << n;
}

// A module loaded from a directory of its own brings every module of that
// directory (not its other files, nor what lies in its subdirectories);
// --trace-modules-only keeps the loaded ones only, also where the run
// listed the directory.
TEST(TraceChoose, ModuleDirectories) {
  temp_dir d;
  const std::string r = d / "root", mods = r + "/usr/lib/app/modules";
  // README and excluded.so are plain text. They lie beside the real modules to show that neither
  // is taken along with them.
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(mods + "/sub") + " && echo t > " + quote(mods + "/README") +
                    " && echo x > " + quote(mods + "/excluded.so")));
  for (const char *m : {"/a.so", "/b.so", "/sub/c.so"})
    ptest::compile("gcc", "int f(void) { return 1; }\n", mods + m, {"-shared", "-fPIC"});
  // No library directories are set, so a.so counts as data and not as a library, which the last
  // check of each row confirms.
  corvane::trace_scope base;
  base.sysroot = r;
  base.excludes = {"/usr/lib/app/modules/excluded.so"};
  {
    corvane::file_map m;
    std::string err;
    ASSERT_TRUE(succeeded(m.open(mods + "/a.so"), &err)) << err;
    ASSERT_TRUE(corvane::take(corvane::elf_read_info(m.view()), &base.target, &err)) << err;
  }
  const std::string a = "/usr/lib/app/modules/a.so (opened)";
  // The count of 2 stands for a.so and b.so; excluded.so, README and sub/c.so are not in it. Once
  // the directory was listed, its whole tree replaces the single entries and no module directory
  // is reported. With modules_only the listing changes nothing and a.so alone remains.
  struct row {
    const char *what;
    bool modules_only, listed;
    std::vector<std::string> data, module_dirs;
  } rows[] = {
      {"a module loaded",
       false,
       false,
       {a, "/usr/lib/app/modules/b.so (a module of /usr/lib/app/modules)"},
       {"/usr/lib/app/modules (modules: 2)"}},
      {"and its directory listed", false, true, {"/usr/lib/app/modules (listed: its tree)"}, {}},
      {"--trace-modules-only", true, false, {a}, {}},
      {"--trace-modules-only, listed", true, true, {a}, {}},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    // Each row works on its own copy, so a setting changed for one does not reach the next.
    corvane::trace_scope scope = base;
    scope.modules_only = w.modules_only;
    std::map<std::string, uint8_t> traced = {{mods + "/a.so", TRACE_READ}};
    // Adds the directory itself as read and listed, beside the module that was opened in it.
    if (w.listed) traced[mods] = TRACE_READ | TRACE_LIST;
    corvane::trace_choice c;
    corvane::choose_traced(traced, scope, &c);
    EXPECT_EQ(paths_of(c.data), w.data);
    EXPECT_EQ(paths_of(c.module_dirs), w.module_dirs);
    EXPECT_TRUE(c.libraries.empty());
  }
}

TEST(TraceChoose, TheShellARunStartsStaysTheHosts) {
  corvane::trace_scope scope;
  corvane::trace_choice c;
  // The shell was executed, not read, and lies in no sysroot. It is listed under the name the run
  // used, /bin/sh, even on systems where /bin is a link to /usr/bin.
  corvane::choose_traced({{"/bin/sh", TRACE_EXEC}}, scope, &c);
  EXPECT_TRUE(c.data.empty());
  EXPECT_EQ(c.host, std::vector<std::string>{"/bin/sh"});
}

}  // namespace

// Bundles that carry data trees (--data): what a tree's links, files and
// faults become in the archive, ELF objects of a tree loading their libraries
// from the bundle, and the bundled loader reaching none of the host's
// library lists.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

bool static_launcher() {
  run_result r = run({"readelf", "-l", ptest::bin_dir() + "/corvane-launcher"});
  return r.exit_status == 0 && r.out.find("INTERP") == std::string::npos;
}

// The line of `corvane list` naming member, or "".
std::string listed(const std::string &listing, const std::string &member) {
  size_t at = 0;
  while (at < listing.size()) {
    size_t nl = listing.find('\n', at);
    if (nl == std::string::npos) nl = listing.size();
    std::string line = listing.substr(at, nl - at);
    at = nl + 1;
    size_t name = line.find(' ' + member);
    if (name == std::string::npos) continue;
    size_t end = name + 1 + member.size();
    if (end == line.size() || line.compare(end, 4, " -> ") == 0) return line;
  }
  return "";
}

// A program that prints the first line of a file named relative to its own
// directory: how programs find their data.
const char READER[] =
    "#include <stdio.h>\n#include <string.h>\n#include <unistd.h>\n#include <libgen.h>\n"
    "int main(int argc, char **argv) {\n"
    "  char exe[4096]; ssize_t n = readlink(\"/proc/self/exe\", exe, sizeof exe - 1);\n"
    "  if (n < 0) return 9; exe[n] = 0; char *dir = dirname(exe);\n"
    "  for (int i = 1; i < argc; i++) {\n"
    "    char path[8192]; snprintf(path, sizeof path, \"%s/%s\", dir, argv[i]);\n"
    "    FILE *f = fopen(path, \"r\"); char line[256] = \"(none)\";\n"
    "    if (f) { if (!fgets(line, sizeof line, f)) line[0] = 0; fclose(f); }\n"
    "    line[strcspn(line, \"\\n\")] = 0; printf(\"%s: %s\\n\", argv[i], line);\n"
    "  }\n  return 0;\n}\n";

class DataTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // inst/bin/reader, its data in inst/share/app, other files elsewhere.
    ASSERT_EQ(sh("cd " + quote(d_.path()) +
                 " && mkdir -p inst/bin inst/share/app/sub inst/share/app/empty other/dir")
                  .exit_status,
              0);
    ptest::compile("gcc", READER, d_ / "inst/bin/reader", {});
    ptest::write_file(d_ / "inst/share/app/a.txt", "inside a\n");
    ptest::write_file(d_ / "inst/share/app/sub/b.txt", "inside b\n");
    ptest::write_file(d_ / "inst/share/app/tool.sh", "#!/bin/sh\n", 0750);
    ptest::write_file(d_ / "other/outside.txt", "outside\n");
    ptest::write_file(d_ / "other/dir/x", "x\n");
    ASSERT_EQ(sh("cd " + quote(d_ / "inst/share/app") + " && ln -s a.txt rel && ln -s " +
                 quote(d_ / "inst/share/app/sub") +
                 " abs && ln -s ../../../other/outside.txt out && ln -s nothing-here " + "dangling")
                  .exit_status,
              0);
  }

  // Bundles the reader with the given options; returns its result.
  run_result bundle(const std::vector<std::string> &extra, const std::string &out) {
    std::vector<std::string> argv = {
        ptest::corvane(), "bundle", d_ / "inst/bin/reader", "-o", out, "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
  }

  temp_dir d_;
};

TEST_F(DataTree, LinksInsideAreKeptLinksOutsideBecomeFiles) {
  std::string out = d_ / "b";
  run_result r = bundle({"--data", d_ / "inst/share/app"}, out);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string app = (d_ / "inst/share/app").substr(1);
  EXPECT_NE(r.out.find("stored /" + app + "/out as a copy of " + d_ / "other/outside.txt"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("left out /" + app + "/dangling: it links to nothing-here"),
            std::string::npos)
      << r.out;
  run_result l = run({ptest::corvane(), "list", out});
  ASSERT_EQ(l.exit_status, 0) << l.err;
  struct row {
    std::string member;
    std::string expect;  // start of the listed line, "" for absent
    std::string link;    // link target, if a link
  } rows[] = {
      {(d_ / "inst/bin/reader").substr(1), "- 0755", ""},
      {".corvane.prog", "l", (d_ / "inst/bin/reader").substr(1)},
      {app + "/", "d 0755", ""},
      {app + "/empty/", "d 0755", ""},
      {app + "/a.txt", "- 0644", ""},
      {app + "/tool.sh", "- 0750", ""},
      {app + "/sub/b.txt", "- 0644", ""},
      {app + "/rel", "l", "a.txt"},
      // An absolute link inside becomes relative, so it stays in the bundle.
      {app + "/abs", "l", "sub"},
      {app + "/out", "- 0644", ""},
      {app + "/dangling", "", ""},
      {"other/outside.txt", "", ""},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.member);
    std::string line = listed(l.out, w.member);
    if (w.expect.empty()) {
      EXPECT_EQ(line, "") << l.out;
      continue;
    }
    EXPECT_EQ(line.rfind(w.expect, 0), 0u) << line;
    if (!w.link.empty()) {
      EXPECT_NE(line.find(" -> " + w.link), std::string::npos) << line;
    }
  }

  std::string why;
  if (!can_make_empty_root(&why) || !static_launcher()) return;
  // In an empty root the program finds its data through every kind of entry.
  run_result x = run_in_empty_root(
      {.program = out},
      {"../share/app/a.txt", "../share/app/rel", "../share/app/abs/b.txt", "../share/app/out"});
  EXPECT_EQ(x.exit_status, 0) << x.err;
  EXPECT_EQ(x.out,
            "../share/app/a.txt: inside a\n../share/app/rel: inside a\n"
            "../share/app/abs/b.txt: inside b\n../share/app/out: outside\n");
}

TEST_F(DataTree, ExcludeLeavesOutAPartAndLinksIntoItBecomeFiles) {
  std::string out = d_ / "ex";
  run_result r = bundle({"--data", d_ / "inst/share/app", "--exclude", d_ / "inst/share/app/a.txt",
                         "--exclude", d_ / "inst/share/app/empty"},
                        out);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  run_result l = run({ptest::corvane(), "list", out});
  const std::string app = (d_ / "inst/share/app").substr(1);
  EXPECT_EQ(listed(l.out, app + "/a.txt"), "") << l.out;
  EXPECT_EQ(listed(l.out, app + "/empty/"), "") << l.out;
  EXPECT_EQ(listed(l.out, app + "/sub/b.txt").rfind("- 0644", 0), 0u) << l.out;
  // rel named a.txt, which is left out: it holds the file's bytes itself.
  EXPECT_EQ(listed(l.out, app + "/rel").rfind("- 0644          9 ", 0), 0u) << l.out;
}

TEST_F(DataTree, FaultsAreOneLineErrors) {
  // A second tree overlapping the first changes nothing; a file is stored
  // at its path; the program's own directory may be data too, and the
  // program is stored once, patched.
  run_result ok = bundle({"--data", d_ / "inst/share/app", "--data", d_ / "inst/share/app/sub",
                          "--data", d_ / "other/outside.txt", "--data", d_ / "inst/bin"},
                         d_ / "ok");
  ASSERT_EQ(ok.exit_status, 0) << ok.err;
  run_result l = run({ptest::corvane(), "list", d_ / "ok"});
  EXPECT_EQ(listed(l.out, (d_ / "other/outside.txt").substr(1)).rfind("- 0644", 0), 0u) << l.out;
  EXPECT_EQ(listed(l.out, (d_ / "other/dir/x").substr(1)), "") << l.out;
  const std::string prog = (d_ / "inst/bin/reader").substr(1);
  size_t copies = 0;
  for (size_t at = l.out.find(" " + prog + "\n"); at != std::string::npos;
       at = l.out.find(" " + prog + "\n", at + 1))
    copies += l.out.compare(at - 3, 3, " ->") != 0;
  EXPECT_EQ(copies, 1u) << l.out;
  ASSERT_EQ(run({ptest::corvane(), "extract", d_ / "ok", d_ / "okx"}).exit_status, 0);
  run_result interp = run({"readelf", "-l", d_ / "okx/" + prog});
  EXPECT_NE(interp.out.find(std::string(256, 'i')), std::string::npos) << interp.out;

  ASSERT_EQ(sh("ln -s ../../../other/dir " + quote(d_ / "inst/share/app/todir") + " && mkfifo " +
               quote(d_ / "other/fifo"))
                .exit_status,
            0);
  ptest::write_file(d_ / "other/secret", "no\n", 0);
  ASSERT_EQ(mkdir((d_ / "other/plugins").c_str(), 0755), 0);
  // A plugin linked against a library that is then removed.
  ptest::compile("gcc", "int gone(void) { return 1; }\n", d_ / "libgone.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libgone.so.1"});
  ptest::compile("gcc", "int gone(void);\nint plug(void) { return gone(); }\n",
                 d_ / "other/plugins/plug.so",
                 {"-shared", "-fPIC", "-L" + d_.path(), "-l:libgone.so.1"});
  ASSERT_EQ(unlink((d_ / "libgone.so.1").c_str()), 0);
  struct row {
    const char *what;
    std::vector<std::string> extra;
    std::string message;
    bool as_nobody = false;  // a file unreadable to root does not exist
  } rows[] = {
      {"a link to a directory outside",
       {"--data", d_ / "inst/share/app"},
       d_ / "inst/share/app/todir links to the directory ../../../other/dir outside the data; "
            "give that directory its own --data"},
      {"a missing path", {"--data", d_ / "nope"}, "--data " + d_ / "nope" + ": No such file"},
      {"--exclude of a missing path",
       {"--data", d_ / "inst/share/app/sub", "--exclude", d_ / "inst/share/app/sub/nope"},
       "--exclude " + d_ / "inst/share/app/sub/nope" + ": No such file"},
      {"--exclude outside the data",
       {"--data", d_ / "inst/share/app/sub", "--exclude", d_ / "other"},
       "--exclude " + d_ / "other" + ": not inside a --data tree"},
      {"a special file", {"--data", d_ / "other/fifo"}, "a device, pipe or socket"},
      // What an object of the data needs must come along, or nothing does.
      {"a plugin whose library is missing",
       {"--data", d_ / "other/plugins"},
       "cannot find libgone.so.1 needed by " + d_ / "other/plugins/plug.so"},
      {"the whole root", {"--data", "/"}, "the whole root cannot be data"},
      {"an unreadable file",
       {"--data", d_ / "other/secret"},
       "cannot read " + d_ / "other/secret" + ": Permission denied",
       true},
  };
  chmod(d_.path().c_str(), 0755);
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::string out = d_ / ("bad" + std::to_string(n++));
    std::vector<std::string> argv = {ptest::corvane(), "bundle", d_ / "inst/bin/reader", "-o", out};
    argv.insert(argv.end(), w.extra.begin(), w.extra.end());
    if (w.as_nobody && geteuid() == 0)
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    run_result r = run(argv);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("corvane: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(ptest::exists(out));
  }
}

// An ELF object of a data tree (a plugin) needs a library that only its own
// DT_RUNPATH finds; the library goes to the bundle directory, the plugin
// loses the RUNPATH and still loads in an empty root.
TEST(DataObjects, PluginLibrariesComeFromTheBundle) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!static_launcher()) GTEST_SKIP() << "the launcher is dynamically linked in this build";
  temp_dir d;
  ASSERT_EQ(sh("mkdir -p " + quote(d / "inst/bin") + " " + quote(d / "inst/lib/plug") + " " +
               quote(d / "inst/lib/private"))
                .exit_status,
            0);
  ptest::compile("gcc", "int dep(void) { return 40; }\n", d / "inst/lib/private/libdep.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libdep.so.1"});
  ptest::compile("gcc", "int dep(void);\nint plugin(void) { return dep() + 2; }\n",
                 d / "inst/lib/plug/plug.so",
                 {"-shared", "-fPIC", "-L" + d / "inst/lib/private", "-l:libdep.so.1",
                  "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../private"});
  ptest::compile(
      "gcc",
      "#include <dlfcn.h>\n#include <stdio.h>\n#include <libgen.h>\n#include <unistd.h>\n"
      "int main(void) {\n"
      "  char exe[4096]; ssize_t n = readlink(\"/proc/self/exe\", exe, sizeof exe - 1);\n"
      "  exe[n < 0 ? 0 : n] = 0; char p[8192];\n"
      "  snprintf(p, sizeof p, \"%s/../lib/plug/plug.so\", dirname(exe));\n"
      "  void *h = dlopen(p, RTLD_NOW);\n"
      "  if (!h) { puts(dlerror()); return 5; }\n"
      "  int (*f)(void) = (int (*)(void))dlsym(h, \"plugin\");\n  return f();\n}\n",
      d / "inst/bin/host", {"-ldl"});
  ASSERT_EQ(run({d / "inst/bin/host"}).exit_status, 42);

  run_result r = run({ptest::corvane(), "bundle", d / "inst/bin/host", "-o", d / "b", "--data",
                      d / "inst/lib/plug", "-v"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("removed the search path of " + d / "inst/lib/plug/plug.so"),
            std::string::npos)
      << r.out;
  r = run({ptest::corvane(), "extract", d / "b", d / "x"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(ptest::exists(d / "x/libdep.so.1"));
  r = run({"readelf", "-d", d / "x" + d / "inst/lib/plug/plug.so"});
  EXPECT_EQ(r.out.find("RUNPATH"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NODEFLIB"), std::string::npos) << r.out;
  r = run_in_empty_root({.program = d / "b"}, {});
  EXPECT_EQ(r.exit_status, 42) << r.out << r.err;
}

// The bundled loader consults neither the host's ld.so.cache (which
// DF_1_NODEFLIB stops only for the default directories) nor its
// ld.so.preload; nor do the default directories reach a bundled object.
TEST(HostLibraries, TheBundledLoaderReachesNone) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (std::string(CORVANE_ARCH) != "x86_64") GTEST_SKIP() << "its fake root is x86_64's";
  if (!static_launcher()) GTEST_SKIP() << "the launcher is dynamically linked in this build";
  temp_dir d;
  std::string root = d / "fake";
  ASSERT_EQ(sh("mkdir -p " + quote(root + "/opt/leak") + " " +
               quote(root + "/lib/x86_64-linux-gnu") + " " + quote(root + "/etc"))
                .exit_status,
            0);
  const char LEAK[] =
      "#include <stdio.h>\n__attribute__((constructor)) static void hello(void) { "
      "puts(\"host library ran\"); }\nint leak(void) { return 1; }\n";
  ptest::compile("gcc", LEAK, root + "/opt/leak/libleak.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libleak.so.1"});
  ptest::compile("gcc", LEAK, root + "/lib/x86_64-linux-gnu/libdefault.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libdefault.so.1"});
  ptest::write_file(root + "/etc/ld.so.conf", "/opt/leak\n");
  run_result r = run({"ldconfig", "-r", root, "-f", "/etc/ld.so.conf", "-C", "/etc/ld.so.cache"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The cache holds both, so an unsealed loader would find libleak.
  r = run({"ldconfig", "-p", "-C", root + "/etc/ld.so.cache"});
  EXPECT_NE(r.out.find("libleak.so.1 (libc6,x86-64) => /opt/leak/libleak.so.1"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("libdefault.so.1"), std::string::npos) << r.out;
  ptest::compile("gcc",
                 "#include <dlfcn.h>\n#include <stdio.h>\n"
                 "int main(int argc, char **argv) {\n"
                 "  for (int i = 1; i < argc; i++)\n"
                 "    printf(\"%s %s\\n\", argv[i], dlopen(argv[i], RTLD_NOW) ? \"loaded\" : "
                 "\"missing\");\n  return 0;\n}\n",
                 d / "opener", {"-ldl"});
  r = run({ptest::corvane(), "bundle", d / "opener", "-o", d / "b", "-v"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("reads neither the host's ld.so.cache nor its ld.so.preload"),
            std::string::npos)
      << r.out;

  // Without the sealing, the cache would find /opt/leak and the preload
  // list would run the library before main.
  r = run_in_empty_root(
      {.program = d / "b",
       .files = {{"/etc/ld.so.cache", ptest::read_file(root + "/etc/ld.so.cache")},
                 {"/etc/ld.so.preload", "/opt/leak/libleak.so.1\n"},
                 {"/opt/leak/libleak.so.1", ptest::read_file(root + "/opt/leak/libleak.so.1")},
                 {"/lib/x86_64-linux-gnu/libdefault.so.1",
                  ptest::read_file(root + "/lib/x86_64-linux-gnu/libdefault.so.1")}}},
      {"libleak.so.1", "libdefault.so.1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "libleak.so.1 missing\nlibdefault.so.1 missing\n");
}

}  // namespace

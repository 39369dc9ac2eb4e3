// libcorvane-view.so in a program of this build that needs it as a bundled
// program does: what each path call reaches, inside a stored tree, beside
// it and out of it, and what a host program it starts sees.
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace {

void put(const std::string &path, const std::string &text, unsigned mode = 0644) {
  ASSERT_EQ(sh("mkdir -p " + quote(path.substr(0, path.rfind('/')))).exit_status, 0);
  write_file(path, text, mode);
}

class ViewCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    char *r = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(r, nullptr);
    s_ = r;
    free(r);
    b_ = s_ + "/bundle";
    // The host: its own copy of the stored tree, a sibling sharing its
    // name as a prefix, files out of the tree.
    put(s_ + "/t/f", "host\n");
    put(s_ + "/t/onlyhost", "h\n");
    put(s_ + "/t-x/f", "sibling\n");
    put(s_ + "/tt", "tt\n");
    put(s_ + "/outside", "outside\n");
    // The bundle directory: the library, the record, the bundle's copy.
    put(b_ + "/.corvane.view", "corvane view 1\ntree " + s_ + "/t\n");
    put(b_ + s_ + "/t/f", "bundle\n");
    put(b_ + s_ + "/t/sub/g", "g\n");
    put(b_ + s_ + "/t/bin/tool", "#!/bin/sh\necho tool \"$1\"\n", 0755);
    ASSERT_EQ(symlink("sub/g", (b_ + s_ + "/t/in").c_str()), 0);
    ASSERT_EQ(symlink((s_ + "/outside").c_str(), (b_ + s_ + "/t/out").c_str()), 0);
    const std::string cc = CORVANE_TEST_CC;
    put(s_ + "/m.c", "int corvane_m(void) { return 7; }\n");
    ASSERT_EQ(run({cc, "-shared", "-fPIC", "-o", b_ + s_ + "/t/m.so", s_ + "/m.c"}).exit_status, 0);
    ASSERT_EQ(run({"cp", CORVANE_VIEW_LIB, b_ + "/libcorvane-view.so"}).exit_status, 0);
    // Needed first and found in the bundle directory, as in a bundle.
    run_result r2 =
        run({cc, "-O1", "-o", b_ + "/probe",
             std::string(CORVANE_SOURCE_DIR) + "/tests/preload/view/data/view_probe.c",
             std::string(CORVANE_SOURCE_DIR) + "/tests/preload/view/data/view_probe_more.c",
             "-Wl,--no-as-needed", b_ + "/libcorvane-view.so", "-Wl,-rpath," + b_, "-ldl"});
    ASSERT_EQ(r2.exit_status, 0) << r2.err;
  }

  std::vector<std::string> probe(const std::vector<std::string> &ops, const std::string &cwd = "") {
    std::vector<std::string> argv = {b_ + "/probe"};
    for (const std::string &op : ops) argv.push_back(replace(op));
    run_result r =
        run(argv, {.env = {"PATH=" + s_ + "/t/bin:/usr/bin:/bin", "-LOCPATH"}, .cwd = cwd});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // "S" in an operation or expected line stands for the scratch directory.
  std::string replace(std::string s) const {
    for (size_t at = 0; (at = s.find("S/", at)) != std::string::npos; at += s_.size())
      s.replace(at, 1, s_);
    return s;
  }

  temp_dir dir_;
  std::string s_, b_;
};

TEST_F(ViewCalls, ReachTheBundlesCopyOfStoredTrees) {
  struct {
    const char *op, *want;
  } rows[] = {
      {"cat S/t/f", "bundle"},
      {"fopen S/t/f", "bundle"},
      {"cat S/t/onlyhost", "error ENOENT"},  // the bundle's tree is the whole truth
      {"cat S/t-x/f", "sibling"},            // a prefix of the tree's path, not inside
      {"cat S/tt", "tt"},
      {"cat S/t/in", "g"},         // a link inside the tree
      {"cat S/t/out", "outside"},  // a link pointing out of it: the host's file
      {"readlink S/t/in", "sub/g"},
      {"ls S/t", "bin f in m.so out sub"},
      {"stat S/t/sub", "dir"},
      {"access S/t/f", "ok"},
      {"cat S/t/sub/../f", "bundle"},
      {"cat S/t/../tt", "tt"},  // ".." out of the tree
      {"realpath S/t/in", "S/t/sub/g"},
      {"openat S/t sub/g", "g"},  // a directory descriptor inside the tree
      {"openat S/t ../tt", "tt"},
      {"openat S/ t/f", "bundle"},  // one above the tree
      {"dlopen S/t/m.so", "loaded"},
      // Relative names after chdir into the tree.
      {"cd S/t", "ok"},
      {"pwd", "S/t"},
      {"cat f", "bundle"},
      {"cat ../tt", "tt"},
      {"cat ../t-x/f", "sibling"},
      {"realpath sub", "S/t/sub"},
      {"cd sub", "ok"},
      {"pwd", "S/t/sub"},
      {"cat ../../t/f", "bundle"},
      // And from a directory above it.
      {"cd S/", "ok"},
      {"cat t/f", "bundle"},
      {"cat tt", "tt"},
      // A stored executable found through PATH.
      {"runp tool x", "tool x"},
      {"run S/t/bin/tool y", "tool y"},
      // The host's shell sees the host's files, and no variable of ours.
      {"sh cat S/t/f", "host"},
      {"sh echo ${LOCPATH-unset} ${GCONV_PATH-unset}", "unset unset"},
      {"env LOCPATH", "(unset)"},
  };
  std::vector<std::string> ops;
  for (const auto &row : rows) ops.push_back(row.op);
  std::vector<std::string> got = probe(ops);
  ASSERT_EQ(got.size(), ops.size());
  for (size_t i = 0; i < ops.size(); i++) EXPECT_EQ(got[i], replace(rows[i].want)) << rows[i].op;
}

// Started in the host's copy of a tree, relative names reach the bundle's.
TEST_F(ViewCalls, StartedInsideTheHostsCopy) {
  std::vector<std::string> got =
      probe({"cat f", "cat onlyhost", "cat sub/g", "ls .", "pwd"}, s_ + "/t");
  EXPECT_EQ(got, (std::vector<std::string>{"bundle", "error ENOENT", "g", "bin f in m.so out sub",
                                           s_ + "/t"}));
}

// Calls the C library accepts with odd arguments give its own results.
TEST_F(ViewCalls, OrdinaryCallsKeepTheirResults) {
  struct {
    const char *op, *want;
  } rows[] = {
      {"stat-null", "-1 EFAULT"},
      {"access-null", "-1 EFAULT"},
      {"freopen-null", "ok"},           // reopens the stream's own file
      {"cat S/t/f/", "error ENOTDIR"},  // a file named as a directory
      {"stat S/t/sub/", "dir"},
      {"stat S/t/sub/.", "dir"},
      {"cat S/t/sub/../f/", "error ENOTDIR"},
      {"toolong S/t", "ENAMETOOLONG"},  // never the host's path instead
      {"sys-getpid", "same"},           // syscall() passes other numbers through
  };
  std::vector<std::string> ops;
  for (const auto &row : rows) ops.push_back(row.op);
  std::vector<std::string> got = probe(ops);
  ASSERT_EQ(got.size(), ops.size());
  for (size_t i = 0; i < ops.size(); i++) EXPECT_EQ(got[i], replace(rows[i].want)) << rows[i].op;
}

// Walks, listings, syscall() and directory descriptors however made see the
// bundle's copy and report the tree's own paths.
TEST_F(ViewCalls, WalksAndDescriptorsSeeTheBundlesCopy) {
  // nftw's files (its directories before their entries are not noted).
  const std::string all = "S/t/bin/tool S/t/f S/t/in S/t/m.so S/t/out S/t/sub/g";
  struct {
    const char *op, *want;
  } rows[] = {
      {"fts S/t", "S/t S/t/bin S/t/bin/tool S/t/f S/t/in S/t/m.so S/t/out S/t/sub S/t/sub/g"},
      {"fts S/t/sub", "S/t/sub S/t/sub/g"},
      {"nftw S/t", all.c_str()},
      {"nftw-chdir S/t/sub", "S/t/sub S/t/sub/g"},
      {"glob S/t/*", "S/t/bin S/t/f S/t/in S/t/m.so S/t/out S/t/sub"},
      {"glob S/t/onlyh*", "glob 3"},  // GLOB_NOMATCH: the host's name is not there
      {"scandirat S/ t", "bin f in m.so out sub"},
      {"statx S/t/f", "size 7"},
      {"statx S/t/onlyhost", "error ENOENT"},
      {"fd-rel S/ t/f", "bundle"},  // a directory above the tree opened by a relative name
      {"fd-dup S/ t/f", "bundle"},
      {"fd-dupfd S/ t/f", "bundle"},  // numbered past 4096
      {"fd-dup2 S/ t/f", "bundle"},
      {"fd-rel S/ t/onlyhost", "error ENOENT"},
      {"fd-rel S/ tt", "tt"},
      // A change of directory through syscall() is followed too.
      {"cd /usr", "ok"},  // from a directory of the host's alone
      {"sys-cd S/", "ok"},
      {"cat t/f", "bundle"},
      {"sys-cd S/t/sub", "ok"},
      {"cat ../f", "bundle"},
      {"pwd", "S/t/sub"},
  };
  std::vector<std::string> ops;
  for (const auto &row : rows) ops.push_back(row.op);
  std::vector<std::string> got = probe(ops);
  ASSERT_EQ(got.size(), ops.size());
  for (size_t i = 0; i < ops.size(); i++) EXPECT_EQ(got[i], replace(rows[i].want)) << rows[i].op;
}

// Everything of the host's copy: names, types, modes, owners, sizes, times.
std::string listing(const std::string &dir) {
  std::string out;
  EXPECT_TRUE(sh_ok(
      "cd " + quote(dir) + " && find . -printf '%p %y %m %U %G %s %T@ %C@ %l\\n' | sort", &out));
  return out;
}

// No call under a stored tree, nor a walk that deletes, changes the host's
// copy of it, which holds a file the bundle's lacks.
TEST_F(ViewCalls, NothingOfTheHostChanges) {
  const std::string before = listing(s_ + "/t");
  ASSERT_NE(before.find("./onlyhost"), std::string::npos);
  std::vector<std::string> got = probe({"change-all S/t"});
  ASSERT_EQ(got.size(), 1u);
  // Each call did its work, in the bundle's copy.
  std::istringstream words(got[0]);
  for (std::string w; words >> w;) {
    if (w.rfind("setxattr=", 0) == 0 || w.rfind("lsetxattr=", 0) == 0 ||
        w.rfind("removexattr=", 0) == 0)
      continue;  // user attributes: as the file system allows
    EXPECT_EQ(w.substr(w.find('=')), "=ok") << w << " in " << got[0];
  }
  for (const char *made :
       {"f.link", "f.linkat", "f.sym", "f.symat", "fifo1", "fifo4", "sock", "spawned", "new2.r"})
    EXPECT_FALSE(path_exists(s_ + "/t/" + made)) << made;
  EXPECT_TRUE(path_exists(b_ + s_ + "/t/f.link"));
  EXPECT_TRUE(path_exists(b_ + s_ + "/t/spawned"));
  EXPECT_TRUE(path_exists(b_ + s_ + "/t/sock"));
  EXPECT_EQ(listing(s_ + "/t"), before);

  // A walk that deletes all it finds empties the bundle's copy only.
  got = probe({"fts-rm S/t", "ls S/t"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].find("onlyhost"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "error ENOENT");
  EXPECT_FALSE(path_exists(b_ + s_ + "/t"));
  EXPECT_EQ(listing(s_ + "/t"), before);
}

// A bundle that stores single files: every directory on the way to them
// is a directory in the view, where the host lacks it (S/deep) and where
// it has it with other entries (S/half), whose listing then shows the
// host's names and the one that leads into the bundle.
TEST_F(ViewCalls, DirectoriesAboveStoredFilesExist) {
  put(b_ + "/.corvane.view",
      replace("corvane view 1\ntree S/t\ntree S/deep/a/b/file\ntree S/half/x/file\n"));
  put(b_ + s_ + "/deep/a/b/file", "deep\n");
  put(b_ + s_ + "/half/x/file", "half\n");
  put(s_ + "/half/other", "other\n");
  struct {
    const char *op, *want;
  } rows[] = {
      {"stat S/deep", "dir"},
      {"stat S/deep/a/b", "dir"},
      {"stat S/deep/a/b/file", "file"},
      {"stat S/deep/a/../a/b/", "dir"},
      {"stat S/deep/none", "error ENOENT"},
      {"stat S/deep/a/b/file/x", "error ENOTDIR"},
      {"stat S/half/x", "dir"},
      {"stat S/half/none", "error ENOENT"},
      {"access S/deep/a", "ok"},
      {"statx S/deep/a/b/file", "size 5"},
      {"statx S/deep/a", "size *"},  // through syscall(): found, whatever its size
      {"ls S/deep", "a"},
      {"ls S/deep/a/b", "file"},
      {"ls S/half", "other x"},
      {"ls S/", "bundle deep half m.c outside t t-x tt"},
      {"ls S/half/x", "file"},
      {"scandir S/half", "other x"},
      {"scandir S/deep/a", "b"},
      {"scandir S/none", "error ENOENT"},
      {"openat S/deep a/b/file", "deep"},
      {"cat S/half/other", "other"},
      {"cd S/deep/a", "ok"},
      {"pwd", "S/deep/a"},
      {"cat b/file", "deep"},
      {"ls .", "b"},
      {"stat ../a/b", "dir"},
      {"cd S/half", "ok"},
      {"cat x/file", "half"},
      {"cat other", "other"},
  };
  std::vector<std::string> ops;
  for (const auto &row : rows) ops.push_back(row.op);
  std::vector<std::string> got = probe(ops);
  ASSERT_EQ(got.size(), ops.size());
  for (size_t i = 0; i < ops.size(); i++) {
    const std::string want = replace(rows[i].want);
    if (want.back() == '*')
      EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u)
          << rows[i].op << ": " << got[i];
    else
      EXPECT_EQ(got[i], want) << rows[i].op;
  }
  // Nothing of this is made on the host.
  EXPECT_FALSE(path_exists(s_ + "/deep"));
  EXPECT_FALSE(path_exists(s_ + "/half/x"));
}

// In a cache entry (a bundle directory with the launcher's stamp) every
// changing call under a stored tree or the entry itself fails with EROFS,
// and nothing of either changes; reading goes on, and changes elsewhere are
// the program's. Without the stamp (a fresh directory) the same calls
// change the bundle's copy (NothingOfTheHostChanges).
TEST_F(ViewCalls, ACacheEntryIsReadOnly) {
  put(b_ + "/.corvane.stamp", "stamp\n", 0400);
  put(b_ + "/f", "entry\n");
  put(s_ + "/free/f", "free\n");
  const std::string host = listing(s_ + "/t"), entry = listing(b_);
  struct {
    const char *dir;
    bool refused;
  } rows[] = {{"S/t", true}, {"S/t/sub", true}, {"S/bundle", true}, {"S/free", false}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.dir);
    std::vector<std::string> got = probe({std::string("change-all ") + row.dir});
    ASSERT_EQ(got.size(), 1u);
    std::istringstream words(got[0]);
    size_t n = 0;
    for (std::string w; words >> w; n++) {
      // What the refused templates left; a spawn whose file action was
      // refused (and so dropped) runs without it; connect changes nothing
      // (and finds no socket, its bind refused).
      if (w.rfind("names=", 0) == 0 || w.rfind("spawn_addopen=", 0) == 0 ||
          w.rfind("connect=", 0) == 0)
        continue;
      const std::string result = w.substr(w.find('=') + 1);
      if (row.refused)
        EXPECT_EQ(result, "EROFS") << w;
      else
        EXPECT_NE(result, "EROFS") << w;
    }
    EXPECT_GT(n, 40u) << got[0];
  }
  EXPECT_EQ(listing(s_ + "/t"), host);
  EXPECT_EQ(listing(b_), entry);
  EXPECT_TRUE(path_exists(s_ + "/free/spawned"));
  // Reading is as before, through every kind of path.
  EXPECT_EQ(probe({"cat S/t/f", "fopen S/t/sub/g", "cat S/bundle/f"}),
            (std::vector<std::string>{"bundle", "g", "entry"}));
}

// A malloc of the program's that opens a file on its first use is called
// from the view's own set-up: the open is answered at once (no wait on the
// set-up it is part of), and the program runs with the view set up.
TEST_F(ViewCalls, AMallocThatOpensFilesDuringTheSetUp) {
  const std::string cc = CORVANE_TEST_CC;
  put(s_ + "/mw.c",
      "#include <fcntl.h>\n#include <stddef.h>\n#include <unistd.h>\n"
      "void *__libc_malloc(size_t);\n"
      "static int used;\n"
      "void *malloc(size_t n) {\n"
      "  if (!used) { used = 1; int fd = open(\"/dev/null\", O_RDONLY); if (fd >= 0) close(fd); }\n"
      "  return __libc_malloc(n);\n"
      "}\n");
  ASSERT_EQ(run({cc, "-shared", "-fPIC", "-o", b_ + "/libmw.so", s_ + "/mw.c"}).exit_status, 0);
  run_result r =
      run({cc, "-O1", "-o", b_ + "/probe-mw",
           std::string(CORVANE_SOURCE_DIR) + "/tests/preload/view/data/view_probe.c",
           std::string(CORVANE_SOURCE_DIR) + "/tests/preload/view/data/view_probe_more.c",
           "-Wl,--no-as-needed", b_ + "/libcorvane-view.so", b_ + "/libmw.so", "-Wl,-rpath," + b_,
           "-ldl"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // A hang is the fault: the limit only keeps a broken build from
  // blocking the run, far above the few milliseconds a run takes.
  r = run({b_ + "/probe-mw", replace("cat S/t/f"), replace("fts S/t/sub")},
          {.env = {"-LOCPATH"}, .timeout_ms = 60000});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, replace("bundle\nS/t/sub S/t/sub/g\n"));
}

// The view's own fts and nftw, and its glob (in every bundle, trees or not) walk as the
// C library's do: the same entries, order, kinds, levels and names, with
// links followed, dangling and cyclic, and fts_set and fts_children used.
TEST_F(ViewCalls, WalksMatchTheCLibrarys) {
  const std::string cc = CORVANE_TEST_CC;
  const std::string src =
      std::string(CORVANE_SOURCE_DIR) + "/tests/preload/view/data/walk_compare.c";
  ASSERT_EQ(run({cc, "-O1", "-o", s_ + "/walk", src}).exit_status, 0);
  ASSERT_EQ(run({cc, "-O1", "-o", b_ + "/walk", src, "-Wl,--no-as-needed",
                 b_ + "/libcorvane-view.so", "-Wl,-rpath," + b_})
                .exit_status,
            0);
  const std::string w = s_ + "/w";
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(w + "/a/b") + " " + quote(w + "/c/d") + " && cd " +
                    quote(w) +
                    " && echo 1 > a/f && echo 22 > a/b/g && echo 3 > c/d/h && ln -s a la && "
                    "ln -s nowhere dangling && ln -s .. a/up && : > z"));
  const std::string sub = w + "/a", slash = w + "/";
  struct {
    const char *kind;
    int opts;
    std::vector<std::string> roots;
  } rows[] = {
      {"fts", FTS_PHYSICAL, {w}},
      {"fts", FTS_PHYSICAL | FTS_NOCHDIR, {slash, sub}},
      {"fts", FTS_LOGICAL, {w}},
      {"fts", FTS_LOGICAL | FTS_NOCHDIR | FTS_SEEDOT, {w}},
      {"fts", FTS_PHYSICAL | FTS_COMFOLLOW, {w + "/la"}},
      {"fts", FTS_PHYSICAL | FTS_XDEV, {w + "/la"}},
      {"fts", FTS_PHYSICAL | FTS_NOSTAT, {w}},
      {"fts", FTS_LOGICAL, {w + "/dangling", w + "/missing"}},
      {"nftw", FTW_PHYS, {w}},
      {"nftw", 0, {w}},
      {"nftw", FTW_PHYS | FTW_DEPTH | FTW_CHDIR, {w}},
      {"nftw", FTW_PHYS, {w + "/missing"}},
      {"nftw", 0, {w + "/dangling"}},
      {"glob", 0, {w + "/*"}},
      {"glob", GLOB_MARK | GLOB_PERIOD, {w + "/*/*"}},
      {"glob", GLOB_ONLYDIR, {w + "/[a-l]*"}},
      {"glob", GLOB_NOCHECK | GLOB_BRACE, {w + "/{a,c}/n*"}},
      {"glob", 0, {w + "/*/nothing"}},
  };
  for (const auto &row : rows) {
    std::vector<std::string> argv = {"", row.kind, std::to_string(row.opts)};
    argv.insert(argv.end(), row.roots.begin(), row.roots.end());
    SCOPED_TRACE(std::string(row.kind) + " " + argv[2] + " " + row.roots[0]);
    argv[0] = s_ + "/walk";
    run_result c_library = run(argv);
    argv[0] = b_ + "/walk";
    run_result view = run(argv, {.env = {"-LOCPATH"}});
    ASSERT_EQ(view.exit_status, 0) << view.err;
    EXPECT_FALSE(c_library.out.empty());
    EXPECT_EQ(view.out, c_library.out);
  }
}

// Outside a bundle (no record beside the library) every path is the host's.
TEST_F(ViewCalls, WithoutARecordNothingIsRedirected) {
  ASSERT_EQ(unlink((b_ + "/.corvane.view").c_str()), 0);
  std::vector<std::string> got = probe({"cat S/t/f", "cat S/t/onlyhost", "runp tool x"});
  EXPECT_EQ(got, (std::vector<std::string>{"host", "h", "error ENOENT"}));
}

}  // namespace

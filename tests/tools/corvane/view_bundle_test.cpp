// The path view in real bundles: the view library's probe run from a bundle
// of each architecture, in an empty root (the host has nothing of the
// stored tree) and on a host whose copy of the tree differs and holds more
// files, which stays as it was; node and Python on a stored tree.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/tools/corvane/test_util.h"

namespace {

struct arch_row {
  const char *arch, *compiler;
  std::string launcher;
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Everything of a host tree: names, types, modes, owners, sizes, times.
std::string listing(const std::string &dir) {
  std::string out;
  EXPECT_TRUE(sh_ok(
      "cd " + quote(dir) + " && find . -printf '%p %y %m %U %G %s %T@ %C@ %l\\n' | sort", &out));
  return out;
}

class ViewBundle : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const bool arm = GetParam() != "x86_64";
    a_ = arm ? arch_row{"aarch64", "aarch64-linux-gnu-gcc",
                        ptest::bin_dir() + "/../aarch64/bin/corvane-launcher"}
             : arch_row{"x86_64", "gcc", ptest::bin_dir() + "/corvane-launcher"};
    if (!ptest::exists(a_.launcher)) GTEST_SKIP() << "no " << a_.arch << " launcher";
    if (!ptest::launcher_is_static(a_.launcher)) GTEST_SKIP() << "the launcher is not static";
    if (arm && !ptest::exists("/proc/sys/fs/binfmt_misc/qemu-aarch64"))
      GTEST_SKIP() << "no qemu-aarch64 for aarch64 programs";
    t_ = d_ / "vt";
    const std::string data = ptest::source_dir() + "/tests/preload/view/data/";
    run_result r = run({a_.compiler, "-O1", "-o", d_ / "probe", data + "view_probe.c",
                        data + "view_probe_more.c"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(sh("mkdir -p " + quote(t_ + "/sub")).exit_status, 0);
    ptest::write_file(t_ + "/f", "bundle\n");
    ptest::write_file(t_ + "/sub/g", "g\n");
    ASSERT_EQ(sh("ln -s sub/g " + quote(t_ + "/in")).exit_status, 0);
    r = run({ptest::corvane(), "bundle", d_ / "probe", "--data", t_, "-o", d_ / "b", "--launcher",
             a_.launcher, "--codec", "zstd", "--level", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // "@" in an operation or expected line stands for the tree's path.
  std::string with_tree(std::string s) const {
    for (size_t at = 0; (at = s.find('@', at)) != std::string::npos; at += t_.size())
      s.replace(at, 1, t_);
    return s;
  }

  arch_row a_;
  temp_dir d_;
  std::string t_;
};

struct probe_row {
  const char *op, *want;
};

// What every run sees, wherever it runs: its own copy of the tree.
const probe_row COMMON[] = {
    {"cat @/f", "bundle"},
    {"cat @/onlyhost", "error ENOENT"},
    {"stat-null", "-1 EFAULT"},
    {"freopen-null", "ok"},
    {"cat @/f/", "error ENOTDIR"},
    {"toolong @", "ENAMETOOLONG"},
    {"fts @", "@ @/f @/in @/sub @/sub/g"},
    {"nftw @", "@/f @/in @/sub/g"},
    {"glob @/*", "@/f @/in @/sub"},
    {"scandirat @ sub", "g"},
    {"statx @/f", "size 7"},
    {"sys-getpid", "same"},
    {"fd-rel @/ sub/g", "g"},  // the tree opened by a name relative to "/"
    {"fd-dup @/ in", "g"},
    {"fd-dupfd @/ f", "bundle"},
};

std::vector<std::string> probe_args(const std::vector<probe_row> &rows,
                                    const std::function<std::string(const char *)> &expand) {
  std::vector<std::string> args;
  for (const probe_row &r : rows) args.push_back(expand(r.op));
  return args;
}

TEST_P(ViewBundle, ProbeInAnEmptyRoot) {
  SKIP_UNLESS_EMPTY_ROOT();
  std::vector<probe_row> rows(std::begin(COMMON), std::end(COMMON));
  // The directories above the tree, which the empty root lacks, are
  // directories holding the names that lead into the bundle: the tree's,
  // and the program's, stored at its own path beside it.
  for (const probe_row &above :
       {probe_row{"stat @/..", "dir"}, probe_row{"ls @/..", "probe vt"}, probe_row{"cd @/..", "ok"},
        probe_row{"cat vt/f", "bundle"}, probe_row{"cd @", "ok"}})
    rows.push_back(above);
  rows.push_back({"change-all @", nullptr});
  rows.push_back({"fts-rm @",
                  "@ @/f @/f.link @/f.linkat @/f.sym @/f.symat @/fifo1 @/fifo2 "
                  "@/fifo3 @/fifo4 @/in @/sock @/spawned @/sub @/sub/g"});
  rows.push_back({"ls @", "error ENOENT"});
  auto expand = [this](const char *s) { return with_tree(s); };
  run_result r =
      run_in_empty_root({.program = d_ / "b", .devices = {"/dev/null"}}, probe_args(rows, expand));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), rows.size()) << r.out;
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].op);
    if (rows[i].want == nullptr) {
      // Every changing call worked on the bundle's copy (spawning a host
      // program is not possible in an empty root).
      std::istringstream words(got[i]);
      for (std::string w; words >> w;) {
        if (w.rfind("spawn", 0) != 0 && w.find("xattr") == std::string::npos) {
          EXPECT_EQ(w.substr(w.find('=')), "=ok") << w;
        }
      }
      continue;
    }
    std::string want = with_tree(rows[i].want);
    if (rows[i].op == std::string("fts-rm @")) {
      // The mkstemp names are random: compare the rest.
      std::string seen;
      std::istringstream words(got[i]);
      for (std::string w; words >> w;)
        if (w.rfind(t_ + "/tmp", 0) != 0 && w.rfind(t_ + "/dir", 0) != 0)
          seen += (seen.empty() ? "" : " ") + w;
      EXPECT_EQ(seen, want);
      continue;
    }
    EXPECT_EQ(got[i], want);
  }
}

// On a host whose own copy of the tree differs (another f, a file the
// bundle lacks), the program sees the bundle's copy, and no call of it,
// nor a walk that deletes all it finds, changes the host's.
TEST_P(ViewBundle, ProbeOnAHostWithItsOwnCopy) {
  ptest::write_file(t_ + "/f", "host\n");
  ptest::write_file(t_ + "/onlyhost", "h\n");
  ptest::write_file(t_ + "/sub/onlyhost", "h\n");
  const std::string before = listing(t_);
  std::vector<probe_row> rows(std::begin(COMMON), std::end(COMMON));
  auto expand = [this](const char *s) { return with_tree(s); };
  std::vector<std::string> args = probe_args(rows, expand);
  args.push_back(with_tree("change-all @"));
  args.push_back(with_tree("fts-rm @"));
  args.push_back(with_tree("ls @"));
  run_result r = run([&] {
    std::vector<std::string> argv = {d_ / "b"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), args.size()) << r.out;
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(got[i], with_tree(rows[i].want)) << rows[i].op;
  EXPECT_EQ(got[rows.size() + 1].find("onlyhost"), std::string::npos) << got[rows.size() + 1];
  EXPECT_EQ(got[rows.size() + 2], "error ENOENT");
  EXPECT_EQ(listing(t_), before);
}

// Run from the cache, the probe's changing calls under the stored tree all
// fail with EROFS, a walk that deletes removes nothing, and the next run
// sees the tree whole; the entry holds no write bit.
TEST_P(ViewBundle, ACacheEntryIsReadOnly) {
  run_result r = run({ptest::corvane(), "bundle", d_ / "probe", "--data", t_, "-o", d_ / "bc",
                      "--launcher", a_.launcher, "--codec", "zstd", "--level", "1", "--cache"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(sh("rm -r " + quote(t_)).exit_status, 0);  // the host has no copy
  const std::string root = d_ / "cache";
  const env_edits env = {"CORVANE_CACHE_DIR=" + root, "-CORVANE_CACHE"};
  r = run({d_ / "bc", with_tree("change-all @"), with_tree("fts-rm @")}, {.env = env});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  std::istringstream words(got[0]);
  for (std::string w; words >> w;) {
    // Not changes: the names the refused templates left, a spawn without its
    // refused file action, a connect to the socket whose bind was refused.
    if (w.rfind("names=", 0) != 0 && w.rfind("spawn", 0) != 0 && w.rfind("connect=", 0) != 0) {
      EXPECT_EQ(w.substr(w.find('=')), "=EROFS") << w;
    }
  }
  r = run({d_ / "bc", with_tree("nftw @"), with_tree("cat @/f")}, {.env = env});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, with_tree("@/f @/in @/sub/g\nbundle\n"));
  std::string writable;
  ASSERT_TRUE(sh_ok("find " + quote(root) + "/probe-* ! -type l -perm /222", &writable));
  EXPECT_EQ(writable, "");
}

// Bundles a host program with a stored tree, quickly (zstd level 1).
void bundle_with(const std::string &program, const std::string &tree, const std::string &out) {
  run_result r = run({ptest::corvane(), "bundle", program, "--data", tree, "-o", out, "--codec",
                      "zstd", "--level", "1"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
}

// Python's own calls on a stored tree (os.chown, os.link, shutil.rmtree,
// which removes through directory descriptors) act on the bundle's copy;
// the host's copy, which differs, stays as it was.
TEST(ViewPrograms, PythonLeavesTheHostsTreeAlone) {
  if (!ptest::exists("/usr/bin/python3.11")) GTEST_SKIP() << "no /usr/bin/python3.11";
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is not static";
  temp_dir d;
  const std::string t = d / "pt";
  ASSERT_EQ(sh("mkdir -p " + quote(t + "/pkg/deep")).exit_status, 0);
  ptest::write_file(t + "/mod.py", "v = 1\n");
  ptest::write_file(t + "/pkg/__init__.py", "");
  ptest::write_file(t + "/pkg/deep/x.py", "x = 2\n");
  bundle_with("/usr/bin/python3.11", t, d / "py");
  ptest::write_file(t + "/onlyhost", "h\n");
  ptest::write_file(t + "/pkg/deep/onlyhost.py", "h\n");
  const std::string before = listing(t);
  const char script[] =
      "import os, shutil, sys\n"
      "t = sys.argv[1]\n"
      "os.chown(t + '/mod.py', 1, 1)\n"
      "os.chmod(t + '/mod.py', 0o600, follow_symlinks=False)\n"
      "os.utime(t + '/mod.py', (1, 1))\n"
      "os.link(t + '/mod.py', t + '/mod2.py')\n"
      "os.rename(t + '/mod2.py', t + '/mod3.py')\n"
      "os.symlink('mod.py', t + '/lnk')\n"
      "os.mkfifo(t + '/fifo')\n"
      "try:\n"
      "    os.setxattr(t + '/mod.py', 'user.x', b'1')\n"
      "except OSError:\n"
      "    pass\n"
      "shutil.rmtree(t + '/pkg')\n"
      "st = os.stat(t + '/mod.py')\n"
      "print(os.path.exists(t + '/pkg'), os.path.exists(t + '/onlyhost'), st.st_uid,\n"
      "      oct(st.st_mode & 0o777), sorted(os.listdir(t)))\n";
  run_result r = run({d / "py", "-c", script, t});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "False False 1 0o600 ['fifo', 'lnk', 'mod.py', 'mod3.py']\n") << r.err;
  EXPECT_EQ(listing(t), before);
}

// Python from the cache: a run that tries to delete a module of a stored
// tree and to write beside it is refused (EROFS), and a later run imports
// the module; a fresh-directory run may change its own copy, which goes
// with it. The host's copy stays as it was throughout.
TEST(ViewPrograms, PythonCannotChangeTheCacheEntry) {
  if (!ptest::exists("/usr/lib/python3.11/json/encoder.py")) GTEST_SKIP() << "no Python 3.11";
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is not static";
  temp_dir d;
  run_result r =
      run({ptest::corvane(), "bundle", "/usr/bin/python3.11", "--data", "/usr/lib/python3.11/json",
           "-o", d / "py", "--codec", "zstd", "--level", "1", "--cache"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string before = listing("/usr/lib/python3.11/json");
  const char change[] =
      "import os\n"
      "j = '/usr/lib/python3.11/json'\n"
      "for f in (lambda: os.unlink(j + '/encoder.py'), lambda: open(j + '/new.py', 'w'),\n"
      "          lambda: os.rename(j + '/tool.py', j + '/t.py')):\n"
      "    try:\n"
      "        f()\n"
      "        print('changed')\n"
      "    except OSError as e:\n"
      "        print(os.strerror(e.errno))\n";
  const char use[] = "import json, json.encoder\nprint(json.dumps([1]), json.encoder.__file__)\n";
  const env_edits cached = {"CORVANE_CACHE_DIR=" + d / "cache", "-CORVANE_CACHE"};
  r = run({d / "py", "-c", change}, {.env = cached});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Read-only file system\nRead-only file system\nRead-only file system\n");
  r = run({d / "py", "-c", use}, {.env = cached});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "[1] /usr/lib/python3.11/json/encoder.py\n");
  r = run({d / "py", "-c", change}, {.env = {"CORVANE_CACHE=0"}});
  EXPECT_EQ(r.out, "changed\nchanged\nchanged\n") << r.err;
  EXPECT_EQ(listing("/usr/lib/python3.11/json"), before);
}

// node (libuv) stats through syscall(SYS_statx): in an empty root it finds
// and requires a module of a stored tree.
TEST(ViewPrograms, NodeRequiresAModuleOfAStoredTree) {
  SKIP_UNLESS_EMPTY_ROOT();
  if (!ptest::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node";
  if (!ptest::launcher_is_static(ptest::bin_dir() + "/corvane-launcher"))
    GTEST_SKIP() << "the launcher is not static";
  // The tree is a directory of /tmp, which the empty root has: node
  // resolves a module's real path, looking at each directory above it.
  temp_dir d, tree;
  const std::string t = tree.path();
  ASSERT_EQ(sh("mkdir -p " + quote(t + "/m")).exit_status, 0);
  ptest::write_file(t + "/m/package.json", "{\"main\": \"index.js\"}\n");
  ptest::write_file(t + "/m/index.js", "module.exports = {v: 42};\n");
  bundle_with("/usr/bin/node", t, d / "node");
  const std::string script =
      "const fs = require('fs');\n"
      "const m = require('" +
      t +
      "/m');\n"
      "console.log(m.v, fs.statSync('" +
      t +
      "/m/index.js').size,\n"
      "  fs.existsSync('" +
      t + "/m/package.json'));\n";
  run_result r =
      run_in_empty_root({.program = d / "node", .devices = {"/dev/null"}}, {"-e", script});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "42 26 true\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Arch, ViewBundle, ::testing::Values("x86_64", "aarch64"),
                         [](const auto &p) { return p.param; });

}  // namespace

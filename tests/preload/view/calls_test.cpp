// libcorvane-view.so in a program of this build that needs it as a bundled
// program does: what each path call reaches, inside a stored tree, beside
// it and out of it, and what a host program it starts sees.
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
             "-Wl,--no-as-needed", b_ + "/libcorvane-view.so", "-Wl,-rpath," + b_, "-ldl"});
    ASSERT_EQ(r2.exit_status, 0) << r2.err;
  }

  std::vector<std::string> probe(const std::vector<std::string> &ops) {
    std::vector<std::string> argv = {b_ + "/probe"};
    for (const std::string &op : ops) argv.push_back(replace(op));
    run_result r = run(argv, {.env = {"PATH=" + s_ + "/t/bin:/usr/bin:/bin", "-LOCPATH"}});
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

// Outside a bundle (no record beside the library) every path is the host's.
TEST_F(ViewCalls, WithoutARecordNothingIsRedirected) {
  ASSERT_EQ(unlink((b_ + "/.corvane.view").c_str()), 0);
  std::vector<std::string> got = probe({"cat S/t/f", "cat S/t/onlyhost", "runp tool x"});
  EXPECT_EQ(got, (std::vector<std::string>{"host", "h", "error ENOENT"}));
}

}  // namespace

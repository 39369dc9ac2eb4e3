// The redirection table of libcorvane-view.so: which paths reach the
// bundle's copy of a stored tree, which stay the host's, and what the
// program is told back.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "preload/view/view_table.h"

namespace {

const char DIR_[] = "/tmp/corvane-AB12CD";
const char RECORD[] =
    "corvane view 1\n"
    "tree /usr/lib/file\n"
    "tree /usr/share/git-core/\n"
    "tree /usr/lib/file/sub\n"  // inside another tree: adds nothing
    "tree /usr/lib/ssl/openssl.cnf\n"
    "tree /opt/a-b\n"
    "exec /usr/share/git-core/helper\n"  // for the launcher; ignored here
    "gconv /usr/lib/gconv\n"
    "locales";  // the last line needs no newline

class Table : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(view_table_parse(&t_, DIR_, RECORD, sizeof RECORD - 1), 0); }
  void TearDown() override { view_table_free(&t_); }
  // The mapped path, "=" when the path itself is handed on, "!" on failure.
  std::string map(const char *path, const char *base = nullptr, int in_bundle = 0) {
    char buf[VIEW_PATH_MAX];
    const char *r = view_map(&t_, base, in_bundle, path, buf);
    if (r == nullptr) return "!";
    if (r == path) return "=";
    return r;
  }
  view_table t_;
};

TEST_F(Table, ParsesTheRecord) {
  EXPECT_EQ(t_.n_trees, 4u);
  EXPECT_STREQ(t_.gconv, "/usr/lib/gconv");
  EXPECT_EQ(t_.locales, 1);
  EXPECT_EQ(t_.dir_len, sizeof DIR_ - 1);
}

TEST_F(Table, AbsolutePaths) {
  struct {
    const char *path, *want;  // "=": handed on as it is; "B/...": the bundle's copy
  } rows[] = {
      {"/usr/lib/file/magic.mgc", "B/usr/lib/file/magic.mgc"},
      {"/usr/lib/file", "B/usr/lib/file"},
      // A final '/' still asks for a directory (a file named so is ENOTDIR).
      {"/usr/lib/file/", "B/usr/lib/file/"},
      {"/usr/lib/file/magic.mgc/", "B/usr/lib/file/magic.mgc/"},
      {"/usr/lib/file/sub/..", "B/usr/lib/file/"},
      {"/usr/share/../lib/file/m/.", "B/usr/lib/file/m/"},
      {"/usr/lib/file/sub/x", "B/usr/lib/file/sub/x"},
      {"/usr/share/git-core/templates/hooks", "B/usr/share/git-core/templates/hooks"},
      {"/usr/lib/ssl/openssl.cnf", "B/usr/lib/ssl/openssl.cnf"},
      // Prefixes of a tree's path that are not inside it.
      {"/usr/lib/file2/x", "="},
      {"/usr/lib/fil", "="},
      {"/usr/lib/file-x", "="},  // '-' sorts before '/'
      {"/opt/a", "="},
      {"/opt/a-b-c", "="},
      {"/usr/lib/ssl/openssl.cnf.bak", "="},
      {"/usr/lib/ssl/certs", "="},
      // Ancestors and strangers are the host's.
      {"/usr/lib", "="},
      {"/", "="},
      {"/etc/passwd", "="},
      {"/tmp/corvane-AB12CD/usr/lib/file/magic.mgc", "="},  // the copy itself
      // Names that normalize into a tree.
      // Without "..", the kernel reads the rest in the bundle's copy.
      {"/usr/lib/./file//magic.mgc", "B/usr/lib/./file//magic.mgc"},
      {"/usr/share/../lib/file/m", "B/usr/lib/file/m"},
      {"/etc/../usr/lib/file/x", "B/usr/lib/file/x"},
      {"/usr/lib/file/../../lib/file/m", "B/usr/lib/file/m"},
      // ".." out of a tree reaches the host's directory by its plain name,
      // never through the host's copy of the tree.
      {"/usr/lib/file/../x", "/usr/lib/x"},
      {"/usr/lib/file/..", "/usr/lib/"},
      {"/usr/lib/file/sub/../../../bin", "/usr/bin"},
      // Other ".." stay for the kernel to resolve (the host's links).
      {"/usr/bin/../lib/x", "="},
      {"/usr/lib/.hidden", "="},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.path);
    std::string want = row.want;
    if (want.rfind("B/", 0) == 0) want = DIR_ + want.substr(1);
    EXPECT_EQ(map(row.path), want);
  }
}

TEST_F(Table, RelativePaths) {
  struct {
    const char *base;
    int in_bundle;  // the real base directory is the bundle's copy
    const char *path, *want;
  } rows[] = {
      // After chdir into a tree: the real directory is the bundle's copy.
      {"/usr/lib/file", 1, "magic.mgc", "B/usr/lib/file/magic.mgc"},
      {"/usr/lib/file", 1, "../file/m", "B/usr/lib/file/m"},
      {"/usr/lib/file", 1, "../x", "/usr/lib/x"},  // out: the host's, named whole
      {"/usr/lib/file", 1, "..", "/usr/lib/"},
      {"/usr/lib/file", 1, "sub/../m/", "B/usr/lib/file/m/"},
      // A directory above a tree: names into it are redirected.
      {"/usr", 0, "lib/file/m", "B/usr/lib/file/m"},
      {"/usr", 0, "bin/ls", "="},
      {"/", 0, "usr/share/git-core", "B/usr/share/git-core"},
      {"/home/u", 0, "../../usr/lib/file/m", "B/usr/lib/file/m"},
      {"/home/u", 0, "../v/x", "="},
      // A host directory at a tree's path: ".." does not pass through it.
      {"/usr/lib/file", 0, "../x", "/usr/lib/x"},
      {"/usr/lib", 0, "file2", "="},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.path);
    std::string want = row.want;
    if (want.rfind("B/", 0) == 0) want = DIR_ + want.substr(1);
    EXPECT_EQ(map(row.path, row.base, row.in_bundle), want);
  }
  // Without a known base, relative names are handed on.
  EXPECT_EQ(map("lib/file/m"), "=");
}

TEST_F(Table, Classifies) {
  EXPECT_EQ(view_classify(&t_, "/usr"), VIEW_ABOVE);
  EXPECT_EQ(view_classify(&t_, "/"), VIEW_ABOVE);
  EXPECT_EQ(view_classify(&t_, "/usr/lib/ssl"), VIEW_ABOVE);
  EXPECT_EQ(view_classify(&t_, "/usr/lib/file/x"), VIEW_INSIDE);
  EXPECT_EQ(view_classify(&t_, "/usr/lib/fil"), VIEW_HOST);
  EXPECT_EQ(view_classify(&t_, "/usr/bin"), VIEW_HOST);
  EXPECT_EQ(view_classify(&t_, "/opt/a"), VIEW_HOST);
}

TEST_F(Table, TellsTheLogicalPathBack) {
  struct {
    const char *real, *want;
    int changed;
  } rows[] = {
      {"/tmp/corvane-AB12CD/usr/lib/file/m", "/usr/lib/file/m", 1},
      {"/tmp/corvane-AB12CD/usr/lib/file", "/usr/lib/file", 1},
      {"/tmp/corvane-AB12CD/usr/bin/file", "/tmp/corvane-AB12CD/usr/bin/file", 0},  // not a tree
      // The copies of directories above trees stand for them too.
      {"/tmp/corvane-AB12CD/usr/lib", "/usr/lib", 1},
      {"/tmp/corvane-AB12CD/usr", "/usr", 1},
      {"/tmp/corvane-AB12CD/usr/li", "/tmp/corvane-AB12CD/usr/li", 0},
      {"/tmp/corvane-AB12CD", "/tmp/corvane-AB12CD", 0},
      {"/tmp/corvane-AB12CDx/usr/lib/file", "/tmp/corvane-AB12CDx/usr/lib/file", 0},
      {"/usr/lib/file/m", "/usr/lib/file/m", 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.real);
    char buf[VIEW_PATH_MAX];
    snprintf(buf, sizeof buf, "%s", row.real);
    EXPECT_EQ(view_unmap(&t_, buf), row.changed);
    EXPECT_STREQ(buf, row.want);
  }
}

// A path whose mapped form, or the whole path it is judged by, does not
// fit fails: never the host's path in its place.
TEST_F(Table, TooLongForTheBundle) {
  const std::string name(VIEW_PATH_MAX - 20, 'x');
  const std::string deep = "/usr/lib/file/" + name;
  const std::string dotted = "/usr/lib/file/sub/../" + name;
  const std::string up = "../" + name;
  struct {
    const char *path, *base, *why;
  } rows[] = {
      {deep.c_str(), nullptr, "the copy's path is longer by the bundle directory"},
      {dotted.c_str(), nullptr, "the same after normalizing"},
      {name.c_str(), "/usr/lib/file/a/b/c/d/e/f/g", "base and name together"},
      {up.c_str(), "/usr/lib/file/sub", "a relative name with \"..\""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    errno = 0;
    EXPECT_EQ(map(row.path, row.base, row.base != nullptr), "!");
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
}

TEST(ViewNormalize, Lexically) {
  struct {
    const char *in, *want;
  } rows[] = {
      {"/", "/"},        {"//", "/"},        {"/..", "/"},
      {"/../a", "/a"},   {"/a/./b", "/a/b"}, {"/a/b/../c//", "/a/c"},
      {"/a/b/..", "/a"}, {"/a/..", "/"},
  };
  for (const auto &row : rows) {
    char out[VIEW_PATH_MAX];
    ASSERT_NE(view_normalize(row.in, out), (size_t)-1) << row.in;
    EXPECT_STREQ(out, row.want) << row.in;
  }
  char out[VIEW_PATH_MAX];
  std::string big = "/" + std::string(VIEW_PATH_MAX, 'a');
  EXPECT_EQ(view_normalize(big.c_str(), out), (size_t)-1);
}

TEST(ViewParse, RefusesBadRecords) {
  struct {
    const char *text, *why;
  } rows[] = {
      {"", "empty"},
      {"corvane view 9\ntree /a\n", "another magic"},
      {"corvane view 1\ntree a/b\n", "a relative tree"},
      {"corvane view 1\ntree /\n", "the whole root"},
      {"corvane view 1\ntree /..\n", "the root by another name"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    view_table t;
    errno = 0;
    EXPECT_EQ(view_table_parse(&t, DIR_, row.text, strlen(row.text)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(t.n_trees, 0u);
  }
  // A NUL inside a line.
  const char nul[] = "corvane view 1\ntree /a\0b\n";
  view_table t;
  EXPECT_EQ(view_table_parse(&t, DIR_, nul, sizeof nul - 1), -1);
}

TEST(ViewParse, NoTreesMapNothing) {
  const char text[] = "corvane view 1\nlocales\n";
  view_table t;
  ASSERT_EQ(view_table_parse(&t, DIR_, text, sizeof text - 1), 0);
  char buf[VIEW_PATH_MAX];
  EXPECT_STREQ(view_map(&t, nullptr, 0, "/usr/lib/file", buf), "/usr/lib/file");
  view_table_free(&t);
}

}  // namespace

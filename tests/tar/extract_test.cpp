// The extractor: member kinds, modes under the umask, paths that already
// exist, the failure table, and the directory helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tar/internal.h"
#include "tar/tar.h"
#include "tests/tar/test_util.h"

using namespace tartest;

namespace {

std::string file(const std::string &name, const std::string &data, uint32_t mode = 0644,
                 char flag = '0') {
  return Header(name, flag, mode, data.size()).block() + padded(data);
}

Entry reg(uint32_t mode, const std::string &content) {
  Entry e;
  e.kind = 'f';
  e.mode = mode;
  e.content = content;
  return e;
}
Entry dir(uint32_t mode) {
  Entry e;
  e.kind = 'd';
  e.mode = mode;
  return e;
}
Entry lnk(const std::string &target) {
  Entry e;
  e.kind = 'l';
  e.target = target;
  return e;
}
Entry node(char kind, uint32_t mode, dev_t rdev = 0) {
  Entry e;
  e.kind = kind;
  e.mode = mode;
  e.rdev = rdev;
  return e;
}

// Every kind, each reached through the rule that names it, under umask 027:
// created directories, FIFOs and devices lose the umask's bits, regular
// files keep theirs exactly.
TEST(Extract, KindsAndModes) {
  const std::string link100(100, 't'), link300(300, 'u');
  struct Case {
    const char *rule;
    std::string bytes;
    Tree want;
  } cases[] = {
      {"flag 5 is a directory", Header("d", '5', 0775).block(), {{"d", dir(0750)}}},
      {"mode type bits 040000 make a directory",
       Header("d", '0', 040700).block(),
       {{"d", dir(0700)}}},
      {"flag NUL with a trailing slash is a directory",
       Header("d/", '\0', 0755).block(),
       {{"d", dir(0750)}}},
      {"directory sticky bit", Header("d", '5', 01777).block(), {{"d", dir(01750)}}},
      {"regular file keeps set-user-ID and every bit",
       file("f", "data", 04777),
       {{"f", reg(04777, "data")}}},
      {"sticky and set-group-ID regular file", file("f", "x", 03755), {{"f", reg(03755, "x")}}},
      {"empty file", file("f", "", 0600), {{"f", reg(0600, "")}}},
      {"one-byte file consumes a whole block",
       file("f", "1") + file("g", "2"),
       {{"f", reg(0644, "1")}, {"g", reg(0644, "2")}}},
      {"flag NUL without a slash is a regular file",
       file("f", "n", 0644, '\0'),
       {{"f", reg(0644, "n")}}},
      {"flag 7 is a regular file", file("f", "c", 0644, '7'), {{"f", reg(0644, "c")}}},
      {"an unknown flag with regular type bits",
       file("f", "x", 0100640, 'x'),
       {{"f", reg(0640, "x")}}},
      {"flag 2 is a symbolic link",
       Header("l", '2').linkname("../target").block(),
       {{"l", lnk("../target")}}},
      {"mode type bits 0120000 make a symbolic link",
       Header("l", '0', 0120777).linkname("t").block(),
       {{"l", lnk("t")}}},
      {"a link name of 100 bytes without NUL",
       Header("l", '2').linkname(link100).block(),
       {{"l", lnk(link100)}}},
      {"a long link target",
       long_record('K', link300) + Header("l", '2').linkname("cut").block(),
       {{"l", lnk(link300)}}},
      {"a long name",
       long_record('L', std::string(120, 'n') + "/f") + file("cut", "z"),
       {{std::string(120, 'n'), dir(0750)}, {std::string(120, 'n') + "/f", reg(0644, "z")}}},
      {"a link's size claims no data: what follows is the next header",
       Header("l", '2', 0777, 512).linkname("t").block() + file("g", "x"),
       {{"l", lnk("t")}, {"g", reg(0644, "x")}}},
      {"flag 6 is a FIFO", Header("p", '6', 0666).block(), {{"p", node('p', 0640)}}},
      {"mode type bits 010000 make a FIFO",
       Header("p", '0', 010666).block(),
       {{"p", node('p', 0640)}}},
      {"parents without entries get 0777 less the umask",
       file("a/b/c", "abc", 0600),
       {{"a", dir(0750)}, {"a/b", dir(0750)}, {"a/b/c", reg(0600, "abc")}}},
      {"a leading slash stays below the prefix", file("/abs", "s"), {{"abs", reg(0644, "s")}}},
      {"two files of one path leave the later content",
       file("f", "first") + file("f", "2nd"),
       {{"f", reg(0644, "2nd")}}},
      {"two links of one path leave the later target",
       Header("l", '2').linkname("one").block() + Header("l", '2').linkname("two").block(),
       {{"l", lnk("two")}}},
      {"a directory entry over an existing one sets its mode exactly",
       file("d/f", "x") + Header("d", '5', 0777).block(),
       {{"d", dir(0777)}, {"d/f", reg(0644, "x")}}},
      {"a directory entry over a file only changes its permissions",
       file("f", "keep", 0600) + Header("f", '5', 0751).block(),
       {{"f", reg(0751, "keep")}}},
      {"a symbolic link replaces a file",
       file("x", "old") + Header("x", '2').linkname("t").block(),
       {{"x", lnk("t")}}},
      {"a file through an existing link writes the link's target",
       file("t", "old") + Header("l", '2').linkname("t").block() + file("l", "new", 0600),
       {{"t", reg(0600, "new")}, {"l", lnk("t")}}},
  };
  ScopedUmask mask(027);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{333}}) {
      SCOPED_TRACE(chunk);
      temp_dir tmp;
      int err = 0;
      ASSERT_EQ(extract(c.bytes + end_blocks(), tmp.path(), &err, chunk), 0) << strerror(err);
      EXPECT_EQ(diff(c.want, snapshot(tmp.path())), "");
    }
  }
}

TEST(Extract, Devices) {
  if (geteuid() != 0) GTEST_SKIP() << "creating device nodes needs root";
  ScopedUmask mask(022);
  temp_dir tmp;
  const std::string bytes = Header("c", '3', 0666).device(1, 3).block() +
                            Header("b", '4', 0640).device(7, 200).block() +
                            Header("cm", '0', 020600).device(4, 64).block() +
                            Header("bm", '0', 060600).device(259, 1).block() + end_blocks();
  ASSERT_EQ(extract(bytes, tmp.path()), 0);
  const Tree want = {{"c", node('c', 0644, makedev(1, 3))},
                     {"b", node('b', 0640, makedev(7, 200))},
                     {"cm", node('c', 0600, makedev(4, 64))},
                     {"bm", node('b', 0600, makedev(259, 1))}};
  EXPECT_EQ(diff(want, snapshot(tmp.path())), "");
}

TEST(Extract, HardLinkTargetsResolveBelowThePrefix) {
  temp_dir tmp, elsewhere;
  // A file of the same name in the working directory must not be linked.
  write_file(elsewhere / "f", "wrong");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  const std::string bytes = file("sub/f", "right") + Header("h", '1').linkname("sub/f").block() +
                            long_record('K', "sub/f") + Header("deep/h2", '1').block() +
                            end_blocks();
  int err = 0;
  const int rc = extract(bytes, tmp.path(), &err);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(rc, 0) << strerror(err);
  struct stat a, b, c;
  ASSERT_EQ(stat((tmp / "sub/f").c_str(), &a), 0);
  ASSERT_EQ(stat((tmp / "h").c_str(), &b), 0);
  ASSERT_EQ(stat((tmp / "deep/h2").c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  EXPECT_EQ(read_file(elsewhere / "f"), "wrong");
}

// A joined path of 4095 characters fits with its terminator; one more is
// refused before anything is made, never cut to a path of some other file.
TEST(Extract, JoinedPathOf4096CharactersIsRefusedNotCut) {
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    temp_dir tmp;
    // One-character components, so no component is too long for the system.
    std::string name(4095 - tmp.path().size() - 1 + extra, '/');
    for (size_t i = name.size() - 1; i < name.size(); i -= 2) name[i] = 'x';
    name[0] = 'y';
    const std::string dest = tmp.path() + "/" + name;
    ASSERT_EQ(dest.size(), 4095 + extra);
    int err = 0;
    const int rc =
        extract(long_record('L', name) + file("cut", "deep") + end_blocks(), tmp.path(), &err);
    if (extra == 0) {
      ASSERT_EQ(rc, 0) << strerror(err);
      EXPECT_EQ(read_file(dest), "deep");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, ENAMETOOLONG) << strerror(err);
      EXPECT_EQ(diff({}, snapshot(tmp.path())), "");
    }
  }
}

TEST(Extract, HardLinkTargetTooLongIsRefusedNotCut) {
  temp_dir tmp;
  // A file whose joined path is exactly 4095 characters, then a hard link
  // whose joined target starts with that path: cut, it would name the file.
  const size_t len = 4095 - tmp.path().size() - 1;
  std::string name(len, '/');
  for (size_t i = 0; i < len; i += 2) name[i] = 'x';
  if (name.back() == '/') name.back() = 'y';
  const std::string target = name + "/missing";
  int err = 0;
  EXPECT_EQ(extract(long_record('L', name) + file("cut", "data") + long_record('K', target) +
                        Header("sub/h", '1').block() + end_blocks(),
                    tmp.path(), &err),
            -1);
  EXPECT_EQ(err, ENAMETOOLONG) << strerror(err);
  EXPECT_EQ(read_file(tmp.path() + "/" + name), "data");
  // Refused before anything was made for it: not even its parent.
  struct stat st;
  EXPECT_NE(lstat((tmp / "sub").c_str(), &st), 0);
}

// Each row breaks one rule; extraction stops there with the errno given.
TEST(Extract, FailureTable) {
  struct Case {
    const char *rule;
    std::function<void(const temp_dir &)> setup;
    std::string bytes;
    int want_errno;
  } cases[] = {
      {"an unknown flag without type bits is no regular file", nullptr, Header("x", 'x').block(),
       EINVAL},
      {"a long link record as the member is of no known kind", nullptr,
       long_record('L', "n") + long_record('K', "k") + Header("m", '0').block(), EINVAL},
      {"a bad checksum stops the extraction", nullptr,
       [] {
         std::string b = Header("f", '0').block();
         b[150] ^= 1;
         return b;
       }(),
       EINVAL},
      {"the stream ends inside a header", nullptr, Header("f", '0').block().substr(0, 300), EINVAL},
      {"a long name followed by the end of the archive", nullptr,
       long_record('L', "name") + end_blocks(), EINVAL},
      {"a file's data ends early", nullptr, Header("f", '0', 0644, 5000).block() + padded("abc"),
       EINVAL},
      {"a file size with bit 31 set cannot be allocated", nullptr,
       Header("f", '0').size_text("20000000000").block() + padded("x"), ENOMEM},
      {"a hard link over an existing directory", nullptr,
       file("t", "x") + Header("d", '5').block() + Header("d", '1').linkname("t").block(), EEXIST},
      {"a hard link to a missing member", nullptr, Header("h", '1').linkname("none").block(),
       ENOENT},
      {"a hard link over an existing file", nullptr,
       file("t", "x") + Header("t", '1').linkname("t").block(), EEXIST},
      {"a symbolic link over a directory", nullptr,
       Header("d", '5').block() + Header("d", '2').linkname("t").block(), EISDIR},
      {"a FIFO over an existing path", nullptr, file("p", "") + Header("p", '6').block(), EEXIST},
      {"a file over a directory", nullptr, Header("d", '5').block() + file("d", "x"), EISDIR},
      {"a parent that is a regular file", nullptr, file("f", "x") + file("f/g", "y"), ENOTDIR},
      {"a file over a FIFO fails instead of waiting for a reader", nullptr,
       Header("p", '6').block() + file("p", "data"), ENXIO},
      {"a parent component too long for the system", nullptr,
       long_record('L', std::string(300, 'a') + "/f") + file("f", ""), ENAMETOOLONG},
      {"writing more than the file system holds",
       [](const temp_dir &tmp) { ASSERT_EQ(symlink("/dev/full", (tmp / "full").c_str()), 0); },
       file("full", "data"), ENOSPC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    if (c.setup) c.setup(tmp);
    int err = 0;
    EXPECT_EQ(extract(c.bytes + end_blocks(), tmp.path(), &err), -1);
    EXPECT_EQ(err, c.want_errno) << strerror(err);
  }
}

// Runs extract as an unprivileged user (nobody when we are root); returns 0
// or the errno of the failure.
int extract_unprivileged(const std::string &bytes, const std::string &dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(255);
    }
    int err = 0;
    _exit(extract(bytes, dir, &err) == 0 ? 0 : err);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Extract, PermissionsApplyToTheUnprivileged) {
  struct Case {
    const char *rule;
    mode_t prefix_mode;
    std::string bytes;
    int want;
  } cases[] = {
      {"a writable prefix", 0777, file("a/f", "x"), 0},
      {"an unwritable parent", 0555, file("f", "x"), EACCES},
      {"an unwritable parent of a missing parent", 0555, file("a/f", "x"), EACCES},
      {"a 0555 directory member closes itself to later members", 0777,
       Header("d", '5', 0555).block() + file("d/f", "x"), EACCES},
      {"devices need privilege", 0777, Header("c", '3').device(1, 3).block(), EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string prefix = tmp / "p";
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    ASSERT_EQ(chmod(prefix.c_str(), c.prefix_mode), 0);
    EXPECT_EQ(extract_unprivileged(c.bytes + end_blocks(), prefix), c.want);
  }
}

TEST(MkdirHier, Table) {
  struct Case {
    const char *path;
    int want;
    int want_errno;
    const char *want_dir;  // must be a directory afterwards
  } cases[] = {
      {"a/b/c", 0, 0, "a/b/c"},
      {"a//b///c/", 1, 0, "a/b/c"},  // same parts again: nothing created
      {"a/b/d", 0, 0, "a/b/d"},
      {".", 1, 0, "."},
      {"", 1, 0, "."},
      {"a/./b/../e", 0, 0, "a/e"},
      {"file/x", -1, ENOTDIR, nullptr},
      {"dangling/x", -1, ENOENT, nullptr},  // EEXIST on the link, then nothing below it
  };
  temp_dir tmp;
  write_file(tmp / "file", "");
  ASSERT_EQ(symlink("missing", (tmp / "dangling").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  ScopedUmask mask(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(mkdirhier(c.path), c.want);
    if (c.want == -1) {
      EXPECT_EQ(errno, c.want_errno);
    }
    if (c.want_dir != nullptr) {
      struct stat st;
      ASSERT_EQ(stat(c.want_dir, &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      if (strcmp(c.want_dir, ".") != 0) {
        EXPECT_EQ(st.st_mode & 07777, 0777u);
      }
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
  // Absolute paths stay absolute; every part exists already.
  EXPECT_EQ(mkdirhier(tmp.path().c_str()), 1);
  EXPECT_EQ(mkdirhier((tmp.path() + "/abs/x").c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat((tmp / "abs/x").c_str(), &st), 0);
}

TEST(MkdirHier, PathLimits) {
  const std::string fits(4095, 'a');
  const std::string too_long(4096, 'a');
  errno = 0;
  EXPECT_EQ(mkdirhier(too_long.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(mkdirs_for((too_long + "/f").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // A path that fits the buffer reaches the system, which refuses the
  // oversized component with the same errno.
  errno = 0;
  EXPECT_EQ(mkdirhier(fits.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(MkdirsFor, CreatesOnlyTheParents) {
  temp_dir tmp;
  ScopedUmask mask(077);
  EXPECT_EQ(mkdirs_for((tmp / "a/b/leaf").c_str()), 0);
  EXPECT_EQ(mkdirs_for((tmp / "a/b/leaf").c_str()), 1);
  EXPECT_EQ(mkdirs_for("bare-name"), 1);  // dirname gives "."
  const Tree want = {{"a", dir(0700)}, {"a/b", dir(0700)}};
  EXPECT_EQ(diff(want, snapshot(tmp.path())), "");
}

TEST(Strlcpy, Table) {
  struct Case {
    const char *src;
    size_t size;
    const char *want;
  } cases[] = {
      {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
      {"hello", 1, ""},       {"", 4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + std::to_string(c.size));
    char buf[16];
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(corvane::strlcpy(buf, c.src, c.size), strlen(c.src));
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(buf[c.size], 'z');  // nothing written past size
  }
  char untouched = 'z';
  EXPECT_EQ(corvane::strlcpy(&untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched, 'z');
}

}  // namespace

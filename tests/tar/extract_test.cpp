// The extractor: member kinds, modes under the umask, paths that already
// exist, the failure table, and hostile archives that must not reach
// outside the directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tar/internal.h"
#include "tar/tar.h"
#include "tests/tar/test_util.h"

using namespace tartest;

namespace {

// Builds tar archives in memory, unpacks each into a fresh scratch directory and checks the
// returned status and what is then on disk. file and Header supply the members, while reg, dir,
// lnk and node describe entries of the expected Tree, which diff sets against a snapshot; an empty
// string means no difference. Most tests loop over a table of cases and append end_blocks() to
// each row's bytes. Results also depend on process state, so tests set the umask through a scoped
// object, put the working directory back and give up privileges only in a forked child.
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
// files keep theirs exactly, whether the extractor is told the umask (and
// makes files with their modes at once) or not.
TEST(Extract, KindsAndModes) {
  // 100 bytes fill the header's link name field with no room for a terminator; 300 fit only
  // through a long link record.
  const std::string link100(100, 't'), link300(300, 'u');
  // A path deeper than the directories the handle keeps open between
  // members, and one that leaves it halfway.
  std::string deep, mid;
  Tree deep_tree;
  // Builds d, d/d and so on to 40 levels, expecting every level as a directory of mode 0750, which
  // is 0777 less 027. mid keeps the path of 35 levels, from i == 34.
  for (int i = 0; i < 40; i++) {
    deep += i == 0 ? "d" : "/d";
    deep_tree[deep] = dir(0750);
    if (i == 34) mid = deep;
  }
  deep_tree[deep + "/f"] = reg(0644, "f");
  deep_tree[deep + "/g"] = reg(0644, "g");
  deep_tree[mid + "/h"] = reg(0644, "h");
  struct Case {
    const char *rule;
    std::string bytes;
    Tree want;
    // Left out by rows that succeed. The tree is compared in either case, so a row that ends in an
    // error also checks that members made before it are still there.
    tar_status status = TAR_OK;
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
      {"a file replaces an existing link, never writes through it",
       file("t", "old") + Header("l", '2').linkname("t").block() + file("l", "new", 0600),
       {{"t", reg(0644, "old")}, {"l", reg(0600, "new")}}},
      {"a member path of no component is the directory itself",
       Header("./", '5', 0750).block() + file("./f", "x"),
       {{"f", reg(0644, "x")}}},
      {"members going in and out of directories land at their paths",
       file("a/b/c/1", "1") + file("a/b/2", "2") + file("a/x/3", "3") + file("a/b/c/4", "4") +
           file("5", "5") + file("./a//b/c/6", "6") + file("a/b/c", "not a dir"),
       {{"a", dir(0750)},
        {"a/b", dir(0750)},
        {"a/b/c", dir(0750)},
        {"a/x", dir(0750)},
        {"a/b/c/1", reg(0644, "1")},
        {"a/b/2", reg(0644, "2")},
        {"a/x/3", reg(0644, "3")},
        {"a/b/c/4", reg(0644, "4")},
        {"5", reg(0644, "5")},
        {"a/b/c/6", reg(0644, "6")}},
       TAR_SYSTEM},
      {"paths deeper than the directories kept open",
       file(deep + "/f", "f") + file(mid + "/h", "h") + file(deep + "/g", "g"), deep_tree},
  };
  // Worked through: directory 0775 becomes 0750, 01777 becomes 01750 and FIFO 0666 becomes 0640,
  // while a regular file of 04777 stays 04777.
  ScopedUmask mask(027);
  tar_extract_options told;
  told.creation_umask = 027;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    // A null pointer stands for the default options. The cast gives both list elements one type,
    // which the deduced list needs.
    for (const tar_extract_options *options : {static_cast<tar_extract_options *>(nullptr), &told})
      for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{333}}) {
        SCOPED_TRACE(options == nullptr ? "umask unknown" : "umask told");
        // SIZE_MAX sets no limit on a piece, while pieces of 1 and 333 bytes do not line up with
        // tar's 512-byte blocks, so headers and data arrive split.
        SCOPED_TRACE(chunk);
        temp_dir tmp;
        int err = 0;
        EXPECT_EQ(extract(c.bytes + end_blocks(), tmp.path(), &err, chunk, options), c.status)
            << strerror(err);
        EXPECT_EQ(diff(c.want, snapshot(tmp.path())), "");
      }
  }
}

TEST(Extract, Devices) {
  if (geteuid() != 0) GTEST_SKIP() << "creating device nodes needs root";
  ScopedUmask mask(022);
  temp_dir tmp;
  // c and b get their type from the flag, cm and bm from the mode's type bits (020000 character,
  // 060000 block) under flag 0. With umask 022, 0666 becomes 0644 and the other modes lose
  // nothing. Major 259 needs more than eight bits.
  const std::string bytes = Header("c", '3', 0666).device(1, 3).block() +
                            Header("b", '4', 0640).device(7, 200).block() +
                            Header("cm", '0', 020600).device(4, 64).block() +
                            Header("bm", '0', 060600).device(259, 1).block() + end_blocks();
  ASSERT_EQ(extract(bytes, tmp.path()), TAR_OK);
  const Tree want = {{"c", node('c', 0644, makedev(1, 3))},
                     {"b", node('b', 0640, makedev(7, 200))},
                     {"cm", node('c', 0600, makedev(4, 64))},
                     {"bm", node('b', 0600, makedev(259, 1))}};
  EXPECT_EQ(diff(want, snapshot(tmp.path())), "");
}

// Descriptors open in this process.
size_t open_descriptors() {
  // Reading the directory may take a descriptor itself, so callers compare two counts instead of
  // using one as it is.
  return list_dir("/proc/self/fd").size();
}

// The handle keeps at most kept_dirs directories of a member's path open
// for the next member, and none after tar_release_dirs; the next member is
// still made, by a walk of its own.
TEST(Extract, KeptDirectoriesFollowTheLimitAndAreReleased) {
  const std::string bytes = file("a/b/c/d/e/f", "one") + file("a/b/c/d/e/g", "two") + end_blocks();
  for (size_t kept : {0, 2, 5, 32}) {
    SCOPED_TRACE(kept);
    temp_dir tmp;
    tar_extract_options options;
    options.kept_dirs = kept;
    // Opened before the first count, so it is in all of them. The extractor works below it, and
    // the test closes it.
    const int dir_fd = open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    MemorySource src(bytes);
    tar_handle *t = src.open();
    // Taken after the handle is open, so that the difference shows the kept directories alone.
    const size_t before = open_descriptors();
    ASSERT_EQ(th_read(t), TAR_OK);
    ASSERT_EQ(tar_extract_file(t, dir_fd, &options), TAR_OK);
    // The member a/b/c/d/e/f has five directories above it, so the limits 0, 2, 5 and 32 leave 0,
    // 2, 5 and 5 open.
    EXPECT_EQ(open_descriptors() - before, std::min<size_t>(kept, 5));
    tar_release_dirs(t);
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_EQ(th_read(t), TAR_OK);
    ASSERT_EQ(tar_extract_file(t, dir_fd, &options), TAR_OK);
    EXPECT_EQ(read_file(tmp / "a/b/c/d/e/g"), "two");
    EXPECT_EQ(tar_close(t), 0);
    EXPECT_EQ(open_descriptors(), before);
    close(dir_fd);
  }
}

TEST(Extract, HardLinkTargetsResolveBelowTheDirectory) {
  temp_dir tmp, elsewhere;
  // A file of the same name in the working directory must not be linked.
  write_file(elsewhere / "f", "wrong");
  // Kept for the way back; the test runs extract from elsewhere so that a target resolved against
  // the working directory would find the wrong f.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  // h takes its target from the header field and deep/h2 from a long link record. Both name sub/f
  // from the top of the directory, not from the link's own place.
  const std::string bytes = file("sub/f", "right") + Header("h", '1').linkname("sub/f").block() +
                            long_record('K', "sub/f") + Header("deep/h2", '1').block() +
                            end_blocks();
  int err = 0;
  const tar_status rc = extract(bytes, tmp.path(), &err);
  // Goes back before rc is asserted, as a failed assertion leaves the test: later tests would then
  // run in a directory that elsewhere's destructor has removed.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(rc, TAR_OK) << strerror(err);
  struct stat a, b, c;
  ASSERT_EQ(stat((tmp / "sub/f").c_str(), &a), 0);
  ASSERT_EQ(stat((tmp / "h").c_str(), &b), 0);
  ASSERT_EQ(stat((tmp / "deep/h2").c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  EXPECT_EQ(read_file(elsewhere / "f"), "wrong");
}

// A member path of 4095 characters fits with its terminator; one more is
// refused before anything is made, never cut to a path of some other file.
TEST(Extract, MemberPathOf4096CharactersIsRefusedNotCut) {
  for (size_t len : {4095, 4096}) {
    SCOPED_TRACE(len);
    temp_dir tmp;
    // One-character components, so no component is too long for the system.
    std::string name(len, '/');
    // Puts an x at every second place from the end: 5 characters give x/x/x, 6 give /x/x/x. The
    // unsigned index wraps below zero to a huge value, which ends the loop.
    for (size_t i = name.size() - 1; i < name.size(); i -= 2) name[i] = 'x';
    // Without this the even length would begin with '/', an absolute path refused for another
    // reason. The 6 characters above become yx/x/x.
    name[0] = 'y';
    int err = 0;
    const tar_status rc =
        extract(long_record('L', name) + file("cut", "deep") + end_blocks(), tmp.path(), &err);
    if (len == 4095) {
      ASSERT_EQ(rc, TAR_OK) << strerror(err);
      // Too deep to be opened by its path: find walks down to it.
      std::string found;
      ASSERT_TRUE(sh_ok("find " + quote(tmp.path()) + " -type f -size 4c | wc -l", &found));
      EXPECT_EQ(found, "1\n");
    } else {
      EXPECT_EQ(rc, TAR_TOO_LONG);
      EXPECT_EQ(diff({}, snapshot(tmp.path())), "");
    }
  }
}

TEST(Extract, HardLinkTargetTooLongIsRefusedNotCut) {
  temp_dir tmp;
  const std::string target = "f/" + std::string(4094, 'x');
  EXPECT_EQ(extract(file("f", "data") + long_record('K', target) + Header("sub/h", '1').block() +
                        end_blocks(),
                    tmp.path()),
            TAR_TOO_LONG);
  EXPECT_EQ(read_file(tmp / "f"), "data");
  // Refused before anything was made for it: not even its parent.
  struct stat st;
  EXPECT_NE(lstat((tmp / "sub").c_str(), &st), 0);
}

// Each row breaks one rule; extraction stops there with the status given
// (and errno's name for TAR_SYSTEM).
TEST(Extract, FailureTable) {
  // bytes holds the members alone, as the loop adds the end of the archive. In the size row, octal
  // 20000000000 is 2 * 8^10 = 2^31, the smallest size with bit 31 set.
  struct Case {
    const char *rule;
    std::string bytes;
    const char *want;
  } cases[] = {
      {"an unknown flag without type bits is no regular file", Header("x", 'x').block(),
       "UNKNOWN_KIND"},
      {"a long link record as the member is of no known kind",
       long_record('L', "n") + long_record('K', "k") + Header("m", '0').block(), "UNKNOWN_KIND"},
      {"a bad checksum stops the extraction",
       [] {
         // block() has already worked out the checksum, so flipping a bit inside its field, bytes
         // 148 to 155, leaves a stored value that no longer matches.
         std::string b = Header("f", '0').block();
         b[150] ^= 1;
         return b;
       }(),
       "BAD_HEADER"},
      {"the stream ends inside a header", Header("f", '0').block().substr(0, 300), "TRUNCATED"},
      {"a long name followed by the end of the archive", long_record('L', "name") + end_blocks(),
       "TRUNCATED"},
      {"a file's data ends early", Header("f", '0', 0644, 5000).block() + padded("abc"),
       "TRUNCATED"},
      {"a file size with bit 31 set",
       Header("f", '0').size_text("20000000000").block() + padded("x"), "BAD_SIZE"},
      {"a hard link over an existing directory",
       file("t", "x") + Header("d", '5').block() + Header("d", '1').linkname("t").block(),
       "SYSTEM EEXIST"},
      {"a hard link to a missing member", Header("h", '1').linkname("none").block(),
       "SYSTEM ENOENT"},
      {"a hard link over an existing file", file("t", "x") + Header("t", '1').linkname("t").block(),
       "SYSTEM EEXIST"},
      {"a symbolic link over a directory",
       Header("d", '5').block() + Header("d", '2').linkname("t").block(), "SYSTEM EISDIR"},
      {"a FIFO over an existing path", file("p", "") + Header("p", '6').block(), "SYSTEM EEXIST"},
      {"a file over a directory", Header("d", '5').block() + file("d", "x"), "SYSTEM EISDIR"},
      {"a parent that is a regular file", file("f", "x") + file("f/g", "y"), "SYSTEM ENOTDIR"},
      {"a file over a FIFO fails instead of waiting for a reader",
       Header("p", '6').block() + file("p", "data"), "SYSTEM ENXIO"},
      {"a parent component too long for the system",
       long_record('L', std::string(300, 'a') + "/f") + file("f", ""), "SYSTEM ENAMETOOLONG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    int err = 0;
    const tar_status rc = extract(c.bytes + end_blocks(), tmp.path(), &err);
    EXPECT_EQ(status_text(rc, err), c.want);
  }
}

// Hostile archives: each row tries to create, write or change something
// outside the directory, and must be refused (or, where the member can land
// inside instead, do so) with everything outside untouched.
TEST(Extract, NeverOutsideTheDirectory) {
  struct Case {
    const char *rule;
    // A function, because the outside path is known only once the loop has made the scratch
    // directory. Rows that do not need it ignore the argument.
    std::function<std::string(const std::string &outside)> bytes;
    tar_status want;
  } cases[] = {
      {"a parent component", [](auto &) { return file("../escape", "x"); }, TAR_OUTSIDE},
      {"dot-dot after descending", [](auto &) { return file("a/../../escape", "x"); }, TAR_OUTSIDE},
      {"dot-dot that stays inside is refused too", [](auto &) { return file("a/../b", "x"); },
       TAR_OUTSIDE},
      {"an absolute path", [](auto &o) { return file(o + "/victim", "overwritten"); }, TAR_OUTSIDE},
      {"an absolute long name",
       [](auto &o) { return long_record('L', o + "/victim") + file("cut", "overwritten"); },
       TAR_OUTSIDE},
      {"dot-dot in the prefix field",
       [](auto &) { return Header("escape", '0').prefix("..").block(); }, TAR_OUTSIDE},
      {"a file through a link to a directory it just made",
       [](auto &o) {
         // Making the link is allowed under the default options; the refusal has to come from the
         // second member, whose parent is that link.
         return Header("l", '2').linkname(o).block() + file("l/victim", "overwritten");
       },
       TAR_OUTSIDE},
      {"a file through a relative link",
       [](auto &) { return Header("l", '2').linkname("../outside").block() + file("l/new", "x"); },
       TAR_OUTSIDE},
      {"a file through a link deeper down",
       [](auto &o) {
         // The link lies below two real directories, so looking at the first component alone would
         // miss it.
         return Header("a/b", '5').block() + Header("a/b/l", '2').linkname(o).block() +
                file("a/b/l/new", "x");
       },
       TAR_OUTSIDE},
      {"a directory through a link",
       [](auto &o) { return Header("l", '2').linkname(o).block() + Header("l/sub", '5').block(); },
       TAR_OUTSIDE},
      {"a directory member over a link changes no mode",
       [](auto &o) {
         // A chmod that followed l would turn the outside directory's 0755 into 0777, so the mode
         // outside must be the same afterwards.
         return Header("l", '2').linkname(o).block() + Header("l", '5', 0777).block();
       },
       TAR_OUTSIDE},
      {"a FIFO through a link",
       [](auto &o) { return Header("l", '2').linkname(o).block() + Header("l/p", '6').block(); },
       TAR_OUTSIDE},
      {"a hard link to a file outside",
       [](auto &) { return Header("h", '1').linkname("../outside/victim").block(); }, TAR_OUTSIDE},
      {"a hard link to an absolute path",
       [](auto &o) { return Header("h", '1').linkname(o + "/victim").block(); }, TAR_OUTSIDE},
      {"a hard link through a link",
       [](auto &o) {
         return Header("l", '2').linkname(o).block() +
                Header("h", '1').linkname("l/victim").block();
       },
       TAR_OUTSIDE},
      {"a file over a link to a file outside replaces the link",
       [](auto &o) {
         // The link itself is replaced by a regular file, so victim must still hold "safe".
         return Header("l", '2').linkname(o + "/victim").block() + file("l", "inside");
       },
       TAR_OK},
      {"a link over a link replaces it",
       [](auto &o) {
         return Header("l", '2').linkname(o + "/victim").block() +
                Header("l", '2').linkname("elsewhere").block();
       },
       TAR_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    // Siblings, so that "../outside" from in reaches the second, and a stray "../escape" would
    // turn up in the snapshot of their common parent.
    const std::string in = tmp / "in", outside = tmp / "outside";
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/victim", "safe", 0644);
    const Tree before = snapshot(tmp.path());
    EXPECT_EQ(extract(c.bytes(outside) + end_blocks(), in), c.want);
    // Only the directory's own tree may have changed.
    Tree after = snapshot(tmp.path()), kept;
    // Drops in and whatever is below it. rfind with position 0 is a prefix test, so a name such as
    // "inx" would still be compared.
    for (const auto &[path, entry] : after)
      if (path != "in" && path.rfind("in/", 0) != 0) kept[path] = entry;
    Tree want_kept = before;
    want_kept.erase("in");
    EXPECT_EQ(diff(want_kept, kept), "");
  }
}

// What the producer's extraction asks for on top of the rules above.
TEST(Extract, Options) {
  tar_extract_options strict;
  strict.confine_links = strict.refuse_special = strict.drop_special_bits = true;
  struct Case {
    const char *rule;
    std::string bytes;
    tar_status want;
  } cases[] = {
      {"an absolute link target", Header("etc", '2').linkname("/etc").block(), TAR_LINK_OUTSIDE},
      {"a link to the directory's parent", Header("up", '2').linkname("..").block(),
       TAR_LINK_OUTSIDE},
      {"a deep link climbing out", Header("a/b/up", '2').linkname("../../../x").block(),
       TAR_LINK_OUTSIDE},
      {"a deep link climbing to the top", Header("a/b/up", '2').linkname("../../x").block(),
       TAR_OK},
      {"a device node", Header("null", '3').device(1, 3).block(), TAR_SPECIAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    // Link targets count from the link's own directory: from a/b, "../../x" is x at the top and
    // allowed, while "../../../x" is one level above it.
    EXPECT_EQ(extract(c.bytes + end_blocks(), tmp.path(), nullptr, SIZE_MAX, &strict), c.want);
    // Nothing may be left by a refused row, not even the parents a and a/b.
    if (c.want != TAR_OK) {
      EXPECT_EQ(diff({}, snapshot(tmp.path())), "");
    }
  }
  // Set-user-ID, set-group-ID and sticky bits go; the rest stays exact.
  ScopedUmask mask(077);
  temp_dir tmp;
  // 07755 loses 07000 and becomes 0755. Umask 077 would have cut it to 0700, so the result also
  // shows that the umask does not touch regular files.
  ASSERT_EQ(extract(file("f", "x", 07755) + end_blocks(), tmp.path(), nullptr, SIZE_MAX, &strict),
            TAR_OK);
  EXPECT_EQ(diff({{"f", reg(0755, "x")}}, snapshot(tmp.path())), "");
}

// A regular file gets the member's time, whichever way the source hands out
// its data (a cache that compares its source's time, such as Python's
// bytecode, must find it unchanged); a field without octal digits leaves the
// time of the extraction.
TEST(Extract, RegularFilesKeepTheirTime) {
  // 3000 bytes are five blocks of 512 and 440 bytes of a sixth, so the padding after the data must
  // be left out of the file.
  const std::string data(3000, 'd');
  struct Case {
    const char *rule;
    // The raw bytes of the header's time field. The base-256 row contains NULs and therefore gives
    // its length of 12. Octal 1750 is 1000 seconds.
    std::string field;
    long want;  // -1: the time of the extraction
  } cases[] = {
      {"octal, NUL-terminated", "14000000000", 014000000000L},
      {"leading spaces", "   1750", 01750},
      {"the epoch", "00000000000", 0},
      {"an empty field", "", -1},
      {"base-256", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    Header h("f", '0', 0644, data.size());
    h.mtime_text(c.field);
    const std::string bytes = h.block() + padded(data) + end_blocks();
    for (const SourceShape &shape : kSourceShapes) {
      SCOPED_TRACE(shape.name);
      temp_dir tmp;
      MemorySource src(bytes, shape.chunk);
      if (shape.scatters)
        src.scatter(shape.seed);
      else if (shape.lends)
        src.lend(shape.seed);
      // Lower bound for the rows without a usable time: a file stamped during the extraction
      // cannot be older.
      const time_t before = time(nullptr);
      int err = 0;
      ASSERT_EQ(extract(src, tmp.path(), &err), TAR_OK) << strerror(err);
      struct stat st;
      ASSERT_EQ(stat((tmp.path() + "/f").c_str(), &st), 0);
      // 0 is a real time, the epoch, so only a negative value marks a missing one.
      if (c.want >= 0) {
        EXPECT_EQ(st.st_mtime, c.want);
      } else {
        EXPECT_GE(st.st_mtime, before);
      }
      EXPECT_EQ(read_file(tmp.path() + "/f"), data);
    }
  }
}

// Runs extract as an unprivileged user (nobody when we are root); returns 0
// or the errno of the failure.
int extract_unprivileged(const std::string &bytes, const std::string &dir) {
  // Privileges are given up in a child, because after setuid the process could not get them back
  // for the tests that follow.
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups and gid go first: once the uid is changed, the process may no longer change them.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(255);
    }
    int err = 0;
    // The errno travels as the exit status, which holds 8 bits; EACCES and EPERM fit. _exit skips
    // the cleanup that belongs to the parent.
    _exit(extract(bytes, dir, &err) == TAR_OK ? 0 : err);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Extract, PermissionsApplyToTheUnprivileged) {
  struct Case {
    const char *rule;
    // Mode of the directory extracted into. Under root it belongs to root, so the child gets the
    // bits for others: 0777 lets it write, 0555 does not.
    mode_t prefix_mode;
    std::string bytes;
    int want;
  } cases[] = {
      {"a writable prefix", 0777, file("a/f", "x"), 0},
      {"an unwritable parent", 0555, file("f", "x"), EACCES},
      {"an unwritable parent of a missing parent", 0555, file("a/f", "x"), EACCES},
      {"a 0555 directory member closes itself to later members", 0777,
       Header("d", '5', 0555).block() + file("d/f", "x"), EACCES},
      {"a directory member's mode holds for what is below it, reached before", 0777,
       file("d/e/f", "x") + Header("d", '5', 0).block() + file("d/e/g", "x"), EACCES},
      {"devices need privilege", 0777, Header("c", '3').device(1, 3).block(), EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    // The child has to pass through this directory to reach p, which needs the execute bit for
    // others when it runs as another user.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string prefix = tmp / "p";
    ASSERT_EQ(mkdir(prefix.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so the exact mode is set in a step of its own.
    ASSERT_EQ(chmod(prefix.c_str(), c.prefix_mode), 0);
    EXPECT_EQ(extract_unprivileged(c.bytes + end_blocks(), prefix), c.want);
  }
}

}  // namespace

namespace {

// What the regular-file hooks saw and did, for the test below.
struct hook_log {
  std::string elsewhere;  // where open sends "away" members
  std::string seen;       // "leaf:own:content " per done call
  int fail_open_errno = 0;
  bool fail_done = false;
};

// The result steers the extractor: -2 fails the member with errno, -1 leaves it to be written at
// its own place, and a descriptor takes its data instead.
int log_open(void *ctx, const char *path, uint32_t mode, size_t) {
  auto *log = static_cast<hook_log *>(ctx);
  if (log->fail_open_errno != 0) {
    errno = log->fail_open_errno;
    return -2;
  }
  if (strncmp(path, "away", 4) != 0) return -1;
  // Readable as well as writable, since log_done reads the data back through it. The umask applies
  // to mode, so the 0644 expected below needs one that leaves it whole, such as 022.
  return open((log->elsewhere + "/" + path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
}

// own is true when the descriptor came from log_open. Returning -1 with errno set fails the
// member.
int log_done(void *ctx, int dir, const char *leaf, int fd, bool own) {
  auto *log = static_cast<hook_log *>(ctx);
  char buf[64] = {};
  // Reads from offset 0 wherever the writing left the position, and does not move it.
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  struct stat st;
  const bool placed = fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
  log->seen += std::string(leaf) + ":" + (own ? "own" : "file") + ":" +
               std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) +
               (placed ? ":placed " : ":absent ");
  // A descriptor from log_open is the hook's to close, also when it goes on to report a failure;
  // the other kind is left to the extractor.
  if (own) close(fd);
  if (log->fail_done) {
    errno = EROFS;
    return -1;
  }
  return 0;
}

}  // namespace

// The regular-file hooks: a member the open hook takes is written to its
// descriptor alone (nothing at its place), the others to their files, which
// the done hook can read back through its descriptor; either hook's failure
// fails the member with its errno.
TEST(Extract, RegularHooksTakeTheDataWhereTheySay) {
  const std::string bytes =
      file("away", "to the hook") + file("stay", "to the file") + end_blocks();
  temp_dir tmp, other;
  hook_log log;
  log.elsewhere = other.path();
  tar_extract_options o;
  o.regular = {log_open, log_done, &log};
  ASSERT_EQ(extract(bytes, tmp.path(), nullptr, SIZE_MAX, &o), TAR_OK);
  EXPECT_EQ(log.seen, "away:own:to the hook:absent stay:file:to the file:placed ");
  EXPECT_EQ(diff({{"stay", reg(0644, "to the file")}}, snapshot(tmp.path())), "");
  EXPECT_EQ(diff({{"away", reg(0644, "to the hook")}}, snapshot(other.path())), "");
  // Pieces of one byte at a time reach the hook's descriptor whole too.
  temp_dir tmp2, other2;
  hook_log pieces;
  pieces.elsewhere = other2.path();
  o.regular.ctx = &pieces;
  ASSERT_EQ(extract(bytes, tmp2.path(), nullptr, 1, &o), TAR_OK);
  // The logs can be equal although the directories differ, because only the leaf name is recorded.
  EXPECT_EQ(pieces.seen, log.seen);

  // The open failure stops at the first member, before any data; the done failure comes after its
  // data was written. Different errno values tell which hook was reported.
  for (bool in_open : {true, false}) {
    SCOPED_TRACE(in_open ? "open fails" : "done fails");
    temp_dir t, e;
    hook_log failing;
    failing.elsewhere = e.path();
    if (in_open)
      failing.fail_open_errno = EMFILE;
    else
      failing.fail_done = true;
    o.regular.ctx = &failing;
    int err = 0;
    EXPECT_EQ(extract(bytes, t.path(), &err, SIZE_MAX, &o), TAR_SYSTEM);
    EXPECT_EQ(err, in_open ? EMFILE : EROFS);
  }
}

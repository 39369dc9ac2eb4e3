// Archives made at test time by GNU tar and Python's tarfile extract to the
// tree that went in; a real directory tree extracts as GNU tar extracts it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tar/tar.h"
#include "tests/tar/test_util.h"

using namespace tartest;

namespace {

// What a member needs of the archive format.
enum Needs : unsigned {
  kAny = 0,
  kSpecial = 1,  // FIFOs and devices: not in v7
  kPrefix = 2,   // a name of exactly 100 bytes or the prefix field: not in v7
  kLong = 4,     // names or link targets past what the fields hold: GNU only
};

struct Member {
  std::string path;
  unsigned needs;
};

const std::string kLongDir = "top/" + std::string(120, 'D');
const std::string kLongFile = kLongDir + "/" + std::string(110, 'F');
const std::string kLongTarget = std::string(150, 'T');
// Exactly 100 bytes, and a path whose only split is a 155-byte prefix and a
// 100-byte name.
const std::string kName100 = "top/" + std::string(96, 'n');
const std::string kPrefixDir = "top/" + std::string(100, 'p') + "/" + std::string(50, 'q');
const std::string kPrefixFile = kPrefixDir + "/" + std::string(100, 'r');

// Makes the source tree under root with exact modes; returns its members in
// the order an archive lists them. Parents of "top/orphan/..." are left out
// of the list so that they have no entries of their own.
void make_tree(const std::string &root, bool devices, std::vector<Member> &m) {
  // Directory modes go on at the end, so that closed directories can be filled.
  std::vector<std::pair<std::string, mode_t>> dir_modes;
  auto d = [&](const std::string &p, mode_t mode, unsigned needs = kAny, bool listed = true) {
    ASSERT_EQ(mkdir((root + "/" + p).c_str(), 0700), 0) << p;
    if (listed) m.push_back({p, needs});
    dir_modes.insert(dir_modes.begin(), {p, mode});
  };
  auto f = [&](const std::string &p, const std::string &data, mode_t mode, unsigned needs = kAny) {
    write_file(root + "/" + p, data, mode);
    m.push_back({p, needs});
  };
  d("top", 0755);
  d("top/sticky", 01777);
  d("top/private", 0700);
  d("top/orphan", 0711, kAny, false);
  d("top/orphan/deeper", 0711, kAny, false);
  f("top/empty", "", 0644);
  f("top/one", "1", 0600);
  f("top/suid", "#!/bin/sh\n", 04755);
  f("top/sgid-sticky", "s", 03711);
  std::string big;
  for (int i = 0; i < 70000; i++) big += static_cast<char>((i * 7919) >> 3);
  f("top/big", big, 0640);
  f("top/sticky/inside", "in sticky", 0444);
  f("top/private/secret", "s3cret", 0400);
  f("top/orphan/deeper/file", "no parents", 0664);
  f(kName100, "exactly 100", 0644, kPrefix);
  d("top/" + std::string(100, 'p'), 0755, kLong);  // no ustar split for this one
  d(kPrefixDir, 0755, kPrefix);
  f(kPrefixFile, "prefix 155", 0644, kPrefix);
  d(kLongDir, 0750, kLong);
  f(kLongFile, "long name", 0644, kLong);
  auto l = [&](const std::string &p, const std::string &target, unsigned needs = kAny) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + p).c_str()), 0);
    m.push_back({p, needs});
  };
  l("top/link", "one");
  l("top/dangling", "../nowhere/at/all");
  l("top/long-link", kLongTarget, kLong);
  ASSERT_EQ(link((root + "/top/one").c_str(), (root + "/top/hard").c_str()), 0);
  m.push_back({"top/hard", kAny});
  ASSERT_EQ(mkfifo((root + "/top/fifo").c_str(), 0640), 0);
  m.push_back({"top/fifo", kSpecial});
  if (devices) {
    ASSERT_EQ(mknod((root + "/top/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((root + "/top/loop").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
    m.push_back({"top/null", kSpecial});
    m.push_back({"top/loop", kSpecial});
  }
  for (const auto &[p, mode] : dir_modes) ASSERT_EQ(chmod((root + "/" + p).c_str(), mode), 0);
}

// The tree extraction must give under umask mask: created directories,
// FIFOs and devices lose the umask's bits, unlisted parents get 0777 less
// the umask, regular files keep their modes exactly.
Tree expected_tree(const Tree &source, const std::vector<Member> &members, mode_t mask) {
  Tree want;
  for (const Member &m : members) {
    Entry e = source.at(m.path);
    if (e.kind == 'd' || e.kind == 'p' || e.kind == 'c' || e.kind == 'b') e.mode &= ~mask;
    want[m.path] = e;
    // Every parent that no member names.
    for (size_t slash = m.path.find('/'); slash != std::string::npos;
         slash = m.path.find('/', slash + 1)) {
      const std::string parent = m.path.substr(0, slash);
      if (want.find(parent) == want.end()) want[parent] = Entry{'d', 0777 & ~mask, "", "", 0};
    }
  }
  return want;
}

struct Producer {
  const char *name;
  unsigned supports;
  // Command writing archive OUT from SRC and the member list LIST.
  std::string command;
};

const Producer kProducers[] = {
    {"gnu tar --format=gnu", kSpecial | kPrefix | kLong,
     "tar --format=gnu -C SRC -cf OUT --no-recursion -T LIST"},
    {"gnu tar --format=oldgnu", kSpecial | kPrefix | kLong,
     "tar --format=oldgnu -C SRC -cf OUT --no-recursion -T LIST"},
    {"gnu tar --format=ustar", kSpecial | kPrefix,
     "tar --format=ustar -C SRC -cf OUT --no-recursion -T LIST"},
    {"gnu tar --format=v7", kAny, "tar --format=v7 -C SRC -cf OUT --no-recursion -T LIST"},
    {"python tarfile GNU_FORMAT", kSpecial | kPrefix | kLong,
     "cd SRC && python3 -c 'import sys, tarfile\n"
     "with tarfile.open(sys.argv[1], \"w\", format=tarfile.GNU_FORMAT) as t:\n"
     "    [t.add(p.rstrip(\"\\n\"), recursive=False) for p in open(sys.argv[2])]' OUT LIST"},
    {"python tarfile USTAR_FORMAT", kSpecial | kPrefix,
     "cd SRC && python3 -c 'import sys, tarfile\n"
     "with tarfile.open(sys.argv[1], \"w\", format=tarfile.USTAR_FORMAT) as t:\n"
     "    [t.add(p.rstrip(\"\\n\"), recursive=False) for p in open(sys.argv[2])]' OUT LIST"},
};

std::string substitute(std::string cmd, const std::string &key, const std::string &value) {
  for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
  return cmd;
}

TEST(Producers, ExtractToTheTreeThatWentIn) {
  const bool root = geteuid() == 0;
  temp_dir src, work;
  std::vector<Member> all;
  make_tree(src.path(), root, all);
  if (HasFatalFailure()) return;
  const Tree source = snapshot(src.path());
  const mode_t mask = 027;
  for (const Producer &p : kProducers) {
    SCOPED_TRACE(p.name);
    std::vector<Member> members;
    std::string list;
    for (const Member &m : all) {
      if ((m.needs & ~p.supports) == 0) {
        members.push_back(m);
        list += m.path + "\n";
      }
    }
    write_file(work / "list", list);
    std::string cmd = substitute(p.command, "SRC", quote(src.path()));
    cmd = substitute(cmd, "OUT", quote(work / "archive.tar"));
    cmd = substitute(cmd, "LIST", quote(work / "list"));
    ASSERT_TRUE(sh_ok(cmd));
    const std::string archive = read_file(work / "archive.tar");
    const Tree want = expected_tree(source, members, mask);
    for (const SourceShape &shape : kSourceShapes) {
      if (shape.chunk == 1) continue;
      SCOPED_TRACE(shape.name);
      temp_dir out;
      ScopedUmask scoped(mask);
      MemorySource bytes(archive, shape.chunk);
      if (shape.scatters)
        bytes.scatter(shape.seed);
      else if (shape.lends)
        bytes.lend(shape.seed);
      int err = 0;
      ASSERT_EQ(extract(bytes, out.path(), &err), 0) << strerror(err);
      EXPECT_EQ(diff(want, snapshot(out.path())), "");
      struct stat one, hard;
      ASSERT_EQ(stat((out / "top/one").c_str(), &one), 0);
      ASSERT_EQ(stat((out / "top/hard").c_str(), &hard), 0);
      EXPECT_EQ(one.st_ino, hard.st_ino);
    }
  }
}

// GNU tar's own extraction of a real tree is the reference.
TEST(Producers, RealTreeExtractsLikeGnuTar) {
  std::string parent, dirs;
  if (access("/usr/aarch64-linux-gnu/lib", R_OK) == 0) {
    parent = "/usr/aarch64-linux-gnu";
    dirs = "lib include";
  } else if (access("/usr/include", R_OK) == 0) {
    parent = "/usr";
    dirs = "include";
  } else {
    GTEST_SKIP() << "no system tree to archive";
  }
  ScopedUmask mask(022);
  temp_dir work, ours, theirs;
  const std::string archive = work / "tree.tar";
  ASSERT_TRUE(sh_ok("tar --format=gnu -C " + parent + " -cf " + quote(archive) + " " + dirs));
  ASSERT_TRUE(sh_ok("tar -C " + quote(theirs.path()) + " -xpf " + quote(archive)));
  int err = 0;
  ASSERT_EQ(extract(read_file(archive), ours.path(), &err), 0) << strerror(err);
  const Tree want = snapshot(theirs.path());
  EXPECT_GT(want.size(), 10u);
  EXPECT_EQ(diff(want, snapshot(ours.path())), "");
}

}  // namespace

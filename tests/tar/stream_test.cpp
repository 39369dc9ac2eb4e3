// Regular files streamed to disk: every way a source hands out its bytes
// gives the same tree, the stream stands at the right place afterwards,
// failures keep their errno, a refused member changes nothing, and memory
// stays bounded whatever the member's size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tar/internal.h"
#include "tar/tar.h"
#include "tests/tar/test_util.h"

using namespace tartest;
using tar_internal::kPieceSize;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// The bytes pos .. pos+n of an endless pseudo-random stream.
void generate(uint64_t pos, char *out, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint64_t word = splitmix((pos + i) / 8);
    for (size_t b = (pos + i) % 8; b < 8 && i < n; b++, i++) {
      out[i] = static_cast<char>(word >> (b * 8));
    }
  }
}

std::string random_bytes(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  generate(seed << 40, s.data(), n);
  return s;
}

std::string file(const std::string &name, const std::string &data, uint32_t mode = 0644) {
  return Header(name, '0', mode, data.size()).block() + padded(data);
}

struct Member {
  std::string name;
  std::string data;
};

size_t padded_size(size_t n) {
  return (n + 511) / 512 * 512;
}

MemorySource source_of(const SourceShape &shape, std::string bytes) {
  MemorySource src(std::move(bytes), shape.chunk);
  if (shape.scatters)
    src.scatter(shape.seed);
  else if (shape.lends)
    src.lend(shape.seed);
  return src;
}

TEST(Stream, EveryShapeOfSourceGivesTheSameTree) {
  const std::vector<Member> small = {
      {"empty", ""},
      {"one", "1"},
      {"d/511", random_bytes(1, 511)},
      {"d/512", random_bytes(2, 512)},
      {"d/513", random_bytes(3, 513)},
      {"d/1500", random_bytes(4, 1500)},
      {"tail", "right after"},
  };
  const std::vector<Member> large = {
      {"piece", random_bytes(5, kPieceSize)},
      {"piece+1", random_bytes(6, kPieceSize + 1)},
      {"many", random_bytes(7, 3 * kPieceSize + 777)},
      {"tail", "right after"},
  };
  ScopedUmask mask(022);
  for (const auto *members : {&small, &large}) {
    std::string bytes;
    Tree want;
    size_t data_bytes = 0;
    for (const Member &m : *members) {
      bytes += file(m.name, m.data);
      data_bytes += padded_size(m.data.size());
      Entry e;
      e.kind = 'f';
      e.mode = 0644;
      e.content = m.data;
      want[m.name] = e;
      if (m.name.rfind("d/", 0) == 0) want["d"] = Entry{'d', 0755, "", "", 0};
    }
    bytes += end_blocks();
    const size_t archive_size = bytes.size();
    bytes += "junk after the end";
    for (const SourceShape &shape : kSourceShapes) {
      // One write per byte of a megabyte says nothing the small tree does not.
      if (members == &large && shape.lends && shape.chunk == 1) continue;
      SCOPED_TRACE(std::string(shape.name) + (members == &large ? ", large" : ", small"));
      temp_dir tmp;
      MemorySource src = source_of(shape, bytes);
      int err = 0;
      ASSERT_EQ(extract(src, tmp.path(), &err), 0) << strerror(err);
      EXPECT_EQ(diff(want, snapshot(tmp.path())), "");
      // The padding was consumed exactly: the reader stopped at the end
      // blocks, not before or after them.
      EXPECT_EQ(src.pos, archive_size);
      // A source that lends gets every data and padding byte asked that way.
      EXPECT_EQ(src.lent_total, shape.lends ? data_bytes : 0);
    }
  }
}

// Each row cuts or breaks the stream inside a regular file's data or padding.
TEST(Stream, FailuresInTheData) {
  const std::string big = random_bytes(8, 2 * kPieceSize + 100);
  const std::string head = file("first", "x") + Header("f", '0', 0644, big.size()).block();
  const size_t data_at = head.size();
  const std::string whole = head + padded(big) + end_blocks();
  struct Case {
    const char *rule;
    size_t cut;      // the source ends here
    size_t fail_at;  // the source fails with EBADMSG here
    const char *want;
  } cases[] = {
      {"the data ends in its first piece", data_at + 1000, SIZE_MAX, "TRUNCATED"},
      {"the data ends after several pieces", data_at + 2 * kPieceSize + 10, SIZE_MAX, "TRUNCATED"},
      {"the data ends in its padding", data_at + big.size() + 5, SIZE_MAX, "TRUNCATED"},
      {"the source fails in the data", SIZE_MAX, data_at + kPieceSize + 3, "SYSTEM EBADMSG"},
      {"the source fails in the padding", SIZE_MAX, data_at + big.size() + 1, "SYSTEM EBADMSG"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    for (const SourceShape &shape : kSourceShapes) {
      if (shape.lends && shape.chunk == 1) continue;
      SCOPED_TRACE(shape.name);
      temp_dir tmp;
      MemorySource src = source_of(shape, whole.substr(0, c.cut));
      src.fail_at = c.fail_at;
      src.fail_errno = EBADMSG;
      int err = 0;
      const tar_status rc = extract(src, tmp.path(), &err);
      EXPECT_EQ(status_text(rc, err), c.want);
      EXPECT_EQ(read_file(tmp / "first"), "x");
    }
  }
}

// The piece buffer is made once per handle and only for sources that cannot
// lend their bytes.
TEST(Stream, OnePieceBufferPerHandleAndNoneForLenders) {
  const std::string bytes = file("a", random_bytes(10, kPieceSize + 3)) + file("b", "small") +
                            file("c", random_bytes(11, 2 * kPieceSize)) + end_blocks();
  for (bool lends : {false, true}) {
    SCOPED_TRACE(lends ? "borrow" : "read");
    temp_dir tmp;
    MemorySource src(bytes);
    if (lends) src.lend();
    tar_handle *t = src.open();
    const char *first = nullptr;
    int members = 0;
    const int dir = open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    while (th_read(t) == TAR_OK) {
      ASSERT_EQ(tar_extract_file(t, dir, nullptr), TAR_OK) << strerror(errno);
      if (members++ == 0) first = t->piece;
      EXPECT_EQ(t->piece, first);
    }
    EXPECT_EQ(members, 3);
    EXPECT_EQ(first == nullptr, lends);
    tar_close(t);
    close(dir);
  }
}

// A source that lends more than it was asked for is broken: EIO, as for read.
TEST(Stream, ALenderThatOverrunsIsRefused) {
  struct Overrun {
    MemorySource src;
    static ssize_t borrow(void *c, const void **out, size_t len) {
      auto *s = static_cast<MemorySource *>(c);
      *out = s->data.data() + s->pos;
      return static_cast<ssize_t>(len + 1);
    }
  } o{MemorySource(file("f", "data") + end_blocks())};
  o.src.ops.borrow = Overrun::borrow;
  temp_dir tmp;
  int err = 0;
  EXPECT_EQ(extract(o.src, tmp.path(), &err), TAR_SYSTEM);
  EXPECT_EQ(err, EIO) << strerror(err);
}

// A source handing out data out of order must keep to the range asked for:
// a piece before its start, past its end or longer than what is left fails
// the member with EIO, whatever the piece holds.
TEST(Stream, AScattererOutsideItsRangeIsRefused) {
  struct Stray {
    MemorySource src;
    int64_t shift;  // where the piece starts, from the range's start
    size_t extra;   // bytes beyond the range's length
    static ssize_t within(void *c, uint64_t end, const void **out, uint64_t *at) {
      auto *o = static_cast<Stray *>(c);
      const uint64_t start = o->src.pos;
      *at = static_cast<uint64_t>(static_cast<int64_t>(start) + o->shift);
      *out = o->src.data.data() + start;
      return static_cast<ssize_t>(end - start + o->extra);
    }
    static uint64_t tell(void *c) { return static_cast<Stray *>(c)->src.pos; }
  };
  const struct {
    const char *rule;
    int64_t shift;
    size_t extra;
  } rows[] = {
      {"starts before the range", -1, 0},
      {"starts after it and runs past its end", 1, 0},
      {"longer than the range", 0, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.rule);
    // The source is its own context: ops comes first in MemorySource.
    Stray o{MemorySource(file("f", "data") + end_blocks()), row.shift, row.extra};
    o.src.ops.tell = Stray::tell;
    o.src.ops.borrow_within = Stray::within;
    temp_dir tmp;
    int err = 0;
    EXPECT_EQ(extract(o.src, tmp.path(), &err), TAR_SYSTEM);
    EXPECT_EQ(err, EIO) << strerror(err);
  }
}

// A size with bit 31 set, or a member of no known kind, is refused before
// anything is made: no parents, and a file already at the path untouched.
TEST(Stream, RefusedMembersChangeNothing) {
  struct Case {
    const char *rule;
    std::string header;
    tar_status want;
  } cases[] = {
      {"a negative size", Header("sub/f", '0', 0777).size_text("20000000000").block() + padded("x"),
       TAR_BAD_SIZE},
      {"a negative size, existing file", Header("f", '0', 0777).size_text("37777777777").block(),
       TAR_BAD_SIZE},
      {"an unknown flag without type bits", Header("sub/f", 'x', 0777).block(), TAR_UNKNOWN_KIND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    temp_dir tmp;
    write_file(tmp / "f", "keep", 0600);
    const Tree before = snapshot(tmp.path());
    int err = 0;
    EXPECT_EQ(extract(c.header + end_blocks(), tmp.path(), &err), c.want);
    EXPECT_EQ(diff(before, snapshot(tmp.path())), "");
  }
}

// In a child with a private mount namespace: a 64 KiB tmpfs at dir, then a
// member larger than it. Returns the extraction's errno, 0 for success, 200
// when no tmpfs can be mounted here, 201 when what was written is not the
// member's data at its place.
int extract_onto_small_tmpfs(const std::string &dir, const SourceShape &shape) {
  const std::string data = random_bytes(9, 200 * 1024);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(200);
    }
    MemorySource src = source_of(shape, file("f", data) + end_blocks());
    int err = 0;
    const tar_status rc = extract(src, dir, &err);
    std::string got;
    try {
      got = read_file(dir + "/f");
    } catch (...) {
      _exit(201);
    }
    if (got.empty() || got.size() > data.size()) _exit(201);
    // Pieces written out of order leave holes, which read as zeros.
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != data[i] && !(shape.scatters && got[i] == 0)) _exit(201);
    _exit(rc == TAR_OK ? 0 : rc == TAR_SYSTEM ? err : 202);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Stream, FullDiskKeepsENOSPC) {
  for (const SourceShape &shape : kSourceShapes) {
    if (shape.lends && shape.chunk == 1) continue;
    SCOPED_TRACE(shape.name);
    temp_dir tmp;
    const int got = extract_onto_small_tmpfs(tmp.path(), shape);
    if (got == 200) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    EXPECT_NE(got, 201) << "the file does not hold the start of the data";
    EXPECT_EQ(got, ENOSPC) << strerror(got);
  }
}

// A source that makes a member of size bytes as it is read, never holding it:
// header, data from generate(), padding, end blocks.
struct GeneratedSource {
  tar_source_ops ops;
  std::string head;
  uint64_t size;
  uint64_t pos = 0;
  char lent[65536];

  GeneratedSource(uint64_t member_size, bool lends)
      : ops{nullptr, read, lends ? borrow : nullptr},
        head(Header("big", '0', 0600, member_size).block()),
        size(member_size) {}

  uint64_t total() const { return head.size() + padded_size(size) + 1024; }
  size_t fill(char *out, size_t len) {
    const uint64_t left = total() - pos;
    const size_t n = len < left ? len : static_cast<size_t>(left);
    for (size_t i = 0; i < n;) {
      const uint64_t at = pos + i;
      size_t run;
      if (at < head.size()) {
        run = std::min<uint64_t>(n - i, head.size() - at);
        memcpy(out + i, head.data() + at, run);
      } else if (at < head.size() + size) {
        run = std::min<uint64_t>(n - i, head.size() + size - at);
        generate(at - head.size(), out + i, run);
      } else {
        run = n - i;
        memset(out + i, 0, run);
      }
      i += run;
    }
    pos += n;
    return n;
  }
  static ssize_t read(void *c, void *buf, size_t len) {
    return static_cast<ssize_t>(
        static_cast<GeneratedSource *>(c)->fill(static_cast<char *>(buf), len));
  }
  static ssize_t borrow(void *c, const void **out, size_t len) {
    auto *s = static_cast<GeneratedSource *>(c);
    *out = s->lent;
    return static_cast<ssize_t>(s->fill(s->lent, std::min(len, sizeof(s->lent))));
  }
};

long vm_size_bytes() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (sscanf(line, "VmSize: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

TEST(Stream, MemoryStaysBoundedWhateverTheMemberSize) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need a large address space";
  const uint64_t size = 256ull << 20;
  const long headroom = 6l << 20;
  for (bool lends : {false, true}) {
    SCOPED_TRACE(lends ? "borrow" : "read");
    temp_dir tmp;
    const pid_t pid = fork();
    if (pid == 0) {
      GeneratedSource src(size, lends);
      const long now = vm_size_bytes();
      if (now < 0) _exit(200);
      const rlimit limit{static_cast<rlim_t>(now + headroom), static_cast<rlim_t>(now + headroom)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(200);
      // The limit must bite: qemu-user, for one, accepts it and ignores it.
      void *probe = malloc(static_cast<size_t>(headroom) * 4);
      if (probe != nullptr) _exit(201);
      tar_handle *t = tar_new(&src, &src.ops, 0);
      if (t == nullptr) _exit(202);
      const int dir = open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      errno = 0;
      const tar_status rc = dir < 0 ? TAR_SYSTEM : tar_extract_all(t, dir, nullptr);
      const int err = errno;
      tar_close(t);
      _exit(rc == TAR_OK ? 0 : (err != 0 && err < 200 ? err : 199));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 200) GTEST_SKIP() << "cannot read or set the address-space limit";
    if (WEXITSTATUS(status) == 201) GTEST_SKIP() << "the address-space limit is not enforced here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << strerror(WEXITSTATUS(status));
    // The file, read back in pieces, is the generated stream.
    const int fd = open((tmp / "big").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<char> got(1 << 20), want(1 << 20);
    uint64_t at = 0;
    bool same = true;
    for (ssize_t n; same && (n = read(fd, got.data(), got.size())) > 0;
         at += static_cast<uint64_t>(n)) {
      generate(at, want.data(), static_cast<size_t>(n));
      same = memcmp(got.data(), want.data(), static_cast<size_t>(n)) == 0;
    }
    close(fd);
    EXPECT_TRUE(same) << "content differs in the MiB at " << at;
    EXPECT_EQ(at, size);
  }
}

}  // namespace

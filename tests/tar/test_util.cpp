/*
 * Builds tar archives in memory, feeds them to the tar reader through configurable sources, and
 * checks what extraction leaves on disk. Header, padded, long_record and end_blocks produce
 * archive bytes. A MemorySource serves those bytes through the callbacks in its ops table, which
 * share one position, one lent buffer and one failure point. extract runs the reader over such a
 * source into a directory, after which snapshot turns the resulting tree into a map and diff
 * compares it with an expected one. lend or scatter must be called before open for the extra
 * callbacks to be on offer from the start.
 */
#include "tests/tar/test_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tartest {

namespace {

ssize_t memory_read(void *context, void *buf, size_t len) {
  auto *s = static_cast<MemorySource *>(context);
  // A plain read also spoils the piece lent earlier, even when the read then fails.
  memset(s->lent.data(), 0xA5, s->lent.size());
  size_t n = len;
  if (n > s->chunk) n = s->chunk;
  if (n > s->data.size() - s->pos) n = s->data.size() - s->pos;
  // Checked after n is capped: with fail_at 100, a read of 90..100 succeeds and the next non-empty
  // one fails. pos stays put on failure, so a repeated call fails again.
  if (s->fail_at != SIZE_MAX && s->pos + n > s->fail_at) {
    errno = s->fail_errno;
    return -1;
  }
  memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

// The state must not be 0: every shift and xor of 0 gives 0, so the sequence would never leave it.
uint64_t next_random(uint64_t *state) {
  // xorshift64: fixed sequences for a seed, on every machine.
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return *state = x;
}

// The size of the next lent piece, when up to len bytes are wanted: at most
// chunk, of a random size when lend_seed is set.
size_t piece_size(MemorySource *s, size_t len) {
  size_t n = len < s->chunk ? len : s->chunk;
  // Skipping n of 0 avoids a modulo by zero. For n = 5 the remainder is 0..4, so the piece is 1..5
  // bytes and never empty, which would look like the end of the data.
  if (s->lend_seed != 0 && n > 1) n = 1 + next_random(&s->lend_seed) % n;
  return n;
}

ssize_t memory_lend(void *context, const void **out, size_t len) {
  auto *s = static_cast<MemorySource *>(context);
  size_t n = piece_size(s, len);
  if (n > s->data.size() - s->pos) n = s->data.size() - s->pos;
  if (s->fail_at != SIZE_MAX && s->pos + n > s->fail_at) {
    errno = s->fail_errno;
    return -1;
  }
  // Overwritten before the assign, because a shorter new piece may reuse the storage and leave old
  // bytes readable past its end.
  memset(s->lent.data(), 0xA5, s->lent.size());
  s->lent.assign(s->data, s->pos, n);
  s->pos += n;
  s->lent_total += n;
  *out = s->lent.data();
  return static_cast<ssize_t>(n);
}

uint64_t memory_tell(void *context) {
  return static_cast<MemorySource *>(context)->pos;
}

// Hands out the bytes from pos to end one piece per call, with each piece's offset in *at. The
// first call cuts and shuffles the range; later calls ignore end until the list is drained.
// Returns 0 when nothing lies between pos and end.
ssize_t memory_within(void *context, uint64_t end, const void **out, uint64_t *at) {
  auto *s = static_cast<MemorySource *>(context);
  if (s->scattered.empty()) {
    const size_t limit = end < s->data.size() ? static_cast<size_t>(end) : s->data.size();
    if (limit <= s->pos) return 0;
    for (size_t from = s->pos; from < limit;) {
      const size_t n = piece_size(s, limit - from);
      s->scattered.emplace_back(from, n);
      from += n;
    }
    // Fisher-Yates shuffle. It draws from the same state as the piece sizes, so one seed fixes
    // both.
    for (size_t i = s->scattered.size(); i > 1; i--)
      std::swap(s->scattered[i - 1], s->scattered[next_random(&s->lend_seed) % i]);
    s->scatter_end = limit;
  }
  const auto [from, n] = s->scattered.back();
  // Tested before the pop, so the failing piece stays last in the list and the next call fails on
  // it again.
  if (s->fail_at != SIZE_MAX && from + n > s->fail_at) {
    errno = s->fail_errno;
    return -1;
  }
  s->scattered.pop_back();
  memset(s->lent.data(), 0xA5, s->lent.size());
  s->lent.assign(s->data, from, n);
  s->lent_total += n;
  // pos jumps over the whole range only once its last piece is out; until then memory_tell still
  // reports the range's start.
  if (s->scattered.empty()) s->pos = s->scatter_end;
  *at = from;
  *out = s->lent.data();
  return static_cast<ssize_t>(n);
}

int memory_close(void *context) {
  auto *s = static_cast<MemorySource *>(context);
  s->closed++;
  return s->close_result;
}

// Zero-padded octal ending in NUL: width 8 and value 0644 give "0000644". The value must fit in
// width - 1 digits.
void put_octal(char *field, size_t width, uint64_t value) {
  char digits[32];
  snprintf(digits, sizeof(digits), "%0*llo", static_cast<int>(width - 1),
           static_cast<unsigned long long>(value));
  memcpy(field, digits, width - 1);
  field[width - 1] = '\0';
}

// Text that fills the field exactly gets no NUL, and longer text is cut to width.
void put_text(char *field, size_t width, const std::string &v) {
  memset(field, 0, width);
  memcpy(field, v.data(), v.size() < width ? v.size() : width);
}

}  // namespace

MemorySource::MemorySource(std::string bytes, size_t max_chunk)
    : ops{memory_close, memory_read}, data(std::move(bytes)), chunk(max_chunk) {}

MemorySource &MemorySource::lend(uint64_t seed) {
  ops.borrow = memory_lend;
  lend_seed = seed;
  return *this;
}

MemorySource &MemorySource::scatter(uint64_t seed) {
  lend(seed);
  ops.tell = memory_tell;
  ops.borrow_within = memory_within;
  return *this;
}

tar_handle *MemorySource::open() {
  // The source is the context its callbacks cast back, so it must stay alive and unmoved until the
  // handle is closed.
  return tar_new(this, &ops, 0);
}

Header::Header(const std::string &name, char typeflag, uint32_t mode, size_t size) {
  put_text(h.name, sizeof(h.name), name);
  put_octal(h.mode, sizeof(h.mode), mode);
  put_octal(h.uid, sizeof(h.uid), 0);
  put_octal(h.gid, sizeof(h.gid), 0);
  put_octal(h.size, sizeof(h.size), size);
  put_octal(h.mtime, sizeof(h.mtime), 0);
  h.typeflag = typeflag;
  // Six bytes take in the literal's NUL; the version below is two digits without one.
  memcpy(h.magic, "ustar", 6);
  memcpy(h.version, "00", 2);
}

Header &Header::linkname(const std::string &v) {
  put_text(h.linkname, sizeof(h.linkname), v);
  return *this;
}
Header &Header::prefix(const std::string &v) {
  put_text(h.prefix, sizeof(h.prefix), v);
  return *this;
}
Header &Header::device(unsigned major, unsigned minor) {
  put_octal(h.devmajor, sizeof(h.devmajor), major);
  put_octal(h.devminor, sizeof(h.devminor), minor);
  return *this;
}
Header &Header::magic(const char (&v)[6], const char (&version)[2]) {
  memcpy(h.magic, v, 6);
  memcpy(h.version, version, 2);
  return *this;
}
Header &Header::mode_text(const std::string &v) {
  put_text(h.mode, sizeof(h.mode), v);
  return *this;
}
Header &Header::size_text(const std::string &v) {
  put_text(h.size, sizeof(h.size), v);
  return *this;
}

Header &Header::mtime_text(const std::string &v) {
  put_text(h.mtime, sizeof(h.mtime), v);
  return *this;
}

std::string Header::raw() const {
  return std::string(reinterpret_cast<const char *>(&h), 512);
}

std::string Header::block() const {
  tar_header c = h;
  // The checksum is defined over the header with its own field read as spaces. Working on a copy
  // leaves h open to further changes.
  memset(c.chksum, ' ', sizeof(c.chksum));
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) sum += reinterpret_cast<const unsigned char *>(&c)[i];
  // Six digits always suffice: 512 bytes of 255 sum to 130560, which is 377000 in octal.
  snprintf(c.chksum, 7, "%06o", sum);
  c.chksum[6] = '\0';
  c.chksum[7] = ' ';
  return std::string(reinterpret_cast<const char *>(&c), 512);
}

std::string padded(const std::string &data) {
  std::string out = data;
  // Rounds up to a multiple of 512: 0 stays 0, 1 becomes 512, 512 stays 512 and 513 becomes 1024.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string end_blocks() {
  return std::string(1024, '\0');
}

std::string long_record(char flag, const std::string &text) {
  // The size counts the NUL, so a text of 512 characters takes two data blocks.
  return Header("././@LongLink", flag, 0, text.size() + 1).block() + padded(text + '\0');
}

// umask returns the previous mask as it sets the new one. The mask belongs to the whole process,
// so other threads see the change too.
ScopedUmask::ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
ScopedUmask::~ScopedUmask() {
  umask(saved_);
}

namespace {
// nftw passes its callback no user pointer, so the walk's state lives here and only one snapshot
// may run at a time.
Tree *m_walk_tree;
size_t m_walk_root_len;

int walk_entry(const char *path, const struct stat *st, int, struct FTW *) {
  if (strlen(path) <= m_walk_root_len) return 0;  // the root itself
  Entry e;
  e.mode = st->st_mode & 07777;
  switch (st->st_mode & S_IFMT) {
    case S_IFREG:
      e.kind = 'f';
      e.content = read_file(path);
      break;
    case S_IFDIR:
      e.kind = 'd';
      break;
    case S_IFLNK: {
      e.kind = 'l';
      // A link's own permission bits are left out of the comparison.
      e.mode = 0;
      char buf[8192];
      ssize_t n = readlink(path, buf, sizeof(buf));
      e.target.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      break;
    }
    case S_IFCHR:
      e.kind = 'c';
      e.rdev = st->st_rdev;
      break;
    case S_IFBLK:
      e.kind = 'b';
      e.rdev = st->st_rdev;
      break;
    case S_IFIFO:
      e.kind = 'p';
      break;
    default:
      e.kind = '?';
  }
  (*m_walk_tree)[path + m_walk_root_len + 1] = e;
  return 0;
}
}  // namespace

// root must have no trailing slash: keys start one character past its length, so with root "/t/x"
// the path "/t/x/a/b" becomes "a/b".
Tree snapshot(const std::string &root) {
  Tree tree;
  m_walk_tree = &tree;
  m_walk_root_len = root.size();
  // FTW_PHYS reports symbolic links themselves instead of following them out of the tree.
  if (nftw(root.c_str(), walk_entry, 64, FTW_PHYS) != 0) throw std::runtime_error("nftw " + root);
  return tree;
}

std::string diff(const Tree &expected, const Tree &actual) {
  std::string out;
  auto describe = [](const Entry &e) {
    char buf[128];
    // A long target is cut to fit buf, in the message only; equality is decided on the full
    // entries.
    snprintf(buf, sizeof(buf), "%c %04o size %zu -> '%s' rdev %llx", e.kind, e.mode,
             e.content.size(), e.target.c_str(), static_cast<unsigned long long>(e.rdev));
    return std::string(buf);
  };
  for (const auto &[path, e] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) {
      out += "missing: " + path + "\n";
    } else if (!(it->second == e)) {
      out += "differs: " + path + ": expected " + describe(e) + ", got " + describe(it->second) +
             (e.content != it->second.content ? " (content)" : "") + "\n";
    }
  }
  for (const auto &[path, e] : actual) {
    if (expected.find(path) == expected.end()) out += "extra: " + path + " " + describe(e) + "\n";
  }
  return out;
}

tar_status extract(const std::string &bytes, const std::string &dir, int *err, size_t chunk,
                   const tar_extract_options *options) {
  MemorySource src(bytes, chunk);
  return extract(src, dir, err, options);
}

tar_status extract(MemorySource &src, const std::string &dir, int *err,
                   const tar_extract_options *options) {
  const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw std::runtime_error("cannot open " + dir);
  tar_handle *t = src.open();
  // Cleared so that a value reported afterwards cannot be left over from earlier calls.
  errno = 0;
  const tar_status rc = tar_extract_all(t, dir_fd, options);
  // Saved before the two closes, which may change errno.
  const int saved = errno;
  tar_close(t);
  close(dir_fd);
  if (err != nullptr) *err = saved;
  return rc;
}

std::string status_text(tar_status s, int err) {
  // Indexed by the status value, so the order must match the enumerators of tar_status.
  static const char *const names[] = {"OK",           "END",       "SYSTEM",     "NO_MEMORY",
                                      "BAD_HEADER",   "TRUNCATED", "BAD_RECORD", "BAD_SIZE",
                                      "UNKNOWN_KIND", "TOO_LONG",  "OUTSIDE",    "LINK_OUTSIDE",
                                      "SPECIAL"};
  if (s < 0 || static_cast<size_t>(s) >= sizeof names / sizeof names[0]) return "?";
  std::string text = names[s];
  // strerrorname_np returns null for a number it doesn't know, which is shown as "0".
  if (s == TAR_SYSTEM) text = text + " " + (strerrorname_np(err) ? strerrorname_np(err) : "0");
  return text;
}

// A seed of 0 keeps the pieces at the chunk size, while the last two rows vary them reproducibly.
const SourceShape kSourceShapes[7] = {
    {"read, whole requests", SIZE_MAX, false, 0},
    {"read, one byte per call", 1, false, 0},
    {"read, short reads of 1000 bytes", 1000, false, 0},
    {"borrow, whole pieces", SIZE_MAX, true, 0},
    {"borrow, one-byte pieces", 1, true, 0},
    {"borrow, random pieces up to 70000 bytes", 70000, true, 0x9e3779b97f4a7c15},
    {"borrow within, data in random pieces out of order", 70000, true, 0x2545f4914f6cdd1d, true},
};

}  // namespace tartest

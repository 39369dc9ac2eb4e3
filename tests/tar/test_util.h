// Shared fixtures of the tar tests: in-memory byte sources, a header builder,
// tree snapshots. Scratch directories, files and commands come from
// tests/common.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tar/tar.h"
#include "tests/common/files.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

namespace tartest {

// A byte source over a string. chunk caps every read (1 gives one byte per
// call); fail_at makes the read that would pass that offset fail with
// fail_errno instead.
struct MemorySource {
  tar_source_ops ops;  // first, so the source is its own context too
  std::string data;
  size_t pos = 0;
  size_t chunk = SIZE_MAX;
  size_t fail_at = SIZE_MAX;
  int fail_errno = EIO;
  int closed = 0;
  int close_result = 0;
  // With lend(): what borrow hands out, and how much went that way. A lent
  // piece is a copy that the next call on the source overwrites with 0xA5,
  // so a caller that keeps using it writes the wrong bytes.
  std::string lent;
  size_t lent_total = 0;
  uint64_t lend_seed = 0;
  // With scatter(): the pieces of the range borrow_within is handing out,
  // in the order they go, and where the range ends.
  std::vector<std::pair<size_t, size_t>> scattered;
  size_t scatter_end = 0;

  explicit MemorySource(std::string bytes, size_t max_chunk = SIZE_MAX);
  // Offers borrow as well: pieces of at most chunk bytes, of random sizes in
  // 1..chunk when seed is not 0.
  MemorySource &lend(uint64_t seed = 0);
  // Offers tell and borrow_within as well, which hand out a range's pieces
  // (sized as borrow's) in shuffled order; lends too.
  MemorySource &scatter(uint64_t seed);
  // A handle over this source; the caller closes it with tar_close.
  tar_handle *open();
};

// One header block built field by field; block() computes the checksum.
struct Header {
  tar_header h{};
  Header(const std::string &name, char typeflag, uint32_t mode = 0644, size_t size = 0);
  Header &linkname(const std::string &v);
  Header &prefix(const std::string &v);
  Header &device(unsigned major, unsigned minor);
  Header &magic(const char (&v)[6], const char (&version)[2]);
  Header &mode_text(const std::string &v);   // raw text of the mode field
  Header &size_text(const std::string &v);   // raw text of the size field
  Header &mtime_text(const std::string &v);  // raw text of the mtime field
  // The 512 bytes with the unsigned checksum written as "%06o", NUL, space.
  std::string block() const;
  // The same without touching the checksum field (for hand-made checksums).
  std::string raw() const;
};

// data padded with zero bytes to whole blocks.
std::string padded(const std::string &data);
// Two end-of-archive blocks.
std::string end_blocks();
// A GNU long-name ('L') or long-link ('K') record holding text and its NUL.
std::string long_record(char flag, const std::string &text);

// Sets the umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();

 private:
  mode_t saved_;
};

// What a tree holds, by path relative to its root.
struct Entry {
  char kind = '?';      // f regular, d directory, l symlink, c, b, p fifo
  uint32_t mode = 0;    // permission bits (07777)
  std::string content;  // regular files
  std::string target;   // symbolic links
  dev_t rdev = 0;       // devices
  bool operator==(const Entry &) const = default;
};
using Tree = std::map<std::string, Entry>;

Tree snapshot(const std::string &root);
// Describes the differences, empty when the trees are equal.
std::string diff(const Tree &expected, const Tree &actual);

// Extracts bytes under dir through a MemorySource with tar_extract_all over
// dir's descriptor; returns its result and leaves errno in *err.
tar_status extract(const std::string &bytes, const std::string &dir, int *err = nullptr,
                   size_t chunk = SIZE_MAX, const tar_extract_options *options = nullptr);
// The same through src (which is left open for its counters to be read).
tar_status extract(MemorySource &src, const std::string &dir, int *err = nullptr,
                   const tar_extract_options *options = nullptr);

// The status as its enumerator's name without "TAR_" ("TRUNCATED"), with
// err's name after a space for TAR_SYSTEM ("SYSTEM EIO").
std::string status_text(tar_status s, int err);

// The ways a source may hand out the same bytes, for tests that want the
// same result from each.
struct SourceShape {
  const char *name;
  size_t chunk;
  bool lends;
  uint64_t seed;
  bool scatters = false;
};
extern const SourceShape kSourceShapes[7];

}  // namespace tartest

/*
 * Builds a tar stream in two phases, so that big files never sit in memory. Adding a member
 * appends its header, any long-text records, its in-memory data and its zero padding to one
 * buffer; a file on disk leaves only a slot there, with the buffer offset where its bytes belong.
 * Writing then alternates between stretches of that buffer and the files' contents, in the order
 * the members were added. The end blocks must follow the last member, because they pad the total
 * of buffer and file bytes.
 */
#include "tools/corvane/pack/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "contract/bundle_contract.h"
#include "posix/fd.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {
namespace {

constexpr size_t BLOCK = contract::TAR_BLOCK;
constexpr size_t RECORD = 10240;
// Also the size of the buffer write() allocates, so stream_file must not read more than this at
// once.
constexpr size_t PIECE = size_t{1} << 20;

// An octal number of width - 1 digits and a NUL.
void put_octal(uint8_t *field, size_t width, uint64_t value) {
  // The value must fit in width - 1 octal digits: snprintf would print a longer one whole, and the
  // copy would keep its leading digits.
  char buf[32];
  snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
           static_cast<unsigned long long>(value));
  memcpy(field, buf, width - 1);
  field[width - 1] = 0;
}

// A text that fills the field gets no NUL, and a longer one is cut; the caller's zeroed block ends
// the shorter ones.
void put_text(uint8_t *field, size_t width, const std::string &text) {
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// Rounds up to whole blocks: with tar's 512 bytes, 0 stays 0, 1 gives 512 and 513 gives 1024.
uint64_t padded(uint64_t size) {
  return (size + BLOCK - 1) / BLOCK * BLOCK;
}

// Streams exactly size bytes of path to sink through buf.
bool stream_file(const std::string &path, uint64_t size, uint8_t *buf, const byte_sink &sink,
                 std::string *err) {
  result<opened_input> in = open_input(path, input_kind::regular);
  if (!succeeded(in, err)) return false;
  const int fd = in->fd;
  const struct stat &st = in->st;
  unique_fd closer(fd);
  // The header carrying the planned size has already gone to the sink, so any other length would
  // shift every later member.
  if (static_cast<uint64_t>(st.st_size) != size) {
    *err = path + ": changed size while being bundled (" + std::to_string(size) + " bytes, now " +
           std::to_string(st.st_size) + ")";
    return false;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (uint64_t left = size; left > 0;) {
    ssize_t n = read(fd, buf, static_cast<size_t>(std::min<uint64_t>(left, PIECE)));
    // An interrupted read has consumed nothing, so it is repeated with left unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = path + ": " + strerror(errno);
      return false;
    }
    if (n == 0) {
      *err = path + ": shrank while being bundled (" + std::to_string(size - left) + " of " +
             std::to_string(size) + " bytes)";
      return false;
    }
    if (!succeeded(sink(buf, static_cast<size_t>(n)), err)) return false;
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

// Hands meta[from, to) to sink in pieces.
bool stream_bytes(const std::vector<uint8_t> &meta, uint64_t from, uint64_t to,
                  const byte_sink &sink, std::string *err) {
  while (from < to) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, PIECE));
    if (!succeeded(sink(meta.data() + from, n), err)) return false;
    from += n;
  }
  return true;
}

}  // namespace

void tar_writer::header(const std::string &name, unsigned mode, uint64_t size, int64_t mtime,
                        char type, const std::string &link) {
  uint8_t h[BLOCK] = {};
  put_text(h + 0, 100, name);
  put_octal(h + 100, 8, mode & 07777);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_octal(h + 124, 12, size);
  // The field has no sign: a time before 1970 is stored as 0.
  put_octal(h + 136, 12, mtime < 0 ? 0 : static_cast<uint64_t>(mtime));
  h[156] = static_cast<uint8_t>(type);
  put_text(h + 157, 100, link);
  memcpy(h + 257, "ustar  ", 8);  // GNU magic and version, NUL-terminated
  // The prefix field stays 0: GNU keeps times there, the launcher a path prefix.
  memset(h + 148, ' ', 8);
  // The checksum counts its own field as eight spaces, so it comes after all other fields are set.
  // 512 bytes of at most 255 add up to 130560, octal 377000, which fits the six digits.
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  char buf[8];
  snprintf(buf, sizeof buf, "%06o", sum);
  memcpy(h + 148, buf, 6);
  h[154] = 0;
  h[155] = ' ';
  meta_.insert(meta_.end(), h, h + BLOCK);
}

// Must come directly before the header whose text it replaces. The size counts a closing NUL,
// which the zero fill supplies: a text of 150 bytes is declared as 151 and takes a header and one
// 512-byte block.
void tar_writer::long_record(char type, const std::string &text) {
  header("././@LongLink", 0644, text.size() + 1, 0, type, "");
  size_t at = meta_.size();
  meta_.resize(at + padded(text.size() + 1), 0);
  memcpy(meta_.data() + at, text.data(), text.size());
}

result<void> tar_writer::check_file(const std::string &name, uint64_t size) const {
  if (name.empty()) return failure{"empty member name"};
  if (size > contract::MAX_MEMBER_SIZE)
    return failure{name + ": " + std::to_string(size) +
                   " bytes, members must be smaller than 2 GiB"};
  return {};
}

result<void> tar_writer::add_file(const std::string &name, unsigned mode, const void *data,
                                  uint64_t size, int64_t mtime) {
  // Checked before anything is appended, which is what leaves the stream unchanged on failure.
  if (auto r = check_file(name, size); !r) return r;
  if (name.size() > contract::TAR_NAME_MAX) long_record('L', name);
  header(name, mode, size, mtime, '0', "");
  size_t at = meta_.size();
  meta_.resize(at + padded(size), 0);
  if (size > 0) memcpy(meta_.data() + at, data, size);
  ++members_;
  return {};
}

result<void> tar_writer::add_file_from(const std::string &name, unsigned mode,
                                       const std::string &path, int64_t mtime) {
  // stat follows links, so a link to a regular file is stored as that file.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return failure{path + ": " + strerror(errno)};
  if (!S_ISREG(st.st_mode)) return failure{path + ": not a regular file"};
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (auto r = check_file(name, size); !r) return r;
  if (name.size() > contract::TAR_NAME_MAX) long_record('L', name);
  header(name, mode, size, mtime, '0', "");
  // The slot points just past the header, and only the padding goes into meta_: a file of 1000
  // bytes adds 24 zeros there and 1000 to file_bytes_.
  files_.push_back(file_slot{meta_.size(), path, size});
  file_bytes_ += size;
  meta_.resize(meta_.size() + (padded(size) - size), 0);
  ++members_;
  return {};
}

result<void> tar_writer::add_directory(const std::string &name, unsigned mode, int64_t mtime) {
  if (name.empty()) return failure{"empty member name"};
  // The slash is added before the length is tested, since it can push a name over the limit.
  std::string n = name.back() == '/' ? name : name + "/";
  if (n.size() > contract::TAR_NAME_MAX) long_record('L', n);
  header(n, mode, 0, mtime, '5', "");
  ++members_;
  return {};
}

result<void> tar_writer::add_symlink(const std::string &name, const std::string &target,
                                     int64_t mtime) {
  if (name.empty() || target.empty()) return failure{"empty link name or target"};
  if (target.size() > contract::TAR_NAME_MAX) long_record('K', target);
  if (name.size() > contract::TAR_NAME_MAX) long_record('L', name);
  header(name, 0777, 0, mtime, '2', target);
  ++members_;
  return {};
}

void tar_writer::finish() {
  // Padding is worked out on the whole stream, then the file bytes are taken off because meta_
  // lacks them. One file of 1000 bytes makes 1536 bytes; the end blocks give 2560, rounded to
  // 10240, so meta_ grows to 9240.
  uint64_t end = size() + 2 * BLOCK;
  end = (end + RECORD - 1) / RECORD * RECORD;
  meta_.resize(static_cast<size_t>(end - file_bytes_), 0);
}

uint64_t tar_writer::size() const {
  return meta_.size() + file_bytes_;
}

// Slots are in rising offset order because members are only ever appended, so one pass is enough.
// On failure the sink has already received part of the stream.
result<void> tar_writer::write(const byte_sink &sink) const {
  std::unique_ptr<uint8_t[]> buf;
  if (!files_.empty()) buf.reset(new uint8_t[PIECE]);
  uint64_t at = 0;
  std::string err;
  for (const file_slot &f : files_) {
    if (!stream_bytes(meta_, at, f.at, sink, &err) ||
        !stream_file(f.path, f.size, buf.get(), sink, &err))
      return failure{err};
    at = f.at;
  }
  if (!stream_bytes(meta_, at, meta_.size(), sink, &err)) return failure{err};
  return {};
}

result<std::vector<uint8_t>> tar_writer::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(size()));
  auto r = write([&out](const uint8_t *data, size_t n) -> result<void> {
    out.insert(out.end(), data, data + n);
    return {};
  });
  if (!r) return failure{r.message()};
  return out;
}

}  // namespace corvane

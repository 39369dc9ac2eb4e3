// Reading the tar stream block by block: headers, end-of-archive blocks, GNU
// long-name and long-link records.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tar/internal.h"

using namespace tar_internal;

ssize_t tar_internal::read_full(tar_handle *t, void *buf, size_t len) {
  auto *out = static_cast<char *>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = t->ops->read(t->context, out + got, len - got);
    if (n < 0) return -1;
    if (n == 0) break;
    if (static_cast<size_t>(n) > len - got) {
      // A source that claims more than it was asked for is broken.
      errno = EIO;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

tar_status tar_internal::make_piece(tar_handle *t) {
  if (t->ops->borrow != nullptr || t->piece != nullptr) return TAR_OK;
  t->piece = static_cast<char *>(malloc(kPieceSize));
  return t->piece == nullptr ? TAR_NO_MEMORY : TAR_OK;
}

tar_status tar_internal::consume(tar_handle *t, size_t len,
                                 int (*sink)(void *arg, const char *p, size_t n), void *arg) {
  if (t->ops->borrow != nullptr) {
    while (len > 0) {
      const void *p = nullptr;
      const ssize_t n = t->ops->borrow(t->context, &p, len);
      if (n < 0) return TAR_SYSTEM;
      if (n == 0) return TAR_TRUNCATED;
      if (static_cast<size_t>(n) > len) {
        errno = EIO;
        return TAR_SYSTEM;
      }
      // The piece is valid only until the next call on the source.
      if (sink(arg, static_cast<const char *>(p), static_cast<size_t>(n)) != 0) return TAR_SYSTEM;
      len -= static_cast<size_t>(n);
    }
    return TAR_OK;
  }
  if (len > 0) {
    if (tar_status s = make_piece(t); s != TAR_OK) return s;
  }
  while (len > 0) {
    const size_t want = len < kPieceSize ? len : kPieceSize;
    const ssize_t n = read_full(t, t->piece, want);
    if (n < 0) return TAR_SYSTEM;
    if (static_cast<size_t>(n) != want) return TAR_TRUNCATED;
    if (sink(arg, t->piece, want) != 0) return TAR_SYSTEM;
    len -= want;
  }
  return TAR_OK;
}

ssize_t tar_block_read(tar_handle *t, void *buf) {
  return read_full(t, buf, kBlockSize);
}

namespace {

// Adds the header's bytes as Byte (unsigned char or signed char), the checksum
// field counted as spaces.
template <typename Byte>
int header_sum(const tar_header &h) {
  const auto *p = reinterpret_cast<const Byte *>(&h);
  const size_t chk = offsetof(tar_header, chksum);
  int sum = 0;
  for (size_t i = 0; i < sizeof(tar_header); i++) {
    sum += (i >= chk && i < chk + sizeof(h.chksum)) ? ' ' : static_cast<int>(p[i]);
  }
  return sum;
}

// Reads one long-name or long-link record whose header is in t->header into
// *slot, then the header that follows it.
tar_status read_record(tar_handle *t, char **slot) {
  // The size is a signed 32-bit number widened with its sign.
  const auto len =
      static_cast<size_t>(static_cast<int64_t>(header_number(t->header, t->header.size)));
  const size_t count = len / kBlockSize + (len % kBlockSize != 0);
  if (count > SIZE_MAX / kBlockSize) return TAR_BAD_RECORD;
  const size_t bytes = count * kBlockSize;
  // No allocator gives more than PTRDIFF_MAX; refusing it here keeps the
  // sanitizers' allocators from aborting on such sizes. One byte more holds a
  // terminator for a text that has none within its size.
  char *buf = nullptr;
  if (bytes < PTRDIFF_MAX) buf = static_cast<char *>(malloc(bytes + 1));
  *slot = buf;
  if (buf == nullptr) return TAR_NO_MEMORY;
  for (size_t i = 0; i < count; i++) {
    ssize_t n = tar_block_read(t, buf + i * kBlockSize);
    if (n == -1) return TAR_SYSTEM;
    if (n != static_cast<ssize_t>(kBlockSize)) return TAR_TRUNCATED;
  }
  // len <= bytes: well-formed texts end earlier, this only bounds the others
  // (and makes a record of size 0 an empty text).
  buf[len] = '\0';
  // A record is always followed by the header it belongs to.
  const tar_status s = th_read_internal(t);
  return s == TAR_END ? TAR_TRUNCATED : s;
}

}  // namespace

int th_crc_calc(const tar_handle *t) {
  return header_sum<unsigned char>(t->header);
}

int th_signed_crc_calc(const tar_handle *t) {
  return header_sum<signed char>(t->header);
}

tar_status th_read_internal(tar_handle *t) {
  int end_blocks = 0;
  for (;;) {
    ssize_t n = tar_block_read(t, &t->header);
    if (n < 0) return TAR_SYSTEM;
    if (n == 0) return TAR_END;
    if (n != static_cast<ssize_t>(kBlockSize)) return TAR_TRUNCATED;
    if (t->header.name[0] == '\0') {
      // Only two in a row end the archive; a lone one is skipped.
      if (++end_blocks == 2) return TAR_END;
      continue;
    }
    const int sum = header_number(t->header, t->header.chksum);
    if (sum == th_crc_calc(t) || sum == th_signed_crc_calc(t)) return TAR_OK;
    return TAR_BAD_HEADER;
  }
}

tar_status th_read(tar_handle *t) {
  free(t->long_name);
  free(t->long_link);
  memset(&t->header, 0, sizeof(t->header));
  t->long_name = nullptr;
  t->long_link = nullptr;

  if (tar_status s = th_read_internal(t); s != TAR_OK) return s;
  if (t->header.typeflag == 'K') {
    if (tar_status s = read_record(t, &t->long_link); s != TAR_OK) return s;
  }
  if (t->header.typeflag == 'L') return read_record(t, &t->long_name);
  return TAR_OK;
}

/*
 * Reads where the blocks of an .xz stream lie without decompressing any of them. It checks the
 * header, skips padding back to the footer, follows the footer's size to the index, and turns the
 * index's records into block offsets. Sizes are bounded before they are used, and the result is
 * written only once everything agrees.
 */
#include "tools/corvane/xz_index.h"

#include <cstring>

#include "xz/xz.h"

namespace corvane {
namespace {

constexpr uint8_t HEADER_MAGIC[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
constexpr uint64_t HEADER_SIZE = 12;

uint32_t crc32_of(byte_view v) {
  // The table is built on first use, and a static initialiser runs once even with several threads.
  static bool ready = [] {
    xz_crc32_init();
    return true;
  }();
  (void)ready;
  return xz_crc32(v.data, v.size, 0);
}

// A variable-length integer at *pos (at most 9 bytes, no needless zero
// byte), advancing *pos.
bool read_varint(byte_view v, uint64_t *pos, uint64_t *out) {
  uint64_t value = 0;
  for (unsigned i = 0; i < 9; ++i) {
    uint8_t b;
    if (!read_le(v, *pos, &b)) return false;
    ++*pos;
    // Seven bits a byte, lowest first: 0x80 0x01 gives 128. Nine bytes make 63 bits, so the shift
    // stays in range.
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // 0x81 0x00 would be a longer spelling of 1 and is refused. *pos has moved on by then, so
      // callers give up on false.
      if (b == 0 && i != 0) return false;
      *out = value;
      return true;
    }
  }
  return false;
}

uint64_t round4(uint64_t n) {
  // 5 becomes 8, and 8 stays 8.
  return (n + 3) & ~uint64_t{3};
}

}  // namespace

std::string xz_check_name(unsigned check) {
  switch (check) {
    case 0:
      return "none";
    case 1:
      return "CRC32";
    case 4:
      return "CRC64";
    case 10:
      return "SHA-256";
    default:
      return std::to_string(check);
  }
}

bool xz_read_layout(byte_view s, xz_layout *out, std::string *err) {
  byte_view header;
  if (!s.sub(0, HEADER_SIZE, &header) || memcmp(header.data, HEADER_MAGIC, 6) != 0) {
    *err = "no .xz stream header";
    return false;
  }
  uint32_t stored;
  // The CRC32 covers the two flag bytes only, not the magic before them.
  byte_view flags{header.data + 6, 2};
  if (!read_le(header, 8, &stored) || crc32_of(flags) != stored) {
    *err = "the stream header's CRC32 is wrong";
    return false;
  }
  if (flags.data[0] != 0 || (flags.data[1] & 0xf0) != 0) {
    *err = "the stream header has unknown flags";
    return false;
  }
  // Stream padding: zero bytes in groups of four after the footer.
  uint64_t end = s.size;
  while (end >= 4 && end % 4 == 0 && memcmp(s.data + end - 4, "\0\0\0\0", 4) == 0) end -= 4;
  byte_view footer;
  if (end < 2 * HEADER_SIZE || end % 4 != 0 || !s.sub(end - HEADER_SIZE, HEADER_SIZE, &footer) ||
      footer.data[10] != 'Y' || footer.data[11] != 'Z') {
    *err = "no .xz stream footer at the end";
    return false;
  }
  uint32_t backward;
  if (!read_le(footer, 0, &stored) || !read_le(footer, 4, &backward) ||
      crc32_of(byte_view{footer.data + 4, 6}) != stored) {
    *err = "the stream footer's CRC32 is wrong";
    return false;
  }
  if (memcmp(footer.data + 8, flags.data, 2) != 0) {
    *err = "the stream footer's flags differ from the header's";
    return false;
  }
  // The footer stores the size in units of four, less one: 1 means 8 bytes.
  const uint64_t index_size = (uint64_t{backward} + 1) * 4;
  const uint64_t footer_at = end - HEADER_SIZE;
  byte_view index;
  // The footer check made end at least 24, so this subtraction cannot wrap.
  if (index_size > footer_at - HEADER_SIZE || !s.sub(footer_at - index_size, index_size, &index)) {
    *err = "the index is larger than the stream";
    return false;
  }
  const uint64_t index_at = footer_at - index_size;
  // Its CRC32 first: a damaged index is named as such, not by a field.
  if (!read_le(index, index_size - 4, &stored) ||
      crc32_of(byte_view{index.data, static_cast<size_t>(index_size - 4)}) != stored) {
    *err = "the index's CRC32 is wrong";
    return false;
  }
  uint64_t pos = 1, count = 0;
  uint8_t indicator;
  if (!read_le(index, 0, &indicator) || indicator != 0 || !read_varint(index, &pos, &count)) {
    *err = "the index does not start where the footer says";
    return false;
  }
  // Each record takes two bytes at least: a count beyond that is a lie.
  if (count > index_size / 2) {
    *err = "the index counts more blocks than it can hold";
    return false;
  }
  std::vector<xz_block> blocks;
  // The bound on count above keeps a forged number from reserving more than the index could
  // describe.
  blocks.reserve(static_cast<size_t>(count));
  uint64_t offset = HEADER_SIZE;
  for (uint64_t i = 0; i < count; ++i) {
    xz_block b;
    if (!read_varint(index, &pos, &b.unpadded) || !read_varint(index, &pos, &b.uncompressed) ||
        b.unpadded < 5 || b.unpadded > index_at) {
      *err = "index record " + std::to_string(i + 1) + " is malformed";
      return false;
    }
    b.offset = offset;
    // With unpadded sizes 61 and 40 the blocks start at 12 and 76 and end at 116, where the index
    // must begin. Each size is at most index_at, so rounding cannot overflow.
    offset += round4(b.unpadded);
    if (offset > index_at) {
      *err = "the index's blocks are larger than the stream";
      return false;
    }
    blocks.push_back(b);
  }
  for (; pos % 4 != 0; ++pos) {
    uint8_t pad;
    if (!read_le(index, pos, &pad) || pad != 0) {
      *err = "the index's padding is not zero";
      return false;
    }
  }
  // Only the CRC32 may follow the padding.
  if (pos + 4 != index_size) {
    *err = "the index's size differs from the footer's";
    return false;
  }
  // Two streams joined together fail here, as the last index knows nothing of the first stream's
  // blocks.
  if (offset != index_at) {
    *err = "the index's blocks do not fill the stream up to the index";
    return false;
  }
  out->check = flags.data[1];
  out->blocks = std::move(blocks);
  out->index_offset = index_at;
  // Counts up to the end of the footer, without the padding.
  out->stream_size = end;
  return true;
}

}  // namespace corvane

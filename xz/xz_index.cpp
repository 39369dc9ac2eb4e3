// The layout of a whole .xz stream in memory: stream header, footer and index,
// read from the end as a seek, and the block records the index describes.
#include <cstring>

#include "xz/internal.h"

namespace {

// Index bytes around the records: indicator, count (>= 1 byte), CRC32.
constexpr uint64_t INDEX_MIN_SIZE = 8;
// The smallest block: an 8-byte header and one byte of LZMA2 data (its end).
constexpr uint64_t BLOCK_MIN_UNPADDED = 9;

uint64_t round_up4(uint64_t n) {
  return (n + 3) & ~uint64_t(3);
}

}  // namespace

xz_ret xz_stream_layout_read(const uint8_t *in, size_t in_size, xz_stream_layout *out) {
  if (in_size < sizeof(XZ_HEADER_MAGIC) ||
      memcmp(in, XZ_HEADER_MAGIC, sizeof(XZ_HEADER_MAGIC)) != 0)
    return XZ_FORMAT_ERROR;
  // Shorter than the smallest stream: truncated.
  if (in_size < XZ_STREAM_HEADER_SIZE + INDEX_MIN_SIZE + XZ_STREAM_FOOTER_SIZE)
    return XZ_DATA_ERROR;
  uint32_t check_id;
  xz_ret ret = xz_stream_header_parse(in, &check_id);
  if (ret != XZ_OK) return ret;

  const size_t footer = in_size - XZ_STREAM_FOOTER_SIZE;
  uint32_t backward_field;
  uint8_t flags[2];
  ret = xz_stream_footer_parse(in + footer, &backward_field, flags);
  if (ret != XZ_OK) return ret;
  if (flags[0] != 0 || flags[1] != check_id) return XZ_DATA_ERROR;
  // Backward Size counts the whole index, CRC32 included, in 4-byte units
  // less one.
  const uint64_t index_size = (uint64_t(backward_field) + 1) * 4;
  if (index_size < INDEX_MIN_SIZE || index_size > footer - XZ_STREAM_HEADER_SIZE)
    return XZ_DATA_ERROR;
  const size_t index_offset = footer - size_t(index_size);
  const size_t records_end = footer - 4;  // the index CRC32 follows the padding

  if (xz_crc32(in + index_offset, records_end - index_offset, 0) !=
      le_load<uint32_t>(in + records_end))
    return XZ_DATA_ERROR;
  if (in[index_offset] != 0x00) return XZ_DATA_ERROR;
  size_t pos = index_offset + 1;
  uint64_t count;
  if (!xz_vli_read(in, &pos, records_end, &count)) return XZ_DATA_ERROR;
  // Each record takes two bytes at least: a hostile count fails here, before
  // any loop over it.
  if (count > (records_end - pos) / 2) return XZ_DATA_ERROR;

  const uint64_t blocks_size = index_offset - XZ_STREAM_HEADER_SIZE;
  const uint64_t unpadded_min = BLOCK_MIN_UNPADDED + xz_check_size(check_id);
  uint64_t tiled = 0, total = 0, largest = 0;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t unpadded, uncompressed;
    if (!xz_vli_read(in, &pos, records_end, &unpadded) ||
        !xz_vli_read(in, &pos, records_end, &uncompressed))
      return XZ_DATA_ERROR;
    // The blocks must fill the space before the index, no more; a VLI is at
    // most 2^63 - 1, so neither the rounding nor the sum can wrap.
    if (unpadded < unpadded_min || round_up4(unpadded) > blocks_size - tiled) return XZ_DATA_ERROR;
    tiled += round_up4(unpadded);
    if (__builtin_add_overflow(total, uncompressed, &total)) return XZ_DATA_ERROR;
    if (uncompressed > largest) largest = uncompressed;
  }
  if (tiled != blocks_size) return XZ_DATA_ERROR;
  // Index padding: zero bytes up to the CRC32, fewer than four.
  if (records_end - pos > 3) return XZ_DATA_ERROR;
  for (; pos < records_end; ++pos)
    if (in[pos] != 0) return XZ_DATA_ERROR;

  out->check_id = check_id;
  out->block_count = count;
  out->stream_size = in_size;
  out->uncompressed_size = total;
  out->max_block_uncompressed = largest;
  out->index_offset = index_offset;
  return XZ_OK;
}

void xz_stream_blocks(const uint8_t *in, const xz_stream_layout *layout, xz_block_record *records) {
  // The layout read validated every VLI below and their bounds.
  const size_t records_end = size_t(layout->stream_size) - XZ_STREAM_FOOTER_SIZE - 4;
  size_t pos = size_t(layout->index_offset) + 1;
  uint64_t count = 0, offset = XZ_STREAM_HEADER_SIZE;
  if (!xz_vli_read(in, &pos, records_end, &count)) return;  // cannot happen
  for (uint64_t k = 0; k < count && k < layout->block_count; ++k) {
    xz_block_record &r = records[k];
    if (!xz_vli_read(in, &pos, records_end, &r.unpadded_size) ||
        !xz_vli_read(in, &pos, records_end, &r.uncompressed_size))
      return;  // cannot happen
    r.offset = offset;
    r.size = round_up4(r.unpadded_size);
    offset += r.size;
  }
}

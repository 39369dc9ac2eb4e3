// One block of a whole stream in memory, decoded on its own: the header and
// the index record must agree, the LZMA2 data is decoded in one call straight
// into the caller's output, which is also the dictionary, then the padding
// and the check are verified. Each test is the stream decoder's for the same
// field, so that a damaged block fails here as it fails there.
#include <cstdlib>

#include "xz/internal.h"

struct xz_block_dec {
  uint32_t dict_limit;
  xz_dec_lzma2 *lzma2;  // in XZ_MODE_ONE_SHOT: no dictionary of its own
};

bool xz_block_header_sizes(const uint8_t *in, size_t in_size, uint64_t *out_compressed,
                           uint64_t *out_uncompressed) {
  if (in_size == 0 || in[0] == 0x00) return false;
  const uint32_t size = (uint32_t(in[0]) + 1) * 4;
  xz_block_header h;
  if (size > in_size || xz_block_header_parse(in, size, UINT32_MAX, &h) != XZ_OK) return false;
  if (h.compressed == XZ_SIZE_UNDECLARED || h.uncompressed == XZ_SIZE_UNDECLARED) return false;
  *out_compressed = h.compressed;
  *out_uncompressed = h.uncompressed;
  return true;
}

xz_block_dec *xz_block_dec_init(uint32_t dict_limit) {
  auto *s = static_cast<xz_block_dec *>(malloc(sizeof(xz_block_dec)));
  if (s == nullptr) return nullptr;
  s->dict_limit = dict_limit;
  s->lzma2 = xz_dec_lzma2_create(XZ_MODE_ONE_SHOT, 0);
  if (s->lzma2 == nullptr) {
    free(s);
    return nullptr;
  }
  return s;
}

void xz_block_dec_end(xz_block_dec *s) {
  if (s == nullptr) return;
  xz_dec_lzma2_end(s->lzma2);
  free(s);
}

xz_ret xz_block_decode(xz_block_dec *s, const uint8_t *in, const xz_stream_layout *layout,
                       const xz_block_record *record, uint8_t *out) {
  // The record must lie among the layout's blocks; everything below reads
  // only blk[0, size).
  const uint64_t blocks_end = layout->index_offset;
  const uint64_t size = record->size;
  if (record->offset < XZ_STREAM_HEADER_SIZE || size > blocks_end ||
      record->offset > blocks_end - size || size == 0)
    return XZ_DATA_ERROR;
  const uint8_t *blk = in + record->offset;
  // A zero byte here would start the index for the stream decoder.
  if (blk[0] == 0x00) return XZ_DATA_ERROR;
  const uint32_t header_size = (uint32_t(blk[0]) + 1) * 4;
  if (header_size > size) return XZ_DATA_ERROR;

  xz_block_header h;
  xz_ret ret = xz_block_header_parse(blk, header_size, s->dict_limit, &h);
  if (ret != XZ_OK) return ret;
  // Without both sizes the block cannot be checked against its record before
  // it is decoded; such streams are for the stream decoder.
  if (h.compressed == XZ_SIZE_UNDECLARED || h.uncompressed == XZ_SIZE_UNDECLARED)
    return XZ_OPTIONS_ERROR;
  const uint32_t check_size = xz_check_size(layout->check_id);
  const uint64_t unpadded = record->unpadded_size;
  if (unpadded <= uint64_t(header_size) + check_size || ((unpadded + 3) & ~uint64_t(3)) != size)
    return XZ_DATA_ERROR;
  const uint64_t compressed = unpadded - header_size - check_size;
  if (h.compressed != compressed || h.uncompressed != record->uncompressed_size)
    return XZ_DATA_ERROR;
  if (compressed > SIZE_MAX || h.uncompressed > SIZE_MAX) return XZ_DATA_ERROR;

  ret = xz_dec_lzma2_reset(s->lzma2, h.lzma2_props);
  if (ret != XZ_OK) return ret;  // cannot happen: the header parse took the byte
  // Both windows end at the declared sizes: LZMA2 data that runs longer, in
  // input or output, stops short of its end marker.
  xz_buf b{blk + header_size, 0, size_t(compressed), out, 0, size_t(h.uncompressed)};
  ret = xz_dec_lzma2_run(s->lzma2, &b);
  if (ret != XZ_STREAM_END || b.input_pos != b.input_size || b.output_pos != b.output_size)
    return XZ_DATA_ERROR;

  for (uint64_t i = header_size + compressed; i < size - check_size; ++i)
    if (blk[i] != 0x00) return XZ_DATA_ERROR;
  if (layout->check_id == XZ_CHECK_CRC32 &&
      xz_crc32(out, b.output_size, 0) != le_load<uint32_t>(blk + size - 4))
    return XZ_DATA_ERROR;
  return XZ_STREAM_END;
}

// The .xz container fields that the stream decoder and the block-level readers
// both parse: variable-length integers, stream header and footer, block
// header. Each check is made in one place so that both paths give the same
// result for the same damage.
#include <cstring>

#include "xz/internal.h"

xz_ret xz_vli_decode(uint64_t *value, uint32_t *shift, const uint8_t *bytes, size_t *pos,
                     size_t size) {
  if (*shift == 0) *value = 0;
  while (*pos < size) {
    uint8_t byte = bytes[(*pos)++];
    *value |= uint64_t(byte & 0x7F) << *shift;
    if (byte & 0x80) {
      *shift += 7;
      // A ninth byte may not announce a tenth.
      if (*shift == 63) return XZ_DATA_ERROR;
    } else {
      // A zero last byte after others is a non-minimal encoding.
      if (byte == 0 && *shift != 0) return XZ_DATA_ERROR;
      *shift = 0;
      return XZ_STREAM_END;
    }
  }
  return XZ_OK;
}

bool xz_vli_read(const uint8_t *bytes, size_t *pos, size_t size, uint64_t *out) {
  uint64_t value = 0;
  uint32_t shift = 0;
  if (xz_vli_decode(&value, &shift, bytes, pos, size) != XZ_STREAM_END) return false;
  *out = value;
  return true;
}

xz_ret xz_stream_header_parse(const uint8_t *h, uint32_t *out_check_id, bool any_check) {
  if (memcmp(h, XZ_HEADER_MAGIC, sizeof(XZ_HEADER_MAGIC)) != 0) return XZ_FORMAT_ERROR;
  if (xz_crc32(h + 6, 2, 0) != le_load<uint32_t>(h + 8)) return XZ_DATA_ERROR;
  if (h[6] != 0 || h[7] > 0x0F) return XZ_OPTIONS_ERROR;
  const uint32_t id = h[7];
  if (id > XZ_CHECK_CRC32) {
    if (!any_check) return XZ_OPTIONS_ERROR;
    if (id != XZ_CHECK_ID_CRC64 && id != XZ_CHECK_ID_SHA256) return XZ_UNSUPPORTED_CHECK;
  }
  *out_check_id = id;
  return XZ_OK;
}

xz_ret xz_stream_check_id(const uint8_t *in, size_t size, uint32_t *out_check_id) {
  if (size < XZ_STREAM_HEADER_SIZE) return XZ_BUF_ERROR;
  uint32_t id = 0;
  const xz_ret ret = xz_stream_header_parse(in, &id, true);
  if (ret != XZ_OK && ret != XZ_UNSUPPORTED_CHECK) return ret;
  *out_check_id = in[7];
  return XZ_OK;
}

const char *xz_check_name(uint32_t check_id) {
  switch (check_id) {
    case XZ_CHECK_ID_NONE:
      return "none";
    case XZ_CHECK_ID_CRC32:
      return "CRC32";
    case XZ_CHECK_ID_CRC64:
      return "CRC64";
    case XZ_CHECK_ID_SHA256:
      return "SHA-256";
    default:
      return "reserved";
  }
}

xz_ret xz_stream_footer_parse(const uint8_t *f, uint32_t *out_backward_field,
                              uint8_t out_flags[2]) {
  if (memcmp(f + 10, XZ_FOOTER_MAGIC, sizeof(XZ_FOOTER_MAGIC)) != 0) return XZ_DATA_ERROR;
  if (xz_crc32(f + 4, 6, 0) != le_load<uint32_t>(f)) return XZ_DATA_ERROR;
  *out_backward_field = le_load<uint32_t>(f + 4);
  out_flags[0] = f[8];
  out_flags[1] = f[9];
  return XZ_OK;
}

xz_ret xz_block_header_parse(const uint8_t *h, uint32_t size, uint32_t dict_limit,
                             xz_block_header *out) {
  // A first byte of 0 is the index indicator, so no caller should pass less.
  if (size < 8) return XZ_DATA_ERROR;
  const size_t end = size - 4;
  if (xz_crc32(h, end, 0) != le_load<uint32_t>(h + end)) return XZ_DATA_ERROR;
  const uint8_t flags = h[1];
  if (flags & 0x3F) return XZ_OPTIONS_ERROR;
  xz_block_header hdr{size, XZ_SIZE_UNDECLARED, XZ_SIZE_UNDECLARED, 0};
  size_t pos = 2;
  if ((flags & 0x40) && !xz_vli_read(h, &pos, end, &hdr.compressed)) return XZ_DATA_ERROR;
  if ((flags & 0x80) && !xz_vli_read(h, &pos, end, &hdr.uncompressed)) return XZ_DATA_ERROR;
  if (end - pos < 2) return XZ_DATA_ERROR;
  if (h[pos++] != XZ_FILTER_LZMA2) return XZ_OPTIONS_ERROR;
  if (h[pos++] != 0x01) return XZ_OPTIONS_ERROR;
  if (pos == end) return XZ_DATA_ERROR;
  hdr.lzma2_props = h[pos++];
  if (hdr.lzma2_props > LZMA2_PROPS_MAX) return XZ_OPTIONS_ERROR;
  if (lzma2_dict_size(hdr.lzma2_props) > dict_limit) return XZ_MEMLIMIT_ERROR;
  while (pos < end)
    if (h[pos++] != 0) return XZ_OPTIONS_ERROR;
  *out = hdr;
  return XZ_OK;
}

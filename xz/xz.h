// Public interface of the .xz stream decoder: one .xz stream, LZMA2 as its
// only filter, no check or CRC32 as its integrity check. Resumable at any byte
// of input and output.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of xz_dec_run, in value order. The values are fixed: callers index
// name tables by them.
enum xz_ret : int {
  XZ_OK = 0,
  XZ_STREAM_END = 1,
  XZ_UNSUPPORTED_CHECK = 2,
  XZ_MEM_ERROR = 3,
  XZ_MEMLIMIT_ERROR = 4,
  XZ_FORMAT_ERROR = 5,
  XZ_OPTIONS_ERROR = 6,
  XZ_DATA_ERROR = 7,
  XZ_BUF_ERROR = 8,
};

enum xz_dec_mode : uint32_t {
  XZ_MODE_ONE_SHOT = 0,
  XZ_MODE_FIXED_DICT = 1,
  XZ_MODE_DICT_ON_DEMAND = 2,
};

// The caller-owned window pair. The decoder reads input[input_pos, input_size)
// and writes output[output_pos, output_size), advancing both positions.
struct xz_buf {
  const uint8_t *input;
  size_t input_pos;
  size_t input_size;
  uint8_t *output;
  size_t output_pos;
  size_t output_size;
};

struct xz_dec;

// Fills the process-wide CRC32 table; call once before any other function.
void xz_crc32_init();
// CRC32 of size bytes at buf, continuing from crc (0 starts afresh).
uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc);

// A new decoder, or null when memory runs out. In XZ_MODE_FIXED_DICT the
// dictionary of dict_limit bytes is allocated here.
xz_dec *xz_dec_init(xz_dec_mode mode, uint32_t dict_limit);
// Puts the decoder at the start of a stream.
void xz_dec_reset(xz_dec *dec);
// Decodes as far as the two windows allow.
[[nodiscard]] xz_ret xz_dec_run(xz_dec *dec, xz_buf *buf);
// Releases the decoder and its dictionary; null does nothing.
void xz_dec_end(xz_dec *dec);

// "XZ_OK" ... "XZ_BUF_ERROR" by value; "XZ_??????" for anything else.
const char *xz_ret_name(int ret);

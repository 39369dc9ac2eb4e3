// Helpers of the xz tests: data generators besides the kit's text, the system's xz as the fixture
// producer, a driver that cuts the windows, and builders of .xz structures.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/generated.h"
#include "tests/common/temp_dir.h"
#include "xz/xz.h"

namespace xztest {

using bytes = std::vector<uint8_t>;

// Deterministic data besides the kit's text: structured binary records, and
// noise (LZMA2 stores it in uncompressed chunks).
bytes binary_data(size_t size, uint32_t seed);
bytes noise_data(size_t size, uint32_t seed);

// Runs the system's xz with the given options over data; fails the test and
// returns an empty vector when xz fails.
bytes xz_compress(const bytes &data, const std::string &options);  // CRC32 check by default

struct decode_result {
  xz_ret ret;
  bytes out;
  size_t calls;
  size_t input_used;
};

// Decodes in one call per window pair. in_chunk/out_chunk bound each call's
// windows; with a non-null rng each bound is drawn at random in [0, chunk]
// (never two windows in a row that cannot progress). flags go to
// xz_dec_init_flags.
decode_result decode(const bytes &in, xz_dec_mode mode, uint32_t dict_limit = 8u << 20,
                     size_t in_chunk = SIZE_MAX, size_t out_chunk = 1u << 20,
                     std::mt19937 *rng = nullptr, uint32_t flags = 0);
// One call in XZ_MODE_ONE_SHOT with an output window of out_size bytes.
decode_result decode_one_shot(const bytes &in, size_t out_size);

// ---- .xz structures, with correct CRC32s unless a test breaks them ----
void put_le32(bytes &v, uint32_t x);
void put_vli(bytes &v, uint64_t x);
bytes stream_header(uint8_t check, uint8_t flags0 = 0);
// Header bytes from the size byte through the padding; appends the CRC32.
bytes with_crc32(bytes header);
// A block header for one LZMA2 filter with dictionary property prop,
// optionally declaring sizes (-1: absent).
bytes block_header(uint8_t prop = 0x16, int64_t csize = -1, int64_t usize = -1);
// header + LZMA2 data + block padding + check of data.
bytes block(const bytes &header, const bytes &lzma2, const bytes &data, uint8_t check);
struct index_record {
  uint64_t unpadded;
  uint64_t uncompressed;
};
bytes index_bytes(const std::vector<index_record> &records);
bytes stream_footer(uint32_t index_size, uint8_t check);
// LZMA2 data of uncompressed chunks (0x01, then 0x02) holding data, plus 0x00.
bytes lzma2_stored(const bytes &data);

// A stream of one block holding the LZMA2 data lzma2 that decodes to data.
bytes wrap_lzma2(const bytes &lzma2, const bytes &data, uint8_t prop = 0x16);

// A whole stream of one block per element of datas (stored chunks).
struct stream_parts {
  bytes header;
  std::vector<bytes> blocks;
  bytes index;
  bytes footer;
  bytes join() const;
};
stream_parts stored_stream(const std::vector<bytes> &datas, uint8_t check);

// ---- Block-level decoding of a whole stream ----
struct blocks_result {
  xz_ret layout_ret;
  xz_stream_layout layout;
  std::vector<xz_block_record> records;
  size_t first_failed;  // the first block in stream order that failed; block_count if none
  xz_ret block_ret;     // that block's result; XZ_STREAM_END when none failed
  bytes out;            // every block's output at its place in the stream's
};
// Reads the layout, then decodes every block with one reused xz_block_dec, in
// stream order or in reverse.
blocks_result decode_blocks(const bytes &in, uint32_t dict_limit = 8u << 20, bool reverse = false);

}  // namespace xztest

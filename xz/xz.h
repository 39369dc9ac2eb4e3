// Public interface of the .xz decoder: one .xz stream, LZMA2 as its only
// filter, no check or CRC32 as its integrity check (the stream decoder also
// CRC64 and SHA-256 when asked: XZ_DEC_ANY_CHECK). Two ways in: the stream
// decoder, resumable at any byte of input and output; and, for a whole stream
// in memory, its index and a block decoder that decodes any one block on its
// own, so that blocks can be decoded in any order or on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of the decoders, in value order.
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

// CRC64 of the .xz format (ECMA-182, reflected) of size bytes at buf,
// continuing from crc (0 starts afresh). Needs no init.
uint64_t xz_crc64(const uint8_t *buf, size_t size, uint64_t crc);

// The check IDs of a stream header's flags.
inline constexpr uint32_t XZ_CHECK_ID_NONE = 0;
inline constexpr uint32_t XZ_CHECK_ID_CRC32 = 1;
inline constexpr uint32_t XZ_CHECK_ID_CRC64 = 4;
inline constexpr uint32_t XZ_CHECK_ID_SHA256 = 10;
// "none", "CRC32", "CRC64", "SHA-256"; "reserved" for the other IDs 0 to 15.
const char *xz_check_name(uint32_t check_id);
// The check ID in the stream header at in[0, size): XZ_OK and *out_check_id
// (any of 0 to 15) when the header is whole, its magic and CRC32 right and
// its reserved flag bits 0, whether or not a decoder takes that check;
// otherwise the result the stream decoder gives for that header (XZ_OK
// means nothing here then: XZ_BUF_ERROR for fewer than 12 bytes).
[[nodiscard]] xz_ret xz_stream_check_id(const uint8_t *in, size_t size, uint32_t *out_check_id);

// xz_dec_init_flags's flags.
// Verify CRC64 and SHA-256 too (for corvane-unxz, which decodes what xz
// writes). Without it a stream with those checks is XZ_OPTIONS_ERROR, as in
// the launcher, which takes none or CRC32 only. With it a stream of any
// other check ID (reserved ones) is XZ_UNSUPPORTED_CHECK.
inline constexpr uint32_t XZ_DEC_ANY_CHECK = 1;

// A new decoder, or null when memory runs out. In XZ_MODE_FIXED_DICT the
// dictionary of dict_limit bytes is allocated here.
xz_dec *xz_dec_init(xz_dec_mode mode, uint32_t dict_limit);
// The same with flags (XZ_DEC_ANY_CHECK or 0).
xz_dec *xz_dec_init_flags(xz_dec_mode mode, uint32_t dict_limit, uint32_t flags);
// Puts the decoder at the start of a stream.
void xz_dec_reset(xz_dec *dec);
// Decodes as far as the two windows allow.
[[nodiscard]] xz_ret xz_dec_run(xz_dec *dec, xz_buf *buf);
// Releases the decoder and its dictionary; null does nothing.
void xz_dec_end(xz_dec *dec);

// "XZ_OK" ... "XZ_BUF_ERROR" by value; "XZ_??????" for anything else.
const char *xz_ret_name(int ret);

// ---- Whole streams in memory: read the index, decode blocks on their own ----
// Nothing here keeps global state besides the CRC32 table: any number of
// threads may read one layout and decode blocks, each with its own
// xz_block_dec.

struct xz_stream_layout {
  uint32_t check_id;  // 0 none, 1 CRC32
  uint64_t block_count;
  uint64_t stream_size;        // stream header to end of footer
  uint64_t uncompressed_size;  // sum of the blocks
  uint64_t max_block_uncompressed;
  uint64_t index_offset;  // of the index indicator byte (for xz_stream_blocks)
};

struct xz_block_record {
  uint64_t offset;         // of the block header, from the stream's start
  uint64_t size;           // whole extent: header + data + padding + check
  uint64_t unpadded_size;  // as the index records it
  uint64_t uncompressed_size;
};

// Reads the stream that starts at in[0] and whose footer is the last 12 bytes
// of in[0, in_size) (the launcher's archive section is exactly one stream):
// verifies the stream header, the footer (magic, CRC32, flags equal to the
// header's, Backward Size), the whole index (indicator, count, records,
// padding, CRC32) and that the records' blocks tile exactly the bytes between
// the stream header and the index. Block contents are not looked at. XZ_OK
// fills *out; otherwise *out is unchanged and the result says why
// (XZ_FORMAT_ERROR: no magic; XZ_OPTIONS_ERROR: flags or check type the
// decoder does not take; XZ_DATA_ERROR: damaged, truncated or inconsistent,
// bytes after the footer included). Every block takes at least 12 bytes of
// the stream, so block_count is at most in_size / 12 and a caller may allocate
// that many records.
[[nodiscard]] xz_ret xz_stream_layout_read(const uint8_t *in, size_t in_size,
                                           xz_stream_layout *out);

// Fills records[0, layout->block_count) in stream order; only after XZ_OK from
// xz_stream_layout_read on the same bytes. Allocates nothing.
void xz_stream_blocks(const uint8_t *in, const xz_stream_layout *layout, xz_block_record *records);

// True when the block header at in[0, in_size) is whole, intact (CRC32) and of
// a form the decoder takes (one LZMA2 filter, a valid property byte, zero
// padding), and declares both Compressed Size and Uncompressed Size, stored
// then in the out-parameters. False leaves them unchanged. The dictionary
// size is not tested against any limit here.
[[nodiscard]] bool xz_block_header_sizes(const uint8_t *in, size_t in_size,
                                         uint64_t *out_compressed, uint64_t *out_uncompressed);

struct xz_block_dec;

// A block decoder: the LZMA2 state only (about 30 KB); the output buffer of
// each call serves as the dictionary (one-shot LZMA2 decoding, no dictionary
// copy). Blocks whose dictionary exceeds dict_limit are refused, as the
// stream decoder refuses them. Null when memory runs out.
xz_block_dec *xz_block_dec_init(uint32_t dict_limit);
// Releases the block decoder; null does nothing.
void xz_block_dec_end(xz_block_dec *s);

// Decodes the block `record` describes (in = the stream's bytes, as given to
// xz_stream_layout_read) into out[0, record->uncompressed_size) in one call.
// XZ_STREAM_END when the block is whole: header intact, declared sizes present
// and equal to the record's, LZMA2 data ending exactly there, zero padding,
// check matching. Otherwise the result the stream decoder (xz_dec_run,
// XZ_MODE_DICT_ON_DEMAND with the same dict_limit) gives for the same damage
// in this block: XZ_DATA_ERROR, XZ_OPTIONS_ERROR, XZ_MEMLIMIT_ERROR for a
// dictionary above dict_limit (checked although no dictionary is allocated).
// Where the stream decoder would accept the block, the result is still a
// failure: XZ_OPTIONS_ERROR when the header lacks a size (such blocks are for
// the stream decoder), XZ_DATA_ERROR when its sizes disagree with the record
// or the record lies outside the layout's blocks. out's content is then
// unspecified. Never reads outside the record's extent, never writes outside
// out, allocates nothing; the decoder may be reused for any block of any
// stream after any result.
[[nodiscard]] xz_ret xz_block_decode(xz_block_dec *s, const uint8_t *in,
                                     const xz_stream_layout *layout, const xz_block_record *record,
                                     uint8_t *out);

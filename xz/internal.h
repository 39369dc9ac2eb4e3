// What the files of the xz library share: the CRC32 tables, the .xz container
// fields read by both the stream decoder and the block-level readers, the
// LZMA2 decoder record and the operations the other layers call on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes/le.h"
#include "hash/sha256.h"
#include "xz/xz.h"

// Entry n is the CRC32 remainder of the byte n. xz_crc32_slices extends it to
// slice-by-8: slice k gives the remainder of a byte followed by k zero bytes.
extern uint32_t xz_crc32_table[256];
extern uint32_t xz_crc32_slices[8][256];

// The two ways xz_crc32 runs; both take and return the uninverted register.
// xz_crc32_sliced works everywhere. xz_crc32_fold uses the CPU's CRC or
// carry-less multiply instructions on a leading part of the input and
// returns how many bytes it took (0 when the CPU lacks them or the input is
// short); the sliced loop does the rest.
uint32_t xz_crc32_sliced(const uint8_t *buf, size_t size, uint32_t crc);
size_t xz_crc32_fold(const uint8_t *buf, size_t size, uint32_t *crc);
void xz_crc32_fold_init();  // called by xz_crc32_init

// ---- .xz container fields (xz_container.cpp) -------------------------------

inline constexpr size_t XZ_STREAM_HEADER_SIZE = 12;
inline constexpr size_t XZ_STREAM_FOOTER_SIZE = 12;
inline constexpr uint8_t XZ_HEADER_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
inline constexpr uint8_t XZ_FOOTER_MAGIC[2] = {0x59, 0x5A};
inline constexpr uint32_t XZ_CHECK_CRC32 = 1;
inline constexpr uint8_t XZ_FILTER_LZMA2 = 0x21;
// A block header's absent Compressed or Uncompressed Size.
inline constexpr uint64_t XZ_SIZE_UNDECLARED = ~uint64_t(0);

// Bytes of the check field that follows each block's padding, for the
// checks a decoder may take.
inline constexpr uint32_t xz_check_size(uint32_t check_id) {
  return check_id == XZ_CHECK_CRC32       ? 4
         : check_id == XZ_CHECK_ID_CRC64  ? 8
         : check_id == XZ_CHECK_ID_SHA256 ? 32
                                          : 0;
}

// One step of a variable-length integer, resumable: *value and *shift carry a
// partial integer between calls (*shift 0 starts a new one). XZ_STREAM_END
// when the integer is complete (*shift is back at 0), XZ_OK when bytes[*pos,
// size) ran out inside it, XZ_DATA_ERROR for a tenth byte or a non-minimal
// encoding.
xz_ret xz_vli_decode(uint64_t *value, uint32_t *shift, const uint8_t *bytes, size_t *pos,
                     size_t size);
// A whole integer from bytes[*pos, size); false when it is bad or unfinished.
bool xz_vli_read(const uint8_t *bytes, size_t *pos, size_t size, uint64_t *out);

// The 12-byte stream header at h: XZ_OK and *out_check_id, XZ_FORMAT_ERROR
// (magic), XZ_DATA_ERROR (CRC32) or XZ_OPTIONS_ERROR (flags, check type).
// With any_check CRC64 and SHA-256 pass too, and another check ID is
// XZ_UNSUPPORTED_CHECK.
xz_ret xz_stream_header_parse(const uint8_t *h, uint32_t *out_check_id, bool any_check = false);
// The 12-byte stream footer at f: XZ_OK with the stored Backward Size field
// and the two flag bytes, or XZ_DATA_ERROR (magic, CRC32). The callers compare
// them with what they know.
xz_ret xz_stream_footer_parse(const uint8_t *f, uint32_t *out_backward_field, uint8_t out_flags[2]);

struct xz_block_header {
  uint32_t size;  // of the whole header: (first byte + 1) * 4
  uint64_t compressed;
  uint64_t uncompressed;
  uint8_t lzma2_props;
};
// The whole block header h[0, size), size being (h[0] + 1) * 4, checked in the
// stream decoder's order: CRC32 (XZ_DATA_ERROR), flags (XZ_OPTIONS_ERROR),
// sizes (XZ_DATA_ERROR), filter and properties size (XZ_OPTIONS_ERROR), room
// for the property byte (XZ_DATA_ERROR), the property byte (XZ_OPTIONS_ERROR
// above 39, XZ_MEMLIMIT_ERROR when its dictionary exceeds dict_limit) and the
// padding (XZ_OPTIONS_ERROR). XZ_OK fills *out; absent sizes are
// XZ_SIZE_UNDECLARED.
xz_ret xz_block_header_parse(const uint8_t *h, uint32_t size, uint32_t dict_limit,
                             xz_block_header *out);

// ---- LZMA decoder core --------------------------------------------------

// The symbol decoder never checks for the end of its buffer: it starts a
// symbol only with this many bytes readable from read_limit on. One symbol
// reads at most 20 bytes and the closing normalisation one more.
inline constexpr uint32_t LZMA_IN_MARGIN = 21;
inline constexpr uint32_t LZMA_STAGE_FILL = 2 * LZMA_IN_MARGIN;
inline constexpr uint32_t LZMA_STAGE_SIZE = 3 * LZMA_IN_MARGIN;

inline constexpr uint32_t LZMA_STATES = 12;
inline constexpr uint32_t LZMA_LIT_STATES = 7;
inline constexpr uint32_t LZMA_POS_STATES_MAX = 16;
inline constexpr uint32_t LZMA_LITERAL_CODERS = 16;
inline constexpr uint32_t LZMA_LITERAL_SIZE = 0x300;
inline constexpr uint32_t LZMA_MATCH_LEN_MIN = 2;
inline constexpr uint32_t LZMA_DIST_STATES = 4;
inline constexpr uint32_t LZMA_DIST_SLOTS = 64;
inline constexpr uint32_t LZMA_DIST_MODEL_START = 4;
inline constexpr uint32_t LZMA_DIST_MODEL_END = 14;
inline constexpr uint32_t LZMA_FULL_DISTANCES = 1u << (LZMA_DIST_MODEL_END / 2);
inline constexpr uint32_t LZMA_ALIGN_BITS = 4;

inline constexpr uint32_t RC_PROB_BITS = 11;
inline constexpr uint32_t RC_PROB_INIT = 1u << (RC_PROB_BITS - 1);
inline constexpr uint32_t RC_MOVE_BITS = 5;
inline constexpr uint32_t RC_TOP = 1u << 24;
inline constexpr uint32_t RC_INIT_BYTES = 5;

struct range_decoder {
  uint32_t range;
  uint32_t code;
  uint32_t init_left;
  const uint8_t *read_buf;
  size_t read_pos;
  size_t read_limit;
};

struct dict_window {
  uint8_t *buffer;
  size_t flush_start;
  size_t pos;
  size_t filled;
  size_t write_limit;
  size_t end;
  uint32_t dict_size;
  uint32_t dict_limit;
  uint32_t buffer_size;
  xz_dec_mode mode;
};

struct length_coder {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[LZMA_POS_STATES_MAX][8];
  uint16_t mid[LZMA_POS_STATES_MAX][8];
  uint16_t high[256];
};

// Every probability of the model, contiguous so that one pass resets them.
struct lzma_probs {
  uint16_t is_match[LZMA_STATES][LZMA_POS_STATES_MAX];
  uint16_t is_rep[LZMA_STATES];
  uint16_t is_rep_g0[LZMA_STATES];
  uint16_t is_rep_g1[LZMA_STATES];
  uint16_t is_rep_g2[LZMA_STATES];
  uint16_t is_rep0_long[LZMA_STATES][LZMA_POS_STATES_MAX];
  uint16_t dist_slot_probs[LZMA_DIST_STATES][LZMA_DIST_SLOTS];
  uint16_t dist_mid_probs[LZMA_FULL_DISTANCES - LZMA_DIST_MODEL_END];
  uint16_t dist_align_probs[1u << LZMA_ALIGN_BITS];
  length_coder match_len_coder;
  length_coder rep_len_coder;
  uint16_t literal_probs[LZMA_LITERAL_CODERS][LZMA_LITERAL_SIZE];
};
static_assert(sizeof(lzma_probs) == 14134 * sizeof(uint16_t), "model layout");

struct lzma_model {
  uint32_t rep0, rep1, rep2, rep3;
  uint32_t state;
  uint32_t pending_len;
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  lzma_probs probs;
};

enum lzma2_phase : uint32_t {
  CHUNK_CONTROL = 0,
  CHUNK_USIZE_HI = 1,
  CHUNK_USIZE_LO = 2,
  CHUNK_CSIZE_HI = 3,
  CHUNK_CSIZE_LO = 4,
  CHUNK_PROPS = 5,
  CHUNK_RC_INIT = 6,
  CHUNK_LZMA = 7,
  CHUNK_COPY = 8,
  // Entered on corrupt data and never left before the next reset, so that a
  // caller who runs on after an error meets the error again, not stale state.
  CHUNK_FAILED = 9,
};

struct lzma2_chunk_state {
  lzma2_phase phase;
  lzma2_phase next_phase;
  uint32_t uncompressed_left;
  uint32_t compressed_left;
  bool must_reset_dict;
  bool must_set_props;
};

struct xz_dec_lzma2 {
  range_decoder rc;
  dict_window dict;
  lzma2_chunk_state chunk;
  lzma_model lzma;
  uint32_t stage_len;
  uint8_t stage_buf[LZMA_STAGE_SIZE];
};

// Core operations (xz_dec_lzma.cpp), used by the chunk decoder.
void rc_restart(range_decoder *rc);
bool rc_take_init_bytes(range_decoder *rc, xz_buf *b);
void lzma_reset_model(xz_dec_lzma2 *s);
void dict_set_write_limit(dict_window *dict, size_t out_max);
// Decodes symbols from rc.read_buf[rc.read_pos] while the window has room up
// to write_limit and read_pos <= read_limit; false on corrupt data.
bool lzma_main(xz_dec_lzma2 *s);

// ---- LZMA2 decoder, as the stream and block decoders use it (xz_dec_lzma2.cpp)

// The dictionary size that an LZMA2 property byte up to 39 names.
inline constexpr uint32_t lzma2_dict_size(uint8_t props) {
  return (2u + (props & 1u)) << ((props >> 1) + 11);
}
inline constexpr uint8_t LZMA2_PROPS_MAX = 39;

// A new decoder, or null when memory runs out (nothing then stays allocated).
xz_dec_lzma2 *xz_dec_lzma2_create(xz_dec_mode mode, uint32_t dict_limit);
// Prepares a block with LZMA2 property byte props: XZ_OK, XZ_OPTIONS_ERROR
// (props > 39), XZ_MEMLIMIT_ERROR (outside XZ_MODE_ONE_SHOT) or XZ_MEM_ERROR;
// a failure changes nothing, the dictionary held included.
xz_ret xz_dec_lzma2_reset(xz_dec_lzma2 *s, uint8_t props);
// XZ_OK (needs input or output room), XZ_STREAM_END or XZ_DATA_ERROR.
xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_buf *b);
void xz_dec_lzma2_end(xz_dec_lzma2 *s);

// ---- The checks beyond CRC32 (xz_checks.cpp) -------------------------------

// The running state of a block's CRC64 or SHA-256.
struct xz_more_check_state {
  uint64_t crc64;
  sha256_ctx sha256;
};
// The longest check field they fill: SHA-256's.
inline constexpr size_t XZ_MORE_CHECK_MAX = SHA256_DIGEST_LEN;
// What the stream decoder calls for a check other than none or CRC32 (only
// CRC64 and SHA-256 get that far): reset at the start, update with each
// piece of a block's output, finish into the bytes its check field holds
// (and reset).
struct xz_more_checks {
  void (*reset)(xz_more_check_state *st);
  void (*update)(xz_more_check_state *st, uint32_t check_id, const uint8_t *p, size_t n);
  void (*finish)(xz_more_check_state *st, uint32_t check_id, uint8_t out[XZ_MORE_CHECK_MAX]);
};
// The stream decoder, taking the checks of more too when it is not null.
xz_dec *xz_dec_create(xz_dec_mode mode, uint32_t dict_limit, const xz_more_checks *more);

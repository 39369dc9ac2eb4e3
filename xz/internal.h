// What the files of the xz library share: the CRC32 tables, the LZMA2
// decoder record and the operations the stream decoder calls on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xz/xz.h"

// Entry n is the CRC32 remainder of the byte n. xz_crc32_slices extends it to
// slice-by-8: slice k gives the remainder of a byte followed by k zero bytes.
extern uint32_t xz_crc32_table[256];
extern uint32_t xz_crc32_slices[8][256];

// The 32-bit little-endian value of the four bytes at p, at any alignment.
inline uint32_t get_unaligned_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
bool lzma_main(xz_dec_lzma2 *s);
bool lzma2_decode_input(xz_dec_lzma2 *s, xz_buf *b);

// ---- LZMA2 decoder, as the stream decoder uses it (xz_dec_lzma2.cpp) -----

// A new decoder, or null when memory runs out (nothing then stays allocated).
xz_dec_lzma2 *xz_dec_lzma2_create(xz_dec_mode mode, uint32_t dict_limit);
// Prepares a block with LZMA2 property byte props: XZ_OK, XZ_OPTIONS_ERROR
// (props > 39, nothing changed), XZ_MEMLIMIT_ERROR or XZ_MEM_ERROR.
xz_ret xz_dec_lzma2_reset(xz_dec_lzma2 *s, uint8_t props);
// XZ_OK (needs input or output room), XZ_STREAM_END or XZ_DATA_ERROR.
xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_buf *b);
void xz_dec_lzma2_end(xz_dec_lzma2 *s);

// A test-side LZMA symbol encoder: writes exactly the symbols a test asks
// for (also invalid ones: distances beyond the window, the end marker), so
// the decoder core's rules can be reached one by one. It mirrors the
// decoder's model and keeps the bytes the symbols stand for in history.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/xz/xz_test_util.h"
#include "xz/internal.h"

namespace xztest {

class lzma_test_encoder {
 public:
  // lc/lp/pb of the properties byte; dict_size bounds nothing here, the
  // test picks the distances.
  lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

  void literal(uint8_t byte);
  // A new match; dist is the distance value (0 = previous byte). A distance
  // outside history is written as asked; history gets len zero bytes.
  void match(uint32_t dist, uint32_t len);
  void rep(uint32_t which, uint32_t len);  // rep0..rep3, long repeat
  void short_rep();
  // Chunks: the first one resets everything (0xE0). begin_chunk starts the
  // next with the control byte's reset part kind (0x80 none, 0xA0 state,
  // 0xC0 state and properties); end_chunk gives the chunk's LZMA2 bytes.
  void begin_chunk(uint8_t kind);
  bytes end_chunk();

  const bytes &history() const { return history_; }
  uint32_t chunk_size() const { return uint32_t(history_.size() - chunk_start_); }

 private:
  void bit(uint16_t *p, uint32_t b);
  void direct(uint32_t value, uint32_t n);
  void tree(uint16_t *probs, uint32_t n, uint32_t value);
  void tree_reverse(uint16_t *probs, uint32_t base, uint32_t n, uint32_t value);
  void length(length_coder *lc, uint32_t len, uint32_t pos_state);
  void shift_low();
  void copy(uint32_t dist, uint32_t len);
  void reset_state();
  uint32_t pos_state() const { return uint32_t(history_.size()) & pb_mask_; }

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  bytes out_;

  uint32_t lc_, lp_mask_, pb_mask_;
  uint8_t props_;
  uint32_t state_ = 0;
  uint32_t reps_[4] = {};
  lzma_probs probs_;
  bytes history_;
  size_t chunk_start_ = 0;
  uint8_t kind_ = 0xE0;
};

}  // namespace xztest

/*
 * Turns requested LZMA symbols into range-coded bytes and wraps them as LZMA2 chunks. The symbol
 * methods code their flags and values by narrowing range_ and moving low_, and shift_low passes
 * finished bytes to out_. Between them they also keep state_, reps_ and history_ as a decoder
 * would, because these choose the probabilities for the next symbol. end_chunk flushes the coder
 * and starts it afresh, but history_ runs on across chunks, and the probabilities last until
 * begin_chunk asks for a reset.
 */
#include "tests/xz/lzma_test_encoder.h"

namespace xztest {

lzma_test_encoder::lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc),
      lp_mask_((1u << lp) - 1),
      pb_mask_((1u << pb) - 1),
      props_(uint8_t((pb * 5 + lp) * 9 + lc)) {
  reset_state();
}

void lzma_test_encoder::reset_state() {
  state_ = 0;
  for (auto &r : reps_) r = 0;
  // Walks the whole struct as one flat array of 16-bit values, so lzma_probs must hold nothing
  // else and begin with is_match. 1024 out of 2048 makes both bit values equally likely.
  uint16_t *p = &probs_.is_match[0][0];
  for (size_t i = 0; i < sizeof(probs_) / 2; ++i) p[i] = 1024;
}

// A top byte of 0xFF may still be changed by a carry, so it is only counted in cache_size_ until
// that is settled. With cache_ 0x12, cache_size_ 3 and a carry, the bytes 0x13, 0x00, 0x00 go out.
void lzma_test_encoder::shift_low() {
  if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    uint8_t carry = uint8_t(low_ >> 32);
    uint8_t temp = cache_;
    do {
      out_.push_back(uint8_t(temp + carry));
      temp = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = uint8_t(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00FFFFFFu) << 8;
}

// The probability is the chance of a 0 out of 2048: from 1024, coding a 0 moves it to 1056 and a 1
// to 992.
void lzma_test_encoder::bit(uint16_t *p, uint32_t b) {
  uint32_t bound = (range_ >> 11) * *p;
  if (b == 0) {
    range_ = bound;
    *p = uint16_t(*p + ((2048 - *p) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    *p = uint16_t(*p - (*p >> 5));
  }
  while (range_ < (1u << 24)) {
    range_ <<= 8;
    shift_low();
  }
}

void lzma_test_encoder::direct(uint32_t value, uint32_t n) {
  while (n-- > 0) {
    range_ >>= 1;
    if ((value >> n) & 1) low_ += range_;
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
}

void lzma_test_encoder::tree(uint16_t *probs, uint32_t n, uint32_t value) {
  uint32_t sym = 1;
  while (n-- > 0) {
    uint32_t b = (value >> n) & 1;
    bit(probs + sym, b);
    sym = sym * 2 + b;
  }
}

void lzma_test_encoder::tree_reverse(uint16_t *probs, uint32_t base, uint32_t n, uint32_t value) {
  uint32_t sym = 1;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t b = (value >> i) & 1;
    // base can arrive as a wrapped -1 (slot 4 gives 4 - 4 - 1), so the sum has to wrap back in 32
    // bits before it is added to the pointer.
    bit(probs + uint32_t(base + sym), b);
    sym = sym * 2 + b;
  }
}

// Lengths 2 to 9 use the low tree, 10 to 17 the mid tree and 18 to 273 the high one. Below 2 the
// subtraction would wrap.
void lzma_test_encoder::length(length_coder *c, uint32_t len, uint32_t ps) {
  len -= 2;
  if (len < 8) {
    bit(&c->choice, 0);
    tree(c->low[ps], 3, len);
  } else if (len < 16) {
    bit(&c->choice, 1);
    bit(&c->choice2, 0);
    tree(c->mid[ps], 3, len - 8);
  } else {
    bit(&c->choice, 1);
    bit(&c->choice2, 1);
    tree(c->high, 8, len - 16);
  }
}

void lzma_test_encoder::literal(uint8_t byte) {
  size_t pos = history_.size();
  bit(&probs_.is_match[state_][pos_state()], 0);
  uint32_t prev = pos > 0 ? history_[pos - 1] : 0;
  uint16_t *probs = probs_.literal_probs[((uint32_t(pos) & lp_mask_) << lc_) + (prev >> (8 - lc_))];
  if (state_ < 7) {
    tree(probs, 8, byte);
  } else {
    uint32_t m = (reps_[0] < pos ? uint32_t(history_[pos - reps_[0] - 1]) : 0) << 1, offset = 0x100,
             sym = 1;
    for (int i = 7; i >= 0; --i) {
      uint32_t match_bit = m & offset;
      m <<= 1;
      uint32_t b = (byte >> i) & 1;
      bit(probs + offset + match_bit + sym, b);
      sym = sym * 2 + b;
      // Once a coded bit differs from the match byte's bit, offset drops to 0 and the remaining
      // bits use the plain tree.
      offset &= ~(match_bit ^ (0u - b));
    }
  }
  state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
  history_.push_back(byte);
}

void lzma_test_encoder::copy(uint32_t dist, uint32_t len) {
  // An invalid distance still counts its length, so that the chunk's size
  // makes the decoder reach the symbol; the bytes are placeholders.
  if (dist >= history_.size()) {
    history_.insert(history_.end(), len, 0);
    return;
  }
  for (uint32_t i = 0; i < len; ++i) history_.push_back(history_[history_.size() - dist - 1]);
}

void lzma_test_encoder::match(uint32_t dist, uint32_t len) {
  uint32_t ps = pos_state();
  bit(&probs_.is_match[state_][ps], 1);
  bit(&probs_.is_rep[state_], 0);
  state_ = state_ < 7 ? 7 : 10;
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = dist;
  length(&probs_.match_len_coder, len, ps);
  uint32_t dist_state = len < 6 ? len - 2 : 3;
  uint32_t slot;
  if (dist < 4) {
    slot = dist;
  } else {
    // The slot holds the top bit's position and the bit below it. For dist 100, top is 6 and the
    // next bit is 1, so the slot is 13, base is 96 and the rest, 4, goes out in 5 bits.
    uint32_t top = 31 - uint32_t(__builtin_clz(dist));
    slot = 2 * top + ((dist >> (top - 1)) & 1);
  }
  tree(probs_.dist_slot_probs[dist_state], 6, slot);
  if (slot >= 4) {
    uint32_t n = (slot >> 1) - 1;
    uint32_t base = (2 | (slot & 1)) << n;
    uint32_t rest = dist - base;
    if (slot < 14) {
      tree_reverse(probs_.dist_mid_probs, base - slot - 1, n, rest);
    } else {
      direct(rest >> 4, n - 4);
      tree_reverse(probs_.dist_align_probs, 0, 4, rest & 15);
    }
  }
  copy(dist, len);
}

void lzma_test_encoder::rep(uint32_t which, uint32_t len) {
  uint32_t ps = pos_state();
  bit(&probs_.is_match[state_][ps], 1);
  bit(&probs_.is_rep[state_], 1);
  if (which == 0) {
    bit(&probs_.is_rep_g0[state_], 0);
    bit(&probs_.is_rep0_long[state_][ps], 1);
  } else {
    bit(&probs_.is_rep_g0[state_], 1);
    uint32_t dist = reps_[which];
    if (which == 1) {
      bit(&probs_.is_rep_g1[state_], 0);
    } else {
      bit(&probs_.is_rep_g1[state_], 1);
      bit(&probs_.is_rep_g2[state_], which == 3);
      // The chosen distance moves to the front and only those ahead of it shift back, so reps_[3]
      // changes only when it was the one chosen.
      if (which == 3) reps_[3] = reps_[2];
      reps_[2] = reps_[1];
    }
    reps_[1] = reps_[0];
    reps_[0] = dist;
  }
  state_ = state_ < 7 ? 8 : 11;
  length(&probs_.rep_len_coder, len, ps);
  copy(reps_[0], len);
}

void lzma_test_encoder::short_rep() {
  uint32_t ps = pos_state();
  bit(&probs_.is_match[state_][ps], 1);
  bit(&probs_.is_rep[state_], 1);
  bit(&probs_.is_rep_g0[state_], 0);
  bit(&probs_.is_rep0_long[state_][ps], 0);
  state_ = state_ < 7 ? 9 : 11;
  copy(reps_[0], 1);
}

void lzma_test_encoder::begin_chunk(uint8_t kind) {
  kind_ = kind;
  if (kind >= 0xA0) reset_state();
}

bytes lzma_test_encoder::end_chunk() {
  const uint8_t kind = kind_;
  for (int i = 0; i < 5; ++i) shift_low();
  // Both sizes are stored less one, so an empty chunk would wrap. 70000 bytes give u = 0x1116F,
  // whose top bit goes into the control byte: 0xE0 becomes 0xE1, followed by 0x11 and 0x6F.
  uint32_t u = chunk_size() - 1, c = uint32_t(out_.size()) - 1;
  bytes chunk = {uint8_t(kind | (u >> 16)), uint8_t(u >> 8), uint8_t(u), uint8_t(c >> 8),
                 uint8_t(c)};
  if (kind >= 0xC0) chunk.push_back(props_);
  chunk.insert(chunk.end(), out_.begin(), out_.end());
  out_.clear();
  low_ = 0;
  range_ = 0xFFFFFFFFu;
  cache_ = 0;
  cache_size_ = 1;
  chunk_start_ = history_.size();
  return chunk;
}

}  // namespace xztest

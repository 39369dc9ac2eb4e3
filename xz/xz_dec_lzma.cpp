// The LZMA decoder core: range decoder, probability model, symbol loop and
// match copy.
#include <cstring>

#include "xz/internal.h"

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))

namespace {

// The range decoder's state while the symbol loop runs; kept in registers.
struct rc_local {
  uint32_t range;
  uint32_t code;
  const uint8_t *in;
};

XZ_ALWAYS_INLINE void rc_normalize(rc_local &rc) {
  if (rc.range < RC_TOP) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

// Normalises and returns the bit's bound, (range >> 11) * prob of the
// normalised range. Whether a byte must be shifted in is close to random, so
// on x86-64 no branch decides it: the bound is computed for both the range
// and the range shifted (whose top bits, (range << 8) >> 11, are range >> 3),
// and one comparison's flags pick the bound, the range, the code and the
// input position. The two multiplies run side by side, so the chain from one
// bit to the next gains a move where a mispredicted jump lost a dozen cycles.
XZ_ALWAYS_INLINE uint32_t rc_normalize_bound(rc_local &rc, uint32_t prob) {
#if defined(__x86_64__)
  uint32_t range = rc.range, code = rc.code;
  const uint8_t *in = rc.in;
  uint32_t bound = (range >> RC_PROB_BITS) * prob;
  const uint32_t bound_shifted = (range >> (RC_PROB_BITS - 8)) * prob;
  const uint32_t range_shifted = range << 8;
  const uint32_t code_shifted = (code << 8) | *in;
  __asm__(
      "cmpl %[top], %[range]\n\t"
      "cmovbl %[bound_shifted], %[bound]\n\t"
      "cmovbl %[range_shifted], %[range]\n\t"
      "cmovbl %[code_shifted], %[code]\n\t"
      "adcq $0, %[in]"
      : [bound] "+&r"(bound), [range] "+&r"(range), [code] "+&r"(code), [in] "+&r"(in)
      : [bound_shifted] "r"(bound_shifted), [range_shifted] "r"(range_shifted),
        [code_shifted] "r"(code_shifted), [top] "i"(RC_TOP)
      : "cc");
  rc.range = range;
  rc.code = code;
  rc.in = in;
  return bound;
#else
  rc_normalize(rc);
  return (rc.range >> RC_PROB_BITS) * prob;
#endif
}

XZ_ALWAYS_INLINE uint32_t rc_bit(rc_local &rc, uint16_t *p) {
  uint32_t prob = *p;
  uint32_t bound = rc_normalize_bound(rc, prob);
  if (rc.code < bound) {
    rc.range = bound;
    *p = uint16_t(prob + (((1u << RC_PROB_BITS) - prob) >> RC_MOVE_BITS));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *p = uint16_t(prob - (prob >> RC_MOVE_BITS));
  return 1;
}

// One step down a bit tree without a branch on the bit: tree bits are close
// to random, so selects beat mispredicted jumps. The caller passes the
// node's probability already loaded (see rc_tree). With Picks 1 (and 2),
// a becomes b (and c becomes d) when the bit is 1: the next node's
// probability, loaded for both outcomes before the bit is known.
//
// On x86-64 and AArch64 every select is a conditional move (csel) on the
// flags of the one comparison, so the chain from one bit to the next is
// shift, multiply, compare, move. Elsewhere the selects are masks, which the
// compiler keeps as such (the mask's origin is hidden from it: it would turn
// them back into jumps on the bit).
template <int Picks = 0>
XZ_ALWAYS_INLINE uint32_t rc_bit_select(rc_local &rc, uint32_t prob, uint16_t *p,
                                        uint32_t *a = nullptr, uint32_t b = 0,
                                        uint32_t *c = nullptr, uint32_t d = 0) {
  const uint32_t bound = rc_normalize_bound(rc, prob);
  const uint32_t p0 = prob + (((1u << RC_PROB_BITS) - prob) >> RC_MOVE_BITS);
  const uint32_t p1 = prob - (prob >> RC_MOVE_BITS);
#if defined(__x86_64__)
  uint32_t range = rc.range - bound, code = rc.code - bound, np = p1;
  uint32_t bit = 0;
#define XZ_RC_SELECT_ASM          \
  "cmpl %[bound], %[code0]\n\t"   \
  "setae %b[bit]\n\t"             \
  "cmovbl %[bound], %[range]\n\t" \
  "cmovbl %[code0], %[code]\n\t"  \
  "cmovbl %[p0], %[np]\n\t"
#define XZ_RC_PICK_A "cmovael %[b], %[a]"
#define XZ_RC_PICK_C "\n\tcmovael %[d], %[c]"
#define XZ_RC_SELECT_OUT [range] "+&r"(range), [code] "+&r"(code), [np] "+&r"(np), [bit] "+&q"(bit)
#define XZ_RC_SELECT_IN [bound] "r"(bound), [code0] "r"(rc.code), [p0] "r"(p0)
#elif defined(__aarch64__)
  uint32_t range, code, np, bit;
#define XZ_RC_SELECT_ASM                          \
  "cmp %w[code0], %w[bound]\n\t"                  \
  "cset %w[bit], hs\n\t"                          \
  "csel %w[range], %w[range1], %w[bound], hs\n\t" \
  "csel %w[code], %w[code1], %w[code0], hs\n\t"   \
  "csel %w[np], %w[p1], %w[p0], hs\n\t"
#define XZ_RC_PICK_A "csel %w[a], %w[b], %w[a], hs"
#define XZ_RC_PICK_C "\n\tcsel %w[c], %w[d], %w[c], hs"
#define XZ_RC_SELECT_OUT [range] "=&r"(range), [code] "=&r"(code), [np] "=&r"(np), [bit] "=&r"(bit)
#define XZ_RC_SELECT_IN                                                     \
  [bound] "r"(bound), [code0] "r"(rc.code), [range1] "r"(rc.range - bound), \
      [code1] "r"(rc.code - bound), [p0] "r"(p0), [p1] "r"(p1)
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  if constexpr (Picks == 0) {
    __asm__(XZ_RC_SELECT_ASM:XZ_RC_SELECT_OUT:XZ_RC_SELECT_IN : "cc");
  } else if constexpr (Picks == 1) {
    __asm__(XZ_RC_SELECT_ASM XZ_RC_PICK_A
            : XZ_RC_SELECT_OUT, [a] "+&r"(*a)
            : XZ_RC_SELECT_IN, [b] "r"(b)
            : "cc");
  } else {
    __asm__(XZ_RC_SELECT_ASM XZ_RC_PICK_A XZ_RC_PICK_C
            : XZ_RC_SELECT_OUT, [a] "+&r"(*a), [c] "+&r"(*c)
            : XZ_RC_SELECT_IN, [b] "r"(b), [d] "r"(d)
            : "cc");
  }
#undef XZ_RC_SELECT_ASM
#undef XZ_RC_PICK_A
#undef XZ_RC_PICK_C
#undef XZ_RC_SELECT_OUT
#undef XZ_RC_SELECT_IN
  rc.range = range;
  rc.code = code;
  *p = uint16_t(np);
  return bit;
#else
  const uint32_t bit = rc.code >= bound;
  uint32_t mask = 0u - bit;
  __asm__("" : "+r"(mask));
  rc.range = bound ^ ((bound ^ (rc.range - bound)) & mask);
  rc.code -= bound & mask;
  *p = uint16_t(p0 ^ ((p0 ^ p1) & mask));
  if constexpr (Picks >= 1) *a ^= (*a ^ b) & mask;
  if constexpr (Picks >= 2) *c ^= (*c ^ d) & mask;
  return bit;
#endif
}

// A bit tree of Bits levels. Both children of a node are loaded while its
// bit is decoded, so the load is off the chain from one bit to the next; the
// last level has no children inside the tree and loads nothing.
template <int Bits>
XZ_ALWAYS_INLINE uint32_t rc_tree(rc_local &rc, uint16_t *probs) {
  uint32_t sym = 1;
  uint32_t prob = probs[1];
  for (int i = 0; i < Bits - 1; ++i) {
    uint32_t next = probs[2 * sym];
    const uint32_t bit = rc_bit_select<1>(rc, prob, probs + sym, &next, probs[2 * sym + 1]);
    sym = (sym << 1) + bit;
    prob = next;
  }
  sym = (sym << 1) + rc_bit_select(rc, prob, probs + sym);
  return sym - (1u << Bits);
}

// Reverse tree of n bits; node j is probs[base + j]. base may be -1 (mod
// 2^32): node 0 is never used, so base + j is always a valid index.
XZ_ALWAYS_INLINE uint32_t rc_tree_reverse(rc_local &rc, uint16_t *probs, uint32_t base,
                                          uint32_t n) {
  uint32_t sym = 1, value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t *p = probs + uint32_t(base + sym);
    uint32_t bit = rc_bit_select(rc, *p, p);
    sym = (sym << 1) + bit;
    value |= bit << i;
  }
  return value;
}

// A literal coded against the match byte: while the decoded bits agree with
// the match byte's, each node has a twin in the upper part of the coder.
// Both candidate nodes of the next level are loaded before the bit is known.
XZ_ALWAYS_INLINE uint32_t rc_matched_literal(rc_local &rc, uint16_t *probs, uint32_t match_byte) {
  uint32_t sym = 1;
  uint32_t match = match_byte << 1;
  uint32_t offset = 0x100;
  uint32_t match_bit = match & offset;
  uint32_t prob = probs[offset + match_bit + sym];
  for (int i = 0; i < 7; ++i) {
    const uint32_t next_match = match << 1;
    // bit 0 keeps offset only where the match bit is 0; bit 1 only where it is 1.
    uint32_t off = offset & ~match_bit;
    const uint32_t off1 = match_bit;
    uint32_t next = probs[off + (next_match & off) + 2 * sym];
    const uint32_t p1 = probs[off1 + (next_match & off1) + 2 * sym + 1];
    const uint32_t bit =
        rc_bit_select<2>(rc, prob, probs + offset + match_bit + sym, &next, p1, &off, off1);
    sym = (sym << 1) + bit;
    offset = off;
    match = next_match;
    match_bit = match & offset;
    prob = next;
  }
  sym = (sym << 1) + rc_bit_select(rc, prob, probs + offset + match_bit + sym);
  return sym & 0xFF;
}

XZ_ALWAYS_INLINE uint32_t rc_direct(rc_local &rc, uint32_t value, uint32_t n) {
  do {
    rc_normalize(rc);
    rc.range >>= 1;
    // code < range always holds, so after halving range the subtraction's
    // sign bit is the inverted bit.
    uint32_t t = (rc.code - rc.range) >> 31;
    rc.code -= rc.range & (t - 1);
    value = (value << 1) + (1 - t);
  } while (--n != 0);
  return value;
}

XZ_ALWAYS_INLINE uint32_t rc_len(rc_local &rc, length_coder *lc, uint32_t pos_state) {
  if (!rc_bit(rc, &lc->choice)) return LZMA_MATCH_LEN_MIN + rc_tree<3>(rc, lc->low[pos_state]);
  if (!rc_bit(rc, &lc->choice2)) return LZMA_MATCH_LEN_MIN + 8 + rc_tree<3>(rc, lc->mid[pos_state]);
  return LZMA_MATCH_LEN_MIN + 16 + rc_tree<8>(rc, lc->high);
}

XZ_ALWAYS_INLINE uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
XZ_ALWAYS_INLINE void store64(uint8_t *p, uint64_t v) {
  memcpy(p, &v, 8);
}
XZ_ALWAYS_INLINE uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
XZ_ALWAYS_INLINE void store32(uint8_t *p, uint32_t v) {
  memcpy(p, &v, 4);
}

// Copies n >= 1 bytes to buf[pos] from distance dist, which the caller has
// validated (dist < max(filled, pos), dist < end). Byte-exact: nothing past
// pos + n is written, since in a full window those bytes are still history.
XZ_ALWAYS_INLINE void copy_match(uint8_t *buf, size_t pos, size_t end, uint32_t dist, size_t n) {
  uint8_t *dst = buf + pos;
  if (dist < pos) {
    const uint8_t *src = dst - dist - 1;
    if (dist + 1 >= n) {
      // Source and destination do not overlap.
      if (n <= 16) {
        if (n >= 8) {
          uint64_t a = load64(src), b = load64(src + n - 8);
          store64(dst, a);
          store64(dst + n - 8, b);
        } else if (n >= 4) {
          uint32_t a = load32(src), b = load32(src + n - 4);
          store32(dst, a);
          store32(dst + n - 4, b);
        } else {
          uint8_t a = src[0], b = src[n >> 1], c = src[n - 1];
          dst[0] = a;
          dst[n >> 1] = b;
          dst[n - 1] = c;
        }
      } else {
        memcpy(dst, src, n);
      }
    } else if (dist == 0) {
      memset(dst, *src, n);
    } else {
      // A distance shorter than the length repeats the last dist + 1 bytes.
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
    return;
  }
  // The source starts in the previous pass over the window and may wrap.
  size_t src = pos + end - dist - 1;
  for (size_t i = 0; i < n; ++i) {
    dst[i] = buf[src];
    if (++src == end) src = 0;
  }
}

}  // namespace

void rc_restart(range_decoder *rc) {
  rc->range = 0xFFFFFFFFu;
  rc->code = 0;
  rc->init_left = RC_INIT_BYTES;
}

bool rc_take_init_bytes(range_decoder *rc, xz_buf *b) {
  while (rc->init_left > 0) {
    if (b->input_pos == b->input_size) return false;
    rc->code = (rc->code << 8) + b->input[b->input_pos++];
    --rc->init_left;
  }
  return true;
}

void lzma_reset_model(xz_dec_lzma2 *s) {
  lzma_model &m = s->lzma;
  m.state = 0;
  m.rep0 = m.rep1 = m.rep2 = m.rep3 = 0;
  uint16_t *p = &m.probs.is_match[0][0];
  for (size_t i = 0; i < sizeof(lzma_probs) / sizeof(uint16_t); ++i) p[i] = RC_PROB_INIT;
  rc_restart(&s->rc);
}

void dict_set_write_limit(dict_window *dict, size_t out_max) {
  if (dict->end - dict->pos <= out_max)
    dict->write_limit = dict->end;
  else
    dict->write_limit = dict->pos + out_max;
}

bool lzma_main(xz_dec_lzma2 *s) {
  range_decoder &r = s->rc;
  dict_window &d = s->dict;
  lzma_model &m = s->lzma;
  lzma_probs *const pr = &m.probs;

  rc_local rc{r.range, r.code, r.read_buf + r.read_pos};
  const uint8_t *const in_limit = r.read_buf + r.read_limit;
  uint8_t *const buf = d.buffer;
  const size_t limit = d.write_limit;
  const size_t end = d.end;
  const size_t dict_size = d.dict_size;
  size_t pos = d.pos;
  size_t filled = d.filled;
  const uint32_t lc = m.lc, lp_mask = m.lp_mask, pb_mask = m.pb_mask;
  uint32_t state = m.state;
  uint32_t rep0 = m.rep0, rep1 = m.rep1, rep2 = m.rep2, rep3 = m.rep3;
  size_t len = m.pending_len;
  bool ok = true;

  // A match cut short by the end of the last output window goes on first;
  // its distance was validated when it was decoded.
  if (pos < limit && len > 0) {
    size_t n = limit - pos < len ? limit - pos : len;
    copy_match(buf, pos, end, rep0, n);
    pos += n;
    len -= n;
  }

  while (pos < limit && rc.in <= in_limit) {
    const uint32_t pos_state = uint32_t(pos) & pb_mask;
    if (!rc_bit(rc, &pr->is_match[state][pos_state])) {
      // Window byte before pos, or 0 in an empty window.
      uint32_t prev = pos > 0 ? buf[pos - 1] : (filled > 0 ? buf[end - 1] : 0);
      uint16_t *probs = pr->literal_probs[((uint32_t(pos) & lp_mask) << lc) + (prev >> (8 - lc))];
      uint32_t sym;
      if (state < LZMA_LIT_STATES) {
        sym = rc_tree<8>(rc, probs);
        state = state < 4 ? 0 : state - 3;
      } else {
        // state >= 7 follows a match whose distance was validated, so rep0
        // lies inside the window; the test is a guard that costs little.
        size_t avail = filled > pos ? filled : pos;
        if (rep0 >= avail) {
          ok = false;
          break;
        }
        size_t src = rep0 < pos ? pos - rep0 - 1 : pos + end - rep0 - 1;
        sym = rc_matched_literal(rc, probs, buf[src]);
        state = state < 10 ? state - 3 : state - 6;
      }
      buf[pos++] = uint8_t(sym);
      continue;
    }

    if (!rc_bit(rc, &pr->is_rep[state])) {
      // A new match.
      state = state < LZMA_LIT_STATES ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = rc_len(rc, &pr->match_len_coder, pos_state);
      uint32_t dist_state = len < 6 ? uint32_t(len) - 2 : LZMA_DIST_STATES - 1;
      uint32_t slot = rc_tree<6>(rc, pr->dist_slot_probs[dist_state]);
      if (slot < LZMA_DIST_MODEL_START) {
        rep0 = slot;
      } else if (slot < LZMA_DIST_MODEL_END) {
        uint32_t n = (slot >> 1) - 1;
        rep0 = (2 | (slot & 1)) << n;
        rep0 += rc_tree_reverse(rc, pr->dist_mid_probs, rep0 - slot - 1, n);
      } else {
        rep0 = rc_direct(rc, 2 | (slot & 1), (slot >> 1) - 5) << LZMA_ALIGN_BITS;
        rep0 += rc_tree_reverse(rc, pr->dist_align_probs, 0, LZMA_ALIGN_BITS);
      }
    } else if (!rc_bit(rc, &pr->is_rep_g0[state])) {
      if (!rc_bit(rc, &pr->is_rep0_long[state][pos_state])) {
        // A short repeat: one byte from rep0.
        state = state < LZMA_LIT_STATES ? 9 : 11;
        len = 1;
      } else {
        state = state < LZMA_LIT_STATES ? 8 : 11;
        len = rc_len(rc, &pr->rep_len_coder, pos_state);
      }
    } else {
      uint32_t dist;
      if (!rc_bit(rc, &pr->is_rep_g1[state])) {
        dist = rep1;
      } else {
        if (!rc_bit(rc, &pr->is_rep_g2[state])) {
          dist = rep2;
        } else {
          dist = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = dist;
      state = state < LZMA_LIT_STATES ? 8 : 11;
      len = rc_len(rc, &pr->rep_len_coder, pos_state);
    }

    // The distance must name a byte written since the last dictionary reset
    // and lie inside the dictionary; this also refuses the end marker.
    size_t avail = filled > pos ? filled : pos;
    if (rep0 >= avail || rep0 >= dict_size) {
      ok = false;
      break;
    }
    size_t n = limit - pos < len ? limit - pos : len;
    copy_match(buf, pos, end, rep0, n);
    pos += n;
    len -= n;
  }
  rc_normalize(rc);

  r.range = rc.range;
  r.code = rc.code;
  r.read_pos = size_t(rc.in - r.read_buf);
  d.pos = pos;
  if (pos > filled) d.filled = pos;
  m.state = state;
  m.rep0 = rep0;
  m.rep1 = rep1;
  m.rep2 = rep2;
  m.rep3 = rep3;
  m.pending_len = uint32_t(len);
  return ok;
}

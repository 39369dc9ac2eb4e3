/*
 * Computes SHA-256 digests incrementally and renders them as hex text. A context goes through
 * sha256_init, any number of sha256_update calls, then sha256_final; it carries the chaining
 * state, the total byte count and the bytes of a block not yet full. Full blocks go through
 * compress, straight from the caller's data when nothing is buffered.
 */
#include "hash/sha256.h"

#include <string.h>

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: 0 would shift by the full width of 32, which is undefined.
inline uint32_t rotr(uint32_t x, unsigned n) {
  return (x >> n) | (x << (32 - n));
}

inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Reads exactly 64 bytes from block and folds them into state.
void compress(uint32_t state[8], const uint8_t *block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    const uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down so that each value is copied before it is overwritten; e takes
    // the old d before d takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void sha256_init(sha256_ctx *ctx) {
  static constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(ctx->state, H0, sizeof H0);
  ctx->length = 0;
  ctx->used = 0;
}

// Between calls used stays below 64. With 60 bytes held and 100 arriving, 4 complete the block, 64
// are compressed in place and 32 are kept.
void sha256_update(sha256_ctx *ctx, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  ctx->length += n;
  if (ctx->used > 0) {
    const size_t take = n < 64 - ctx->used ? n : 64 - ctx->used;
    memcpy(ctx->block + ctx->used, p, take);
    ctx->used += take;
    p += take;
    n -= take;
    if (ctx->used < 64) return;
    compress(ctx->state, ctx->block);
    ctx->used = 0;
  }
  for (; n >= 64; p += 64, n -= 64) compress(ctx->state, p);
  memcpy(ctx->block, p, n);
  ctx->used = n;
}

void sha256_final(sha256_ctx *ctx, uint8_t out[SHA256_DIGEST_LEN]) {
  // Taken before the padding goes through sha256_update, which adds to length.
  const uint64_t bits = ctx->length * 8;
  uint8_t pad[72] = {0x80};
  // One 0x80, zeros up to 56 mod 64, then the length in bits, big-endian.
  const size_t zeros = (ctx->used < 56 ? 56 : 120) - ctx->used;
  for (int i = 0; i < 8; i++)
    pad[zeros + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  const uint64_t length = ctx->length;
  sha256_update(ctx, pad, zeros + 8);
  ctx->length = length;
  // The padding ended on a block boundary, so state is final here; the context needs sha256_init
  // before hashing another message.
  for (int i = 0; i < 8; i++) {
    out[4 * i] = static_cast<uint8_t>(ctx->state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(ctx->state[i]);
  }
}

// Writes lowercase digits, high nibble first (0xa5 gives "a5"), and a closing NUL.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_LEN], char out[2 * SHA256_DIGEST_LEN + 1]) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA256_DIGEST_LEN; i++) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 15];
  }
  out[2 * SHA256_DIGEST_LEN] = '\0';
}

// SHA-256 (FIPS 180-4), incremental: the producer hashes the archive as it
// writes it, the launcher only compares digests.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t SHA256_DIGEST_LEN = 32;

struct sha256_ctx {
  uint32_t state[8];
  uint64_t length;  // bytes hashed so far
  uint8_t block[64];
  size_t used;  // bytes waiting in block
};

void sha256_init(sha256_ctx *ctx);
// Adds n bytes; any cut of the input gives the same digest.
void sha256_update(sha256_ctx *ctx, const void *data, size_t n);
// Writes the digest of everything added; ctx must be initialised again
// before another use.
void sha256_final(sha256_ctx *ctx, uint8_t out[SHA256_DIGEST_LEN]);
// The digest as 64 lower-case hex digits and a NUL.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_LEN], char out[2 * SHA256_DIGEST_LEN + 1]);

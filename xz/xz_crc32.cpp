// CRC32 of the .xz format (reflected, polynomial 0xEDB88320, inverted at both
// ends). The CPU's instructions take what they can (xz_crc32_fold.cpp); the
// rest is table-driven and sliced eight bytes at a time: still one lookup
// per byte, but eight independent lookups per step instead of a serial chain.
#include <cstring>

#include "xz/internal.h"

uint32_t xz_crc32_table[256];
uint32_t xz_crc32_slices[8][256];

void xz_crc32_init() {
  xz_crc32_fold_init();
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = n;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    xz_crc32_table[n] = r;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t r = xz_crc32_table[n];
    xz_crc32_slices[0][n] = r;
    for (int k = 1; k < 8; ++k) {
      r = xz_crc32_table[r & 0xFF] ^ (r >> 8);
      xz_crc32_slices[k][n] = r;
    }
  }
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
  uint32_t c = ~crc;
  const size_t done = xz_crc32_fold(buf, size, &c);
  return ~xz_crc32_sliced(buf + done, size - done, c);
}

uint32_t xz_crc32_sliced(const uint8_t *buf, size_t size, uint32_t c) {
  const uint32_t(*t)[256] = xz_crc32_slices;
  while (size >= 8) {
    uint32_t lo = le_load<uint32_t>(buf) ^ c;
    uint32_t hi = le_load<uint32_t>(buf + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    buf += 8;
    size -= 8;
  }
  while (size > 0) {
    c = xz_crc32_table[(c ^ *buf++) & 0xFF] ^ (c >> 8);
    --size;
  }
  return c;
}

// CRC64 of the .xz format (ECMA-182 polynomial, reflected: 0xC96C5795D7870F42,
// inverted at both ends), for streams made with xz's default check. Only
// corvane-unxz asks for it (XZ_DEC_ANY_CHECK); the tables are built at
// compile time, so a program that never calls it carries none of it after
// --gc-sections. Sliced eight bytes at a time, as the CRC32 is.
#include "xz/internal.h"

namespace {

constexpr uint64_t POLY = 0xC96C5795D7870F42ull;

struct crc64_tables {
  uint64_t t[8][256];
};

constexpr crc64_tables make_tables() {
  crc64_tables s{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint64_t r = n;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (POLY & (0 - (r & 1)));
    s.t[0][n] = r;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k) s.t[k][n] = s.t[0][s.t[k - 1][n] & 0xFF] ^ (s.t[k - 1][n] >> 8);
  return s;
}

constexpr crc64_tables TABLES = make_tables();

}  // namespace

uint64_t xz_crc64(const uint8_t *buf, size_t size, uint64_t crc) {
  const uint64_t(*t)[256] = TABLES.t;
  uint64_t c = ~crc;
  while (size >= 8) {
    c ^= le_load<uint64_t>(buf);
    c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][(c >> 24) & 0xFF] ^
        t[3][(c >> 32) & 0xFF] ^ t[2][(c >> 40) & 0xFF] ^ t[1][(c >> 48) & 0xFF] ^ t[0][c >> 56];
    buf += 8;
    size -= 8;
  }
  while (size-- > 0) c = t[0][(c ^ *buf++) & 0xFF] ^ (c >> 8);
  return ~c;
}

// CRC32 with the CPU's help, where it has the instructions: carry-less
// multiplication folding on x86-64, the CRC32 instructions on AArch64. Both
// take and return the uninverted register, like the sliced loop.
#include "xz/internal.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

#define XZ_CLMUL __attribute__((target("pclmul,sse4.1")))

XZ_CLMUL inline __m128i load(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x moved forward by the distance k stands for, plus the next 16 bytes.
XZ_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folds 64 bytes at a time into four 128-bit lanes, then the lanes into one,
// then reduces it to 32 bits (Barrett). The constants are x^k mod P for the
// fold distances, bit-reflected, and P with its Barrett quotient.
XZ_CLMUL uint32_t crc32_clmul(const uint8_t *buf, size_t size, uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  buf += 64;
  size -= 64;
  while (size >= 64) {
    x1 = fold(x1, k1k2, load(buf));
    x2 = fold(x2, k1k2, load(buf + 16));
    x3 = fold(x3, k1k2, load(buf + 32));
    x4 = fold(x4, k1k2, load(buf + 48));
    buf += 64;
    size -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (size >= 16) {
    x1 = fold(x1, k3k4, load(buf));
    buf += 16;
    size -= 16;
  }
  // 128 bits to 64, then to 32.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

}  // namespace

namespace {
// Set once by xz_crc32_init, before any thread may call xz_crc32. (A guarded
// local static would pull the C++ runtime's exception support into the
// launcher.)
bool usable = false;
}  // namespace

void xz_crc32_fold_init() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  usable = __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
}

size_t xz_crc32_fold(const uint8_t *buf, size_t size, uint32_t *crc) {
  if (!usable || size < 64) return 0;
  const size_t n = size & ~size_t{15};
  *crc = crc32_clmul(buf, n, *crc);
  return n;
}

#elif defined(__aarch64__)
#include <arm_acle.h>
#include <sys/auxv.h>

#include <cstring>

#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif

namespace {

// Eight bytes per instruction; the dependency chain runs at about 4 bytes a
// cycle, several times the sliced loop.
__attribute__((target("+crc"))) uint32_t crc32_arm(const uint8_t *buf, size_t size, uint32_t crc) {
  for (; size >= 8; buf += 8, size -= 8) {
    uint64_t v;
    memcpy(&v, buf, 8);
    crc = __crc32d(crc, v);
  }
  return crc;
}

}  // namespace

namespace {
bool usable = false;  // as on x86-64
}  // namespace

void xz_crc32_fold_init() {
  usable = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
}

size_t xz_crc32_fold(const uint8_t *buf, size_t size, uint32_t *crc) {
  if (!usable || size < 8) return 0;
  const size_t n = size & ~size_t{7};
  *crc = crc32_arm(buf, n, *crc);
  return n;
}

#else

void xz_crc32_fold_init() {}

size_t xz_crc32_fold(const uint8_t *, size_t, uint32_t *) {
  return 0;
}

#endif

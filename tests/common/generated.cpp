/*
 * Builds repeatable text from a seeded mt19937, whose sequence the C++ standard fixes, and takes
 * plain remainders because the standard's distributions may differ between libraries.
 */
#include "tests/common/generated.h"

#include <random>

std::string text_data(size_t size, uint32_t seed) {
  static const char *const words[] = {
      "the ",   "decoder ", "window ", "of ",      "bytes ",    "stream ", "chunk ", "LZMA2 ",
      "match ", "\n",       "a ",      "literal ", "distance ", "range ",  "0123 ",  "xyzzy "};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    if (out.size() > 4096 && rng() % 16 == 0) {
      // len is at most 215 and out holds over 4096 bytes, so the divisor stays positive and the
      // copy ends within the existing text.
      const size_t len = 16 + rng() % 200, from = rng() % (out.size() - len);
      for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
    } else {
      out += words[rng() % 16];
    }
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> text_bytes(size_t size, uint32_t seed) {
  const std::string text = text_data(size, seed);
  return std::vector<uint8_t>(text.begin(), text.end());
}

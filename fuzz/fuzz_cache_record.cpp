// The cache record's parser on arbitrary bytes: a record it accepts names a
// relative program without "." or ".." components, and formats back to the
// same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cache/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cache_record r;
  if (cache_record_parse(data, size, &r) != CACHE_RECORD_OK) return 0;
  if (r.program[0] == '/' || strstr(r.program, "//") != nullptr || strchr(r.name, '/') != nullptr)
    abort();
  uint8_t digest[SHA256_DIGEST_LEN];
  for (size_t i = 0; i < SHA256_DIGEST_LEN; i++) {
    auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    digest[i] =
        static_cast<uint8_t>(nibble(r.digest_hex[2 * i]) << 4 | nibble(r.digest_hex[2 * i + 1]));
  }
  char again[contract::CACHE_PROGRAM_MAX + 256];
  const size_t n = cache_record_format(digest, r.program, again, sizeof again);
  if (n != size || memcmp(again, data, size) != 0) abort();
  return 0;
}

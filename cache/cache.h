// The cache's shared formats: the record a bundle made with --cache carries
// (written by the producer, read by the launcher and `corvane info`) and the
// stamp of a complete cache entry. Nothing here touches a file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hash/sha256.h"
#include "contract/bundle_contract.h"

struct cache_record {
  char digest_hex[2 * SHA256_DIGEST_LEN + 1];
  char key[contract::CACHE_KEY_HEX + 1];          // the digest's first digits
  char program[contract::CACHE_PROGRAM_MAX + 1];  // member path, relative
  const char *name;                               // its last component, inside program
};

enum cache_record_status {
  CACHE_RECORD_OK,
  CACHE_RECORD_BAD_HEAD,     // not a record of this contract
  CACHE_RECORD_BAD_DIGEST,   // not "sha256 " and 64 lower-case hex digits
  CACHE_RECORD_BAD_PROGRAM,  // not "program " and a relative member path
  CACHE_RECORD_BAD_NAME,     // the program's name cannot name an entry
  CACHE_RECORD_TRAILING,     // bytes after the third line
};
const char *cache_record_status_text(cache_record_status s);

// Parses the section's bytes. On failure *out is left as it was.
[[nodiscard]] cache_record_status cache_record_parse(const uint8_t *data, size_t size,
                                                     cache_record *out);
// Whether program is a member path the record may carry (the same rules as
// the parser): what the producer checks before it writes one.
[[nodiscard]] cache_record_status cache_program_check(const char *program, size_t len);

// The record's text for digest and program into out (cap bytes, NUL
// included); its length, or 0 when it does not fit.
size_t cache_record_format(const uint8_t digest[SHA256_DIGEST_LEN], const char *program, char *out,
                           size_t cap);
// The stamp's text for an archive of digest_hex; its length, or 0 when cap
// is too small.
size_t cache_stamp_format(const char *digest_hex, char *out, size_t cap);

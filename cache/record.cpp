/*
 * Reads, checks and writes the short text record that ties an archive's SHA-256 to a program path,
 * and writes the stamp text of a cache entry. Parsing moves one position through the fixed head,
 * the digest line and the program line, and each step has its own failure status. The path rules
 * stand in a check of their own, which the parser applies to the program line. The two formatters
 * share the digest tag with the parser and return 0 when the text does not fit.
 */
#include <stdio.h>
#include <string.h>

#include "cache/cache.h"

namespace {

constexpr char DIGEST_TAG[] = "sha256 ";
constexpr char PROGRAM_TAG[] = "program ";

// Takes the line that starts at *pos if it begins with tag; its rest (up to
// the newline, not included) in *value, *len.
bool take_line(const uint8_t *data, size_t size, size_t *pos, const char *tag,
               const uint8_t **value, size_t *len) {
  const size_t tag_len = strlen(tag);
  // The subtraction cannot wrap: *pos starts at a head length already checked against size and
  // moves only past a newline found inside data.
  if (size - *pos < tag_len || memcmp(data + *pos, tag, tag_len) != 0) return false;
  const uint8_t *start = data + *pos + tag_len;
  const void *nl = memchr(start, '\n', size - *pos - tag_len);
  if (nl == nullptr) return false;
  *value = start;
  *len = static_cast<size_t>(static_cast<const uint8_t *>(nl) - start);
  *pos += tag_len + *len + 1;
  return true;
}

// Upper-case digits are refused, so a digest has one spelling and hence one key.
bool lower_hex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

const char *cache_record_status_text(cache_record_status s) {
  switch (s) {
    case CACHE_RECORD_OK:
      return "a valid record";
    case CACHE_RECORD_BAD_HEAD:
      return "not a cache record of this launcher's contract";
    case CACHE_RECORD_BAD_DIGEST:
      return "no valid sha256 line";
    case CACHE_RECORD_BAD_PROGRAM:
      return "no valid program line";
    case CACHE_RECORD_BAD_NAME:
      return "the program's name cannot name a cache entry";
    case CACHE_RECORD_TRAILING:
      return "bytes after the record";
  }
  return "an unknown record status";
}

cache_record_status cache_program_check(const char *program, size_t len) {
  if (len == 0 || len > contract::CACHE_PROGRAM_MAX || program[0] == '/')
    return CACHE_RECORD_BAD_PROGRAM;
  size_t start = 0;
  // Runs one step past the last byte so that the end closes the final component like a '/':
  // "bin/app" is cut at i = 3 and again at i = 7.
  for (size_t i = 0; i <= len; i++) {
    if (i < len && program[i] != '/') {
      const auto c = static_cast<unsigned char>(program[i]);
      // Compared as unsigned, so bytes from 0x80 up, such as UTF-8, pass; a newline is refused
      // because it would end the record's line early.
      if (c < 0x20 || c == 0x7f) return CACHE_RECORD_BAD_PROGRAM;
      continue;
    }
    const size_t n = i - start;
    // A length of 0 catches "a//b" and a trailing '/', so the last component is known to be
    // non-empty when name[0] is read below.
    if (n == 0 || (n == 1 && program[start] == '.') ||
        (n == 2 && program[start] == '.' && program[start + 1] == '.'))
      return CACHE_RECORD_BAD_PROGRAM;
    start = i + 1;
  }
  const char *slash = static_cast<const char *>(memrchr(program, '/', len));
  const char *name = slash != nullptr ? slash + 1 : program;
  const size_t name_len = len - static_cast<size_t>(name - program);
  if (name_len > contract::CACHE_NAME_MAX || name[0] == '.' ||
      memchr(name, ':', name_len) != nullptr || memchr(name, '$', name_len) != nullptr)
    return CACHE_RECORD_BAD_NAME;
  return CACHE_RECORD_OK;
}

cache_record_status cache_record_parse(const uint8_t *data, size_t size, cache_record *out) {
  const size_t head_len = sizeof contract::CACHE_RECORD_HEAD - 1;
  if (size < head_len || memcmp(data, contract::CACHE_RECORD_HEAD, head_len) != 0)
    return CACHE_RECORD_BAD_HEAD;
  size_t pos = head_len;
  const uint8_t *digest = nullptr, *program = nullptr;
  size_t digest_len = 0, program_len = 0;
  if (!take_line(data, size, &pos, DIGEST_TAG, &digest, &digest_len) ||
      digest_len != 2 * SHA256_DIGEST_LEN)
    return CACHE_RECORD_BAD_DIGEST;
  for (size_t i = 0; i < digest_len; i++)
    if (!lower_hex(digest[i])) return CACHE_RECORD_BAD_DIGEST;
  if (!take_line(data, size, &pos, PROGRAM_TAG, &program, &program_len))
    return CACHE_RECORD_BAD_PROGRAM;
  const char *p = reinterpret_cast<const char *>(program);
  if (memchr(p, '\0', program_len) != nullptr) return CACHE_RECORD_BAD_PROGRAM;
  if (cache_record_status s = cache_program_check(p, program_len); s != CACHE_RECORD_OK) return s;
  if (pos != size) return CACHE_RECORD_TRAILING;
  // Nothing is written to *out before this point, so a refused record leaves it untouched.
  memcpy(out->digest_hex, digest, digest_len);
  out->digest_hex[digest_len] = '\0';
  memcpy(out->key, digest, contract::CACHE_KEY_HEX);
  out->key[contract::CACHE_KEY_HEX] = '\0';
  memcpy(out->program, p, program_len);
  out->program[program_len] = '\0';
  // Searches the copy, which now ends in NUL; in data the path is followed by a newline.
  const char *slash = strrchr(out->program, '/');
  out->name = slash != nullptr ? slash + 1 : out->program;
  return CACHE_RECORD_OK;
}

// The path is written unchecked; one that cache_program_check refuses gives a record that
// cache_record_parse refuses too.
size_t cache_record_format(const uint8_t digest[SHA256_DIGEST_LEN], const char *program, char *out,
                           size_t cap) {
  char hex[2 * SHA256_DIGEST_LEN + 1];
  sha256_hex(digest, hex);
  const int n = snprintf(out, cap, "%s%s%s\n%s%s\n", contract::CACHE_RECORD_HEAD, DIGEST_TAG, hex,
                         PROGRAM_TAG, program);
  // snprintf returns the full length without the NUL, so n == cap already means a cut text:
  // "bin/app" makes 104 bytes and needs a cap of 105.
  return n > 0 && static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : 0;
}

// The contract version is part of the text, so stamps of two versions differ even for the same
// digest.
size_t cache_stamp_format(const char *digest_hex, char *out, size_t cap) {
  const int n = snprintf(out, cap, "corvane cache entry, contract %u\n%s%s\n",
                         contract::CONTRACT_VERSION, DIGEST_TAG, digest_hex);
  return n > 0 && static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : 0;
}

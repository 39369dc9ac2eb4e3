// Decoding header fields: octal numbers, the member's path, its mode and the
// link target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "contract/bundle_contract.h"
#include "tar/internal.h"

using namespace tar_internal;

// What the producer writes is what this reader takes.
static_assert(sizeof(tar_header) == contract::TAR_BLOCK);
static_assert(offsetof(tar_header, prefix) == contract::TAR_PREFIX_OFFSET &&
              sizeof(tar_header::prefix) == contract::TAR_PREFIX_SIZE);
static_assert(sizeof(tar_header::name) > contract::TAR_NAME_MAX);
static_assert(contract::MAX_MEMBER_SIZE <= INT32_MAX, "th_get_size returns a signed 32-bit size");

namespace {

// White space as isspace() sees it in the C locale, which is what sscanf
// skips; kept local so the result never depends on the process's locale.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Where th_get_pathname builds a path; one per thread.
thread_local char filename[kPathMax];

}  // namespace

int tar_internal::oct_to_int_n(const char *text, size_t avail) {
  size_t i = 0;
  while (i < avail && is_space(text[i])) i++;
  bool negative = false;
  if (i < avail && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  // The C library converts through strtoul: a value past its 64 bits
  // saturates, whatever the sign; then the low 32 bits are kept.
  uint64_t value = 0;
  bool digits = false;
  bool overflow = false;
  for (; i < avail && text[i] >= '0' && text[i] <= '7'; i++) {
    digits = true;
    if (value > (UINT64_MAX >> 3)) overflow = true;
    value = value << 3 | static_cast<uint64_t>(text[i] - '0');
  }
  if (!digits) return 0;
  if (overflow) {
    value = UINT64_MAX;
  } else if (negative) {
    value = 0 - value;
  }
  return static_cast<int>(static_cast<uint32_t>(value));
}

int oct_to_int(const char *text) {
  // Every byte that ends the number is checked before the next is read, so a
  // terminated text is never read past its end.
  return oct_to_int_n(text, SIZE_MAX);
}

int tar_internal::header_number(const tar_header &h, const char *field) {
  const char *end = reinterpret_cast<const char *>(&h) + sizeof(h);
  return oct_to_int_n(field, static_cast<size_t>(end - field));
}

bool tar_internal::name_has_trailing_slash(const tar_header &h) {
  const size_t len = strnlen(h.name, sizeof(h.name));
  return len > 0 && h.name[len - 1] == '/';
}

const char *tar_internal::link_target(const tar_handle *t, char (&out)[101]) {
  if (t->long_link != nullptr) return t->long_link;
  const size_t len = strnlen(t->header.linkname, sizeof(t->header.linkname));
  memcpy(out, t->header.linkname, len);
  out[len] = '\0';
  return out;
}

const char *th_get_pathname(tar_handle *t) {
  if (t->long_name != nullptr) return t->long_name;
  const tar_header &h = t->header;
  // The precisions bound every read to its field, terminated or not.
  if (h.prefix[0] != '\0') {
    snprintf(filename, sizeof(filename), "%.155s/%.100s", h.prefix, h.name);
  } else {
    snprintf(filename, sizeof(filename), "%.100s", h.name);
  }
  return filename;
}

int th_get_size(const tar_handle *t) {
  return header_number(t->header, t->header.size);
}

member_kind tar_internal::kind_of(const tar_header &h) {
  const char flag = h.typeflag;
  const uint32_t type = static_cast<uint32_t>(header_number(h, h.mode)) & kTypeMask;
  if (flag == '5' || type == kTypeDir || (flag == '\0' && name_has_trailing_slash(h))) {
    return member_kind::dir;
  }
  if (flag == '1') return member_kind::hardlink;
  if (flag == '2' || type == kTypeLink) return member_kind::symlink;
  if (flag == '3' || type == kTypeChar) return member_kind::chardev;
  if (flag == '4' || type == kTypeBlock) return member_kind::blockdev;
  if (flag == '6' || type == kTypeFifo) return member_kind::fifo;
  if (flag == '\0' || flag == '0' || flag == '7' || type == kTypeReg) return member_kind::regular;
  return member_kind::unknown;
}

char th_get_kind(const tar_handle *t) {
  return static_cast<char>(kind_of(t->header));
}

uint32_t th_get_mode(const tar_handle *t) {
  const auto m = static_cast<uint32_t>(header_number(t->header, t->header.mode));
  // Type bits in the field are returned as they stand, even where the flag
  // decides the kind otherwise.
  if ((m & kTypeMask) != 0) return m;
  switch (kind_of(t->header)) {
    case member_kind::dir:
      return m | kTypeDir;
    case member_kind::symlink:
      return m | kTypeLink;
    case member_kind::chardev:
      return m | kTypeChar;
    case member_kind::blockdev:
      return m | kTypeBlock;
    case member_kind::fifo:
      return m | kTypeFifo;
    case member_kind::hardlink:  // takes its target's kind on disk
    case member_kind::regular:
    case member_kind::unknown:
      return m | kTypeReg;
  }
  return m | kTypeReg;
}

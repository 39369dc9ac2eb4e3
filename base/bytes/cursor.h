// Bounds-checked access to untrusted bytes: every read goes through one
// cursor primitive that refuses when fewer bytes remain than asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bytes/le.h"

namespace corvane {

struct byte_view {
  const uint8_t *data = nullptr;
  size_t size = 0;

  // The len bytes at off, or false when they do not lie inside the view.
  [[nodiscard]] bool sub(uint64_t off, uint64_t len, byte_view *out) const {
    if (len > size || off > size - len) return false;
    *out = byte_view{data + off, static_cast<size_t>(len)};
    return true;
  }
};

// Little-endian field reads at an offset; false when out of bounds.
template <typename T>
[[nodiscard]] bool read_le(byte_view v, uint64_t off, T *out) {
  byte_view b;
  if (!v.sub(off, sizeof(T), &b)) return false;
  *out = le_load<T>(b.data);
  return true;
}

// The NUL-terminated string at off; false when off is outside the view or no
// NUL follows it inside the view.
[[nodiscard]] inline bool read_cstr(byte_view v, uint64_t off, std::string_view *out) {
  if (off >= v.size) return false;
  const void *nul = memchr(v.data + off, 0, v.size - off);
  if (nul == nullptr) return false;
  *out = std::string_view(reinterpret_cast<const char *>(v.data + off),
                          static_cast<const uint8_t *>(nul) - (v.data + off));
  return true;
}

}  // namespace corvane

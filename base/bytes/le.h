// The one little-endian load and store, for every library and tool: fixed
// width integers at any alignment. The caller has checked that the bytes
// lie inside its buffer (bytes/cursor.h's read_le does it for views).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T>
inline T le_load(const uint8_t *p) {
  static_assert(std::is_integral_v<T>);
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(&v, p, sizeof v);
  } else {
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<decltype(u)>(p[i]) << (8 * i);
    v = static_cast<T>(u);
  }
  return v;
}

template <typename T>
inline void le_store(uint8_t *p, T v) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &v, sizeof v);
  } else {
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

// What the compressor tests of both codecs share: the kit's text-like
// input, and an encoder run over it in pieces of a given size.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/common/generated.h"
#include "tools/corvane/pack/pack.h"

namespace ptest {

using ::text_bytes;

// Compresses in with an Encoder (xz_encoder, zstd_encoder) and opt, handing
// it pieces of piece bytes.
template <typename Encoder>
std::vector<uint8_t> encode_in_pieces(const std::vector<uint8_t> &in, corvane::compress_options opt,
                                      size_t piece, corvane::compress_stats *st) {
  std::vector<uint8_t> out;
  std::string err;
  Encoder enc;
  auto sink = [&out](const uint8_t *bytes, size_t n) -> corvane::result<void> {
    out.insert(out.end(), bytes, bytes + n);
    return {};
  };
  EXPECT_TRUE(corvane::succeeded(enc.start(opt, in.size(), sink, st), &err)) << err;
  for (size_t at = 0; at < in.size(); at += piece)
    EXPECT_TRUE(
        corvane::succeeded(enc.write(in.data() + at, std::min(piece, in.size() - at)), &err))
        << err;
  EXPECT_TRUE(corvane::succeeded(enc.finish(), &err)) << err;
  EXPECT_EQ(enc.written(), out.size());
  return out;
}

}  // namespace ptest

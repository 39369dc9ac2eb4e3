// Compresses the tar stream into one .xz stream the launcher can read: CRC32
// check, a single LZMA2 filter, cut into blocks of a fixed number of
// uncompressed bytes (the last one shorter) whose headers carry both their
// sizes, so that blocks can be decoded apart. The dictionary is the level's,
// at most 8 MiB and at most the block size. The bytes depend on the input,
// its size, the level and the block size only, never on the thread count, so
// a bundle is the same on every machine.
#pragma once

#ifndef CORVANE_INSIDE_PACK
#error "private to tools/corvane/pack: include tools/corvane/pack/pack.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/bundle_contract.h"
#include "tools/corvane/pack/pack.h"

namespace corvane {

// Uncompressed bytes per block: large enough to lose little ratio against
// one block (1 to 3% against 4 MiB blocks), small enough that a bundle of a
// few tens of MiB spreads over cores (a quarter off cc1plus's start against
// 4 MiB).
constexpr uint64_t XZ_BLOCK_SIZE = uint64_t{2} << 20;
// zstd frames of a large tar are twice that: 1.8% off clang's archive at the
// default level, which keeps it below makeself --zstd's, and a zstd frame
// decodes six times faster than an xz block, so a start waits no longer
// for one of 4 MiB than for a 2 MiB xz block (the launcher holds N + 2 of
// them: 28 MiB more at clang's every-core start).
constexpr uint64_t ZSTD_FRAME_SIZE = uint64_t{4} << 20;
// Smaller tars get smaller blocks, halved down to MIN_DEFAULT_BLOCK while
// there would be fewer than DEFAULT_BLOCKS of them: a start is never shorter
// than one block's decoding (about 12 ms per MiB here), so sqlite3's 5 MiB in
// 256 KiB blocks starts in half the time of 2 MiB blocks, for 3% of size.
constexpr uint64_t MIN_DEFAULT_BLOCK = uint64_t{256} << 10;
constexpr uint64_t DEFAULT_BLOCKS = 16;
// The block size for a tar of total_in bytes when none is asked for, at
// most largest. It depends on the tar's size only, so bundles stay the same
// on every machine.
uint64_t default_block_size(uint64_t total_in, uint64_t largest = XZ_BLOCK_SIZE);
// Block sizes the producer accepts (CORVANE_BLOCK_SIZE, for measuring).
constexpr uint64_t MIN_BLOCK_SIZE = uint64_t{4} << 10;
constexpr uint64_t MAX_BLOCK_SIZE = uint64_t{256} << 20;

// The block size CORVANE_BLOCK_SIZE asks for (bytes, or a number followed
// by K or M for KiB or MiB), default_block_size(total_in, largest) when it
// is unset. False with err when the value is no size from MIN_BLOCK_SIZE to
// MAX_BLOCK_SIZE.
[[nodiscard]] bool block_size_from_env(uint64_t total_in, uint64_t *out, std::string *err,
                                       uint64_t largest = XZ_BLOCK_SIZE);
// The block size an encoder cuts at: opt.block_size, or when that is 0 what
// block_size_from_env gives. False with err when it is out of range.
[[nodiscard]] bool block_size_for(const compress_options &opt, uint64_t total_in, uint64_t *out,
                                  std::string *err, uint64_t largest = XZ_BLOCK_SIZE);

// The launcher's decoder admits no larger dictionary.
constexpr uint32_t MAX_DICT = contract::DICT_LIMIT;

// A streaming encoder: start, write the input in any pieces, finish. The
// compressed bytes go to the sink given to start, in pieces of at most 1 MiB.
class xz_encoder final : public encoder {
 public:
  xz_encoder();
  ~xz_encoder() override;
  xz_encoder(const xz_encoder &) = delete;
  xz_encoder &operator=(const xz_encoder &) = delete;

  // total_in, the input's full size, sizes the thread count (no more threads
  // than blocks) and the progress. False with err when liblzma refuses
  // (memory, bad level) or the block size is out of range.
  result<void> start(const compress_options &opt, uint64_t total_in, byte_sink out,
                     compress_stats *stats) override;
  result<void> write(const uint8_t *data, size_t size) override;
  result<void> finish() override;
  uint64_t written() const override;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Compresses in into out in one call. False with err as xz_encoder; out is
// then unspecified.
// Runs an encoder (xz_encoder, zstd_encoder) over the whole of in, into out.
template <typename Encoder>
[[nodiscard]] bool compress_whole(const std::vector<uint8_t> &in, const compress_options &opt,
                                  std::vector<uint8_t> *out, compress_stats *stats,
                                  std::string *err) {
  out->clear();
  Encoder enc;
  auto append = [out](const uint8_t *bytes, size_t n) -> result<void> {
    out->insert(out->end(), bytes, bytes + n);
    return {};
  };
  return succeeded(enc.start(opt, in.size(), append, stats), err) &&
         succeeded(enc.write(in.data(), in.size()), err) && succeeded(enc.finish(), err);
}

[[nodiscard]] bool xz_compress(const std::vector<uint8_t> &in, const compress_options &opt,
                               std::vector<uint8_t> *out, compress_stats *stats, std::string *err);

}  // namespace corvane

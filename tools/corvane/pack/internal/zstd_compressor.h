// Compresses the tar stream into a zstd archive the launcher can read in
// parallel: one independent frame per piece of block_size uncompressed
// bytes (the last one shorter; the same cut as the xz blocks), each frame
// header carrying its content size and each frame its content checksum,
// then a seek table (with checksums) in a skippable frame, so that stock
// zstd tools accept the archive as it is. Windows are at most 8 MiB. The
// bytes depend on the input, the level and the block size only, never on
// the thread count.
#pragma once

#ifndef CORVANE_INSIDE_PACK
#error "private to tools/corvane/pack: include tools/corvane/pack/pack.h"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/corvane/pack/internal/compressor.h"
#include "tools/corvane/pack/pack.h"

namespace corvane {

// The streaming encoder, used as xz_encoder is; stats->dict_size is the
// window and stats->memory the estimate of what its threads hold.
class zstd_encoder final : public encoder {
 public:
  zstd_encoder();
  ~zstd_encoder() override;
  zstd_encoder(const zstd_encoder &) = delete;
  zstd_encoder &operator=(const zstd_encoder &) = delete;

  result<void> start(const compress_options &opt, uint64_t total_in, byte_sink out,
                     compress_stats *stats) override;
  result<void> write(const uint8_t *data, size_t size) override;
  result<void> finish() override;
  uint64_t written() const override;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

[[nodiscard]] bool zstd_compress(const std::vector<uint8_t> &in, const compress_options &opt,
                                 std::vector<uint8_t> *out, compress_stats *stats,
                                 std::string *err);

}  // namespace corvane

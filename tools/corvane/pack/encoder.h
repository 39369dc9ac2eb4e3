// The one interface of the two compressors (xz_encoder in compressor.h,
// zstd_encoder in zstd_compressor.h): start, write the input in any pieces,
// finish. Their options, their report, and the memory budget they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/corvane/pack/byte_sink.h"

namespace corvane {

// What the encoder's threads may take together by default (the help and the
// README give this figure), so that bundling a large program stays below
// half a GiB.
constexpr uint64_t ENCODER_MEMORY_BUDGET = uint64_t{448} << 20;

struct compress_options {
  uint32_t level = 6;       // 0 to 6
  uint32_t threads = 0;     // 0: one per processor, within memory_budget
  uint64_t block_size = 0;  // 0: CORVANE_BLOCK_SIZE when set, else default_block_size
  uint64_t memory_budget = ENCODER_MEMORY_BUDGET;  // bounds the default thread count only
  // Called now and then with bytes read so far and the total.
  std::function<void(uint64_t, uint64_t)> progress;
};

struct compress_stats {
  uint32_t threads = 0;
  uint64_t block_size = 0;
  uint32_t dict_size = 0;
  uint64_t memory = 0;  // liblzma's estimate of the encoder's need
};

class encoder {
 public:
  virtual ~encoder() = default;
  // total_in, the input's full size, sizes the thread count (no more threads
  // than blocks) and the progress. False with err when the compressor
  // refuses (memory, level, block size out of range).
  [[nodiscard]] virtual bool start(const compress_options &opt, uint64_t total_in, byte_sink out,
                                   compress_stats *stats, std::string *err) = 0;
  [[nodiscard]] virtual bool write(const uint8_t *data, size_t size, std::string *err) = 0;
  [[nodiscard]] virtual bool finish(std::string *err) = 0;
  // Compressed bytes so far.
  virtual uint64_t written() const = 0;
};

enum class encoder_codec { xz, zstd };
// A new encoder of the codec; never null.
std::unique_ptr<encoder> make_encoder(encoder_codec codec);

}  // namespace corvane

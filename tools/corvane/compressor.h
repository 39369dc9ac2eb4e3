// Compresses the tar stream into one .xz stream the launcher can read: CRC32
// check, a single LZMA2 filter with a dictionary of at most 8 MiB, and
// several blocks so that liblzma's threads share the work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contract/bundle_contract.h"

namespace corvane {

struct compress_options {
  uint32_t level = 6;    // 0 to 6
  uint32_t threads = 0;  // 0: one per processor
  // Called now and then with bytes read so far and the total.
  std::function<void(uint64_t, uint64_t)> progress;
};

struct compress_stats {
  uint32_t threads = 0;
  uint64_t block_size = 0;
  uint32_t dict_size = 0;
};

// The launcher's decoder admits no larger dictionary.
constexpr uint32_t MAX_DICT = contract::DICT_LIMIT;

// Compresses in into out. False with err when liblzma refuses (memory, bad
// level); out is then unspecified.
[[nodiscard]] bool xz_compress(const std::vector<uint8_t> &in, const compress_options &opt,
                               std::vector<uint8_t> *out, compress_stats *stats, std::string *err);

}  // namespace corvane

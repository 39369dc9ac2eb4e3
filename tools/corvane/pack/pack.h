// Packing, the layer that makes an archive: the tar writer, and the two
// compressors (xz through liblzma, zstd with its seek table) behind one
// encoder interface (start, write the input in any pieces, finish), their
// options, their report, and the memory budget they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/corvane/io/io.h"

namespace corvane {

// Where streamed bytes go: the tar stream into the compressor, the archive
// into the output file. Takes size bytes at data; a failure stops the
// stream.
using byte_sink = std::function<result<void>(const uint8_t *data, size_t size)>;

// ---- The encoders.

// What the encoder's threads may take together by default (the help and the
// README give this figure), so that bundling a large program stays below
// half a GiB.
constexpr uint64_t ENCODER_MEMORY_BUDGET = uint64_t{448} << 20;

// Levels --level takes for zstd, and the default, chosen by measuring
// bundle size, bundling time and start time (docs/performance.md). xz
// takes 0 to 6. The levels are zstd's, but for the default, 16: zstd's
// level-16 strategy with settings fitted to frames of programs (see
// zstd_compressor.cpp): smaller than makeself --zstd of the same files at
// a third of level 19's compression time; 19 is the smallest.
constexpr uint32_t ZSTD_MIN_LEVEL = 1;
constexpr uint32_t ZSTD_MAX_LEVEL = 19;
constexpr uint32_t ZSTD_DEFAULT_LEVEL = 16;

struct compress_options {
  uint32_t level = 6;       // xz 0 to 6, zstd ZSTD_MIN_LEVEL to ZSTD_MAX_LEVEL
  uint32_t threads = 0;     // 0: one per processor, within memory_budget
  uint64_t block_size = 0;  // 0: CORVANE_BLOCK_SIZE when set, else the tar size's default
  uint64_t memory_budget = ENCODER_MEMORY_BUDGET;  // bounds the default thread count only
  // Called now and then with bytes read so far and the total.
  std::function<void(uint64_t, uint64_t)> progress;
};

struct compress_stats {
  uint32_t threads = 0;
  uint64_t block_size = 0;
  uint32_t dict_size = 0;  // zstd: the window
  uint64_t memory = 0;     // the estimate of what the encoder's threads hold
};

class encoder {
 public:
  virtual ~encoder() = default;
  // total_in, the input's full size, sizes the thread count (no more threads
  // than blocks) and the progress. False with err when the compressor
  // refuses (memory, level, block size out of range). The compressed bytes
  // go to out, in pieces of at most 1 MiB.
  virtual result<void> start(const compress_options &opt, uint64_t total_in, byte_sink out,
                             compress_stats *stats) = 0;
  virtual result<void> write(const uint8_t *data, size_t size) = 0;
  virtual result<void> finish() = 0;
  // Compressed bytes so far.
  virtual uint64_t written() const = 0;
};

enum class encoder_codec { xz, zstd };
// A new encoder of the codec; never null.
std::unique_ptr<encoder> make_encoder(encoder_codec codec);

// ---- The tar writer: plans a GNU-format tar stream and writes it piece by
// piece: headers with magic "ustar  ", a 0 byte at offset 345 (the
// launcher's reader takes a path prefix from there), GNU long-name and
// long-link records for long texts, and the end-of-archive blocks padded
// to a 10240-byte record. Headers and small data are kept in memory;
// members added from files are read only while the stream is written, a
// piece at a time, so no member is ever held whole.
class tar_writer {
 public:
  // Each fails when the member cannot be represented (a file of 2 GiB or
  // more, an empty name) or, for add_file_from, the file is no regular
  // file; the stream is then unchanged.
  result<void> add_file(const std::string &name, unsigned mode, const void *data, uint64_t size,
                        int64_t mtime);
  // A directory member; its name gets a trailing slash.
  result<void> add_directory(const std::string &name, unsigned mode, int64_t mtime);
  // A member whose data is path's content, read when the stream is written;
  // the file must keep the size it has now.
  result<void> add_file_from(const std::string &name, unsigned mode, const std::string &path,
                             int64_t mtime);
  result<void> add_symlink(const std::string &name, const std::string &target, int64_t mtime);
  // Appends the end-of-archive blocks; call once, last.
  void finish();

  // Bytes of the whole stream.
  uint64_t size() const;
  size_t members() const { return members_; }

  // Hands the stream to sink in order, in pieces of at most 1 MiB. Fails
  // when a file cannot be read or no longer has its planned size, or when
  // sink refuses.
  result<void> write(const byte_sink &sink) const;
  // The whole stream in memory.
  result<std::vector<uint8_t>> bytes() const;

 private:
  // File data goes in at offset at of meta_.
  struct file_slot {
    uint64_t at;
    std::string path;
    uint64_t size;
  };

  void header(const std::string &name, unsigned mode, uint64_t size, int64_t mtime, char type,
              const std::string &link);
  void long_record(char type, const std::string &text);
  result<void> check_file(const std::string &name, uint64_t size) const;

  std::vector<uint8_t> meta_;  // everything but the data of files added from disk
  std::vector<file_slot> files_;
  uint64_t file_bytes_ = 0;
  size_t members_ = 0;
};

}  // namespace corvane

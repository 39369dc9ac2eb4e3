// What the files of the archive library share: the block pipeline (worker
// threads decoding independent blocks, handed to one reader in order) and
// the codec interface it drives.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"
#include "bytes/le.h"

namespace archive_internal {

// One codec's way of decoding a block on its own. codec is the codec's own
// state, shared read-only by every worker; worker is one worker's state.
struct block_codec {
  void *(*worker_init)(const void *codec);
  void (*worker_end)(void *worker);
  // Decodes block index into out, which has room for its uncompressed size.
  // 0 when the block is whole and verified, else the codec's failure code.
  int (*decode)(void *worker, const void *codec, size_t index, uint8_t *out);
  // The name of a failure code, for messages.
  const char *(*failure_name)(int code);
  // What decoding block index costs, in any unit that grows with the time
  // it takes (its compressed size); null when unknown.
  uint64_t (*cost)(const void *codec, size_t index);
};

struct pipeline;
struct pipeline_worker {
  pipeline *p;
  void *state;  // the codec's worker state
};

// Decodes blocks with worker threads and hands their bytes to one reader in
// block order. Blocks are decoded into a pool of buffers of the largest
// block's size: workers + 2 of them, plus up to three spares in at most
// 6 MiB in all. Blocks are claimed in order as buffers come free, except
// that, when there are spares and the codec knows costs, the costliest block
// is claimed first (the early block). A buffer comes free once the reader has
// moved past its block, or at the reader's next call after it took the block
// out of order (pipeline_borrow_within), so borrowed bytes stay valid until
// then.
struct pipeline {
  const block_codec *codec = nullptr;
  const void *codec_state = nullptr;
  const uint64_t *sizes = nullptr;  // uncompressed size of each block
  size_t blocks = 0;
  size_t slot_size = 0;
  unsigned workers = 0;         // threads actually running
  unsigned requested = 0;       // workers asked for: their states exist
  unsigned pool = 0;            // block buffers
  uint64_t *offsets = nullptr;  // where each block starts in the output, blocks + 1 of them
  bool park = false;            // workers park at the end (archive_park_workers)
  unsigned parked = 0;          // workers parked so far; guarded by the parking lock

  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work_cv = PTHREAD_COND_INITIALIZER;  // workers wait for a free slot
  pthread_cond_t done_cv = PTHREAD_COND_INITIALIZER;  // the reader waits for a block
  // Guarded by mu.
  size_t next = 0;   // next block to claim in order (skipping the early one)
  size_t early = 0;  // the early block, blocks when there is none
  bool early_claimed = false;
  size_t first_failed = 0;  // lowest failed block, blocks when none has failed
  bool stop = false;
  uint64_t finished = 0;        // blocks decoded so far, to wake a reader waiting for any
  int *results = nullptr;       // per block: RESULT_PENDING, 0 or a failure code
  unsigned *slot_of = nullptr;  // per claimed block: its buffer
  unsigned *free_slots = nullptr;
  unsigned free_count = 0;

  uint8_t **slots = nullptr;
  pthread_t *threads = nullptr;
  pipeline_worker *worker_state = nullptr;  // one per requested worker

  // The reader's own position; touched by the reader only.
  size_t cur = 0;
  uint64_t cur_pos = 0;
  bool cur_ready = false;
  bool *taken = nullptr;  // per block: handed out ahead of cur
  size_t lent = 0;        // a block taken ahead whose buffer goes at the next call, or blocks
  int failure = 0;        // the first failure the reader met, 0 for none
};

inline constexpr int RESULT_PENDING = -1;

// Starts up to `workers` threads (at least one is needed, else false) over
// `blocks` blocks whose uncompressed sizes are sizes[i], none above slot_size.
// p must stay at its address until pipeline_stop. False when memory or
// threads cannot be had; nothing is then left running.
[[nodiscard]] bool pipeline_start(pipeline *p, const block_codec *codec, const void *codec_state,
                                  const uint64_t *sizes, size_t blocks, size_t slot_size,
                                  unsigned workers);
// Up to len bytes of the next block data in place: the count, 0 after the
// last block, -1 when the next block failed (p->failure then holds its code).
ptrdiff_t pipeline_borrow(pipeline *p, const uint8_t **out, size_t len);
// Like pipeline_borrow, for output that ends at offset end (the end of a
// member's data, say): the next bytes in order when their block is ready,
// else a whole finished block lying inside [position, end), handed out
// ahead of the blocks before it, which the reader then passes over when it
// gets there. *at is where the bytes start in the output. Every byte comes
// once, by this call or by pipeline_borrow.
ptrdiff_t pipeline_borrow_within(pipeline *p, uint64_t end, const uint8_t **out, uint64_t *at);
// Where the reader stands in the output: the offset of the next byte in order.
uint64_t pipeline_position(pipeline *p);
// Waits for every block the reader has not reached; 0, or the first failure.
int pipeline_drain(pipeline *p);
// Stops and joins the workers and releases everything; safe at any point.
void pipeline_stop(pipeline *p);

}  // namespace archive_internal

namespace archive_internal {

// The blocks of an .xz stream, when it can be decoded in parallel: the index
// reads, there are two or more blocks, every block header declares both its
// sizes and no block is larger than MAX_PARALLEL_BLOCK. Null otherwise (or
// when memory runs out): the stream is then decoded sequentially, which also
// finds and names whatever damage kept it from being planned.
struct xz_plan {
  const uint8_t *stream;
  uint32_t dict_limit;
  uint32_t check_id;
  size_t blocks;
  uint64_t largest;
  void *records;       // xz_block_record[blocks]
  uint64_t *sizes;     // uncompressed size of each block
  const void *layout;  // the xz_stream_layout, owned
};
inline constexpr uint64_t MAX_PARALLEL_BLOCK = uint64_t{64} << 20;

// The workers leave the input they have read mapped: dropping a mapped
// range from a process whose threads run on every CPU costs a TLB flush on
// each of them, more than the pages cost. They are clean pages of the
// bundle file and go with the mapping.
xz_plan *xz_plan_blocks(const uint8_t *stream, size_t size, uint32_t dict_limit);
void xz_plan_free(xz_plan *plan);
// Decodes one block of a plan (the codec state is the plan).
extern const block_codec XZ_BLOCK_CODEC;

}  // namespace archive_internal

namespace archive_internal {

// Failures of a zstd archive: libzstd's ZSTD_ErrorCode values, and these of
// our own, above every libzstd code.
inline constexpr int ZSTD_FAIL_SEEK_TABLE = 1000;  // the seek table disagrees with the frames
inline constexpr int ZSTD_FAIL_TRUNCATED = 1001;   // the data ends inside a frame
const char *zstd_failure_name(int code);
// The failure code of a libzstd error result.
int zstd_failure(size_t result);
// 0 when the frame (or skippable frame) at f, with avail bytes from f on,
// has a whole header and a window within the launcher's limit; else a
// failure code.
int zstd_check_frame_start(const uint8_t *f, size_t avail);

// The frames of a zstd archive as its seek table lists them, checked
// against the frames themselves: each entry's compressed size is where the
// frame there ends, its decompressed size the frame header's content size,
// its checksum the frame's stored one, and the sizes add up to the section.
struct zstd_plan {
  const uint8_t *data;
  size_t frames;
  uint64_t largest;   // the largest frame's decompressed size
  uint64_t *offsets;  // where each frame starts, frames + 1 of them
  uint64_t *sizes;    // decompressed size of each frame
  bool sizes_known;   // every frame header declares its content size
  size_t first;       // the pipeline's block i is frame first + i
};

// Reads the seek table at the end of data[0, size), if there is one. 0 with
// *out null when there is none; 0 with a plan when it agrees with the
// frames; else a failure code (the table or a frame it points at is bad,
// or a frame's window is above the launcher's limit) and *out null. Null
// with 0 too when memory runs out: the sequential path needs no plan.
// Frames decoded by the workers keep their input mapped, as .xz blocks do.
int zstd_plan_frames(const uint8_t *data, size_t size, zstd_plan **out);
void zstd_plan_free(zstd_plan *plan);
// Decodes one frame of a plan (the codec state is the plan).
extern const block_codec ZSTD_FRAME_CODEC;

// The sequential zstd decoder over a whole section: every frame in turn,
// skippable frames skipped, each frame's window checked against the limit
// before it is decoded.
struct zstd_seq;
zstd_seq *zstd_seq_new(const uint8_t *data, size_t size);
void zstd_seq_free(zstd_seq *z);
// Decodes into out[*pos, cap) until it is full or the data has ended
// (*ended); 0, or a failure code. *consumed: input bytes read so far.
int zstd_seq_fill(zstd_seq *z, uint8_t *out, size_t cap, size_t *pos, bool *ended,
                  size_t *consumed);

}  // namespace archive_internal

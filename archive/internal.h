// What the files of the archive library share: the block pipeline (worker
// threads decoding independent blocks, handed to one reader in order), the
// codec interface it drives, the parking, and the source with its modes.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "archive/archive.h"
#include "bytes/le.h"
#include "xz/xz.h"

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
  pid_t tid;    // the thread's id, set by the thread itself before it parks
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
//
// Locking. Three kinds of field, told apart below: those set by
// pipeline_start before the first worker starts and only read after it (the
// thread start orders them for the workers); those guarded by mu; and the
// reader's own, touched by the one reader thread only, never by a worker.
// - A block's buffer belongs to the worker that claimed the block, which
//   fills it without the lock; it publishes the block by setting its result
//   under mu, and the reader reads the buffer only after it has seen that
//   result under mu. The buffer goes back to the pool (under mu) only from
//   the reader, once it is done with the bytes.
// - Nobody holds mu while decoding or copying a block: a worker drops it
//   before decode, the reader before it reads a buffer.
// - mu and the parking's lock are never held together: a worker leaves mu
//   before it parks, and pipeline_start and pipeline_stop take the parking's
//   lock with mu released. After it parks a worker touches its pipeline no
//   more, so pipeline_stop may free it once every worker has parked.
struct pipeline {
  // Set before the workers start; read-only afterwards.
  const block_codec *codec = nullptr;
  const void *codec_state = nullptr;
  const uint64_t *sizes = nullptr;  // uncompressed size of each block
  size_t blocks = 0;
  size_t slot_size = 0;
  unsigned workers = 0;         // threads actually running (written by the caller's thread only)
  unsigned requested = 0;       // workers asked for: their states exist
  unsigned pool = 0;            // block buffers
  uint64_t *offsets = nullptr;  // where each block starts in the output, blocks + 1 of them
  uint8_t **slots = nullptr;
  pthread_t *threads = nullptr;
  pipeline_worker *worker_state = nullptr;  // one per requested worker
  archive_parking *parking = nullptr;       // where the workers wait at the end, or null
  unsigned parked = 0;                      // workers parked so far; guarded by the parking's lock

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

  // The reader's own position; touched by the reader only.
  size_t cur = 0;
  uint64_t cur_pos = 0;
  bool cur_ready = false;
  bool *taken = nullptr;  // per block: handed out ahead of cur
  size_t lent = 0;        // a block taken ahead whose buffer goes at the next call, or blocks
  int failure = 0;        // the first failure the reader met, 0 for none
};

inline constexpr int RESULT_PENDING = -1;

// Starts up to `workers` threads over `blocks` blocks whose uncompressed
// sizes are sizes[i], none above slot_size. A thread that cannot be created
// (a process or cgroup task limit) is done without: p->workers says how many
// run, at least one, else false. p must stay at its address until
// pipeline_stop. False when memory or threads cannot be had; nothing is then
// left running. With a parking, the workers wait there when the pipeline
// stops (see archive_parking) instead of ending.
[[nodiscard]] bool pipeline_start(pipeline *p, const block_codec *codec, const void *codec_state,
                                  const uint64_t *sizes, size_t blocks, size_t slot_size,
                                  unsigned workers, archive_parking *parking = nullptr);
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

namespace archive_internal {

// The parking's side of the pipeline (parking.cpp).
// Makes room for the handles of `workers` more threads, before they start;
// false when memory runs out (the pipeline then does not park).
[[nodiscard]] bool parking_reserve(archive_parking *parking, unsigned workers);
// In a worker at its end: counts it in at *parked and waits for the release.
void parking_wait(archive_parking *parking, unsigned *parked);
// In pipeline_stop: waits until every worker of p has parked and keeps their
// handles for archive_parking_release.
void parking_hand_over(archive_parking *parking, const pipeline *p);

}  // namespace archive_internal

namespace archive_internal {

// One way of reading an archive, chosen once by archive_open and kept for
// the source's life: raw tar in place, one .xz or zstd decoder, or the block
// pipeline over .xz blocks or zstd frames. Each entry may rely on the source
// having been opened in its mode.
struct source_mode {
  archive_codec codec;
  // The tar reader's entries. tell and borrow_within are set only where
  // bytes may come out of order (the pipeline's modes); the tar reader
  // takes everything else in order through borrow.
  tar_source_ops tar;
  archive_status (*finish)(archive_source *s);
  int (*failure_code)(const archive_source *s);
  const char *(*failure_name)(int code);
  uint64_t (*input_position)(const archive_source *s);
};

extern const source_mode XZ_SEQUENTIAL;
extern const source_mode ZSTD_SEQUENTIAL;
extern const source_mode XZ_PARALLEL;
extern const source_mode ZSTD_PARALLEL;

// The sequential decoder lends its output through a buffer this size: small
// enough that the path stays near the dictionary's size.
inline constexpr size_t SEQ_PIECE = 256 * 1024;

// Drops the input below consumed from the resident set, in steps, when the
// section is a file mapping (archive_options::mapped_file).
void release_consumed(archive_source *s, size_t consumed);

// Prepare a source for a mode (sequential.cpp, parallel.cpp), setting
// s->mode when they succeed; what a failed one leaves allocated,
// archive_close frees.
// One .xz decoder: false when memory runs out.
[[nodiscard]] bool open_xz_sequential(archive_source *s, uint32_t dict_limit);
// One zstd decoder. With failure set (a seek table that disagrees with its
// frames) nothing is decoded: every read fails with it. False when memory
// runs out.
[[nodiscard]] bool open_zstd_sequential(archive_source *s, int failure);
// The pipeline over the stream's blocks; false when the stream cannot be
// decoded in parallel or no worker can be started.
[[nodiscard]] bool open_xz_parallel(archive_source *s, const archive_options &opt,
                                    unsigned threads);
// The pipeline over the frames of plan but the first, which the reader
// streams itself: true when it took the plan; false, with the plan left to
// the caller, when the plan does not allow it or the pipeline or the first
// frame's decoder cannot be had.
[[nodiscard]] bool open_zstd_parallel(archive_source *s, zstd_plan *plan,
                                      const archive_options &opt, unsigned threads);
// Up to len bytes of the zstd decoder's output into out (the sequential
// path, and the parallel path's first frame): the count, 0 at the end, -1
// with errno EIO when the decoder failed (s->failure holds its code).
ssize_t zstd_sequential_read(archive_source *s, void *out, size_t len);

}  // namespace archive_internal

// A source is allocated zeroed; each mode uses its own fields.
struct archive_source {
  const archive_internal::source_mode *mode;
  const uint8_t *data;
  size_t size;
  bool release_input;
  size_t released;  // input below this offset has been dropped

  size_t pos;  // raw: the read position

  // One decoder: .xz (dec, buf) or zstd (zseq); the parallel zstd path's
  // first frame too.
  xz_dec *dec;
  xz_buf buf;
  archive_internal::zstd_seq *zseq;
  bool stream_ended;
  uint8_t *piece;    // SEQ_PIECE bytes, lent by borrow
  uint64_t seq_out;  // bytes this decoder has handed out
  int failure;       // the decoder's failure code, 0 for none

  // The pipeline's modes.
  archive_internal::xz_plan *plan;
  archive_internal::zstd_plan *zplan;
  archive_internal::pipeline *pipe;
};

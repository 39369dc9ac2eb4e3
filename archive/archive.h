// The archive source: turns the bytes of a bundle's archive section into the
// tar extractor's byte source. Raw tar is read in place; an .xz stream is
// decoded either sequentially (one decoder, the reference path) or, when the
// stream has two or more blocks whose headers declare their sizes, by worker
// threads that decode blocks independently while the reader consumes their
// output in stream order.
// A zstd archive is a run of frames; when it ends with a seek table listing
// two or more frames with their sizes, worker threads decode frames
// independently the same way, else one stream decoder reads them in turn.
// The table is checked against the frames on every path before anything is
// decoded, and every frame's content checksum is verified.
//
// Ordering: the reader sees exactly the bytes the sequential decoder would
// produce, in the same order, except through the tar source's borrow_within
// (a regular member's data): there, on the parallel path, a finished block
// lying wholly inside the member's data may come before the one the reader
// waits for, so that its buffer is free again at once. A decoded block is
// handed out only once it is whole and its check has matched; one after a
// failed block may then already have come, never the failed one.
// Memory: the sequential path holds the decoder's dictionary; the parallel
// path holds at most workers + 2 decoded blocks (the workers' blocks and two
// finished ones waiting for the reader), up to 6 MiB of spare block buffers
// (three 2 MiB blocks, none for blocks above 6 MiB) and about 30 KB of state
// per worker.
// For zstd the state is a libzstd decoder per worker (about 96 KB), and the
// reader streams the first frame itself, with a window of that frame's size,
// so that its bytes come before any frame is whole.
//
// Every function here reports through its result; nothing prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tar/tar.h"

enum archive_codec : int {
  ARCHIVE_RAW = 0,   // plain tar
  ARCHIVE_XZ = 1,    // one .xz stream
  ARCHIVE_ZSTD = 2,  // zstd frames, with a seek table when they can be decoded apart
};

enum [[nodiscard]] archive_status : int{
    ARCHIVE_OK = 0,
    ARCHIVE_NOT_ARCHIVE,    // neither the .xz nor the zstd magic nor a tar header at the start
    ARCHIVE_DECODE_FAILED,  // the decoder failed: archive_failure_name says how
    ARCHIVE_NO_MEMORY,
};

// A short phrase for status, for messages ("not a tar, xz or zstd archive").
const char *archive_status_name(archive_status status);
// What codec reads: "tar" (raw), "xz" or "zstd".
const char *archive_codec_name(archive_codec codec);

struct archive_parking;

struct archive_options {
  // Worker threads: 0 for archive_default_threads(), 1 for the sequential
  // path. More workers than blocks are never started, and fewer run when
  // threads cannot be created (a process or cgroup task limit): with none,
  // the sequential path.
  unsigned threads = 0;
  uint32_t dict_limit = 0;  // the largest LZMA2 dictionary accepted
  // The section is part of a read-only file mapping: on the sequential and
  // raw paths, input pages already consumed may be dropped from the resident
  // set (they would be read again from the file if touched). Never set it
  // for memory of any other kind.
  bool mapped_file = false;
  // When set, the workers of the source do not end when it closes: they
  // wait at this parking, holding no lock of this library, until
  // archive_parking_release.
  archive_parking *parking = nullptr;
};

// How a source reads its archive, for messages, tools and tests.
struct archive_layout {
  archive_codec codec = ARCHIVE_RAW;
  bool parallel = false;
  unsigned workers = 0;      // threads decoding blocks; 0 on the other paths
  uint64_t blocks = 0;       // blocks (.xz) or frames (zstd) on the parallel path, else 0
  uint64_t block_bytes = 0;  // the largest block's uncompressed size, when known
};

struct archive_source;

// Tells the codec of the archive in section[0, size) (.xz or zstd by their
// magic, else raw tar when a tar member starts it) without preparing to read
// it: ARCHIVE_OK with *out set, or ARCHIVE_NOT_ARCHIVE.
archive_status archive_recognise(const uint8_t *section, size_t size, archive_codec *out);

// Recognises the archive in section[0, size) and prepares to read it. The
// section must stay mapped until archive_close. On ARCHIVE_OK *out holds a
// new source; otherwise nothing is allocated and *out is unchanged.
archive_status archive_open(const uint8_t *section, size_t size, const archive_options &opt,
                            archive_source **out);

// The tar byte source over s (the entries of the way s reads its archive):
// pass s as the context. Its close entry is null: the owner calls
// archive_close. A read or borrow that fails because the decoder failed
// returns -1 with errno EIO, and archive_failure_name names the decoder's
// result.
const tar_source_ops *archive_tar_ops(const archive_source *s);

// Decodes and verifies what the reader has not consumed, up to the end of
// the stream: every remaining block and its check, the index and the footer.
// Call it once the reader is done, also after a failed extraction, so that
// damage is reported as the cause. ARCHIVE_OK or ARCHIVE_DECODE_FAILED.
archive_status archive_finish(archive_source *s);

// The decoder's failure, after ARCHIVE_DECODE_FAILED or a failed read: its
// name ("XZ_DATA_ERROR"; for zstd libzstd's description, "Restored data
// doesn't match checksum") and its number; "" and 0 when nothing failed.
const char *archive_failure_name(const archive_source *s);
int archive_failure_code(const archive_source *s);

archive_layout archive_get_layout(const archive_source *s);

// How far into the section reading has come: the input the decoder consumed
// (one decoder), the end of the block the reader stands in or failed in
// (parallel), or the read position (raw). After a successful archive_finish
// it is the end of the stream, so anything beyond it is not part of it.
uint64_t archive_input_position(const archive_source *s);

// Stops the workers and releases the source; null does nothing.
void archive_close(archive_source *s);

// A place where the workers of closed sources wait instead of ending
// (archive_options::parking). A process that forks right after closing a
// source then forks with no thread in the middle of ending, which an
// emulator's fork (qemu-user) may not survive.
// A new, empty parking; null when memory runs out (sources then end their
// workers as they close).
archive_parking *archive_parking_new();
// Ends and joins the workers parked at parking, waits until the kernel has
// let go of them (so that they no longer count against a process or cgroup
// task limit), and frees parking. Returns how many were ended; null does
// nothing and returns 0. Every source opened with the parking must be
// closed first. errno is kept.
size_t archive_parking_release(archive_parking *parking);
// Lets the workers parked at parking, and any that park there later, end
// now without waiting for them; archive_parking_release still joins them
// and frees parking. For a process that does not fork again: its threads
// then end while it goes on. Null does nothing.
void archive_parking_wake(archive_parking *parking);

// Worker threads by default: the CPUs this process may run on (its affinity
// mask, and a cgroup CPU quota where one is set), at most ARCHIVE_MAX_THREADS.
inline constexpr unsigned ARCHIVE_MAX_THREADS = 64;
unsigned archive_default_threads();
// Parses a thread count given by a user ("0" meaning the default): false
// when text is not a decimal number from 0 to ARCHIVE_MAX_THREADS.
[[nodiscard]] bool archive_parse_threads(const char *text, unsigned *out);

// ---- An archive's structure, for tools: its blocks or frames, read without decoding ----

// One block of an .xz stream or one frame of a zstd archive.
struct archive_unit {
  uint64_t offset = 0;      // where it starts in the section
  uint64_t compressed = 0;  // its bytes (.xz: header, data and check, as the index counts them)
  uint64_t span = 0;        // the bytes up to the next unit (.xz: with the padding)
  uint64_t uncompressed = 0;
  bool uncompressed_known = true;  // a zstd frame header may leave it out
};

enum archive_seek_table : int {
  ARCHIVE_SEEK_TABLE_NONE = 0,  // not zstd, or no seek table ends the archive
  ARCHIVE_SEEK_TABLE_OK,        // the table agrees with the frames
  ARCHIVE_SEEK_TABLE_DAMAGED,   // a seek-table frame ends the archive but cannot be used
};

struct archive_structure {
  archive_codec codec = ARCHIVE_RAW;
  // The integrity check each unit carries: "CRC32" or "none" (.xz), "XXH64"
  // or "none" (zstd, "some frames" when only some carry one); "" for raw.
  const char *check = "";
  archive_unit *units = nullptr;  // owned; archive_structure_free releases them
  size_t unit_count = 0;
  uint64_t uncompressed = 0;  // the sum of the units, when all are known (raw: the size)
  bool uncompressed_known = true;
  archive_seek_table seek_table = ARCHIVE_SEEK_TABLE_NONE;
  uint64_t seek_table_offset = 0;  // where its frame starts, when there is one
  // Why it is damaged (ARCHIVE_SEEK_TABLE_DAMAGED) or why the structure could
  // not be read (ARCHIVE_DECODE_FAILED); "" otherwise. A static string.
  const char *failure = "";
  uint64_t failure_offset = 0;  // where the damaged frame starts (zstd)
};

// Reads the layout of the archive in section[0, size): the .xz stream's
// index, or every zstd frame's header and the seek table. Nothing is
// decoded. ARCHIVE_OK with *out filled; ARCHIVE_DECODE_FAILED when the
// structure itself is damaged (out->failure names how; the units before the
// damage are kept); ARCHIVE_NOT_ARCHIVE or ARCHIVE_NO_MEMORY with *out empty.
// A damaged seek table is not a failure of the structure: the frames are
// still read (as the launcher reads them), and out->seek_table says so.
// Call archive_structure_free afterwards on every result.
archive_status archive_read_structure(const uint8_t *section, size_t size, archive_structure *out);
void archive_structure_free(archive_structure *s);

// For a zstd archive that failed to decode: decodes its frames one by one,
// each on its own, and stores in *out_index the first that fails (damaged
// data, a wrong checksum, a size other than its header's). False when every
// frame decodes, for other codecs, and when memory runs out.
[[nodiscard]] bool archive_first_damaged_frame(const uint8_t *section, const archive_structure *s,
                                               size_t *out_index);

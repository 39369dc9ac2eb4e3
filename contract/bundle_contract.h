// What the producer writes and the launcher reads: the names, limits,
// layouts and magic numbers of a bundle, each defined once here so the two
// cannot disagree. Both sides include this header; where a side needs a
// literal or a struct layout of its own, it checks it against this file at
// compile time.
//
// The contract is versioned. A launcher carries CONTRACT_VERSION in its
// mark, and `corvane bundle --launcher` refuses a launcher of another
// version. To change the contract (add, remove or change anything below):
//   1. make the change, and add any new definition to fingerprint() at the
//      end of this file;
//   2. add one to CONTRACT_VERSION and a line to the history beside it;
//   3. build: the static_assert on CONTRACT_FINGERPRINT fails and its note
//      shows the new value ("the comparison reduces to (NEW == OLD)"); set
//      CONTRACT_FINGERPRINT to NEW.
// The fingerprint is there so that step 2 cannot be forgotten.
#pragma once

#include <cstddef>
#include <cstdint>

// The version as a literal, for the launcher's mark text.
#define CORVANE_CONTRACT_VERSION 6
// The launcher's mark section, as a literal for gnu::section.
#define CORVANE_LAUNCHER_SECTION ".corvane.launcher"

#define CORVANE_CONTRACT_STR2(x) #x
#define CORVANE_CONTRACT_STR(x) CORVANE_CONTRACT_STR2(x)

#include "contract/view_record.h"

namespace contract {

// History:
//   1  raw tar or one .xz stream.
//   2  also zstd frames ending in a seek table (zstd archives first came
//      without a new version, so a launcher of 1 passed for them).
//   3  also the cache record (CACHE_SECTION) of bundles made to run from
//      the per-user cache, and the stamp of a cache entry.
//   4  the record .corvane.view: stored trees a bundled program sees at
//      their own paths, stored executables the launcher patches like the
//      program, locales carried in .corvane.locale.
//   5  also the args section (ARGS_SECTION): words the launcher passes to
//      the program before the caller's.
//   6  the view record's keywords and its longest path named here, with its
//      one reader (contract/view_record.c); a record of 4 reads the same. A
//      cache entry is read-only: its stamp tells the view so.
inline constexpr unsigned CONTRACT_VERSION = CORVANE_CONTRACT_VERSION;

// ---- ELF sections ----

// The section of the launcher's file that holds the archive.
inline constexpr char ARCHIVE_SECTION[] = ".corvane.archive";
// Every launcher carries LAUNCHER_MARK in this section: the producer knows a
// launcher, and its contract version, by it without running the file.
inline constexpr char LAUNCHER_SECTION[] = CORVANE_LAUNCHER_SECTION;
// The mark: LAUNCHER_MARK_PREFIX, then "contract N" at the end. Launchers
// of version 1 wrote "corvane launcher: xz or tar archive, contract 1".
inline constexpr char LAUNCHER_MARK_PREFIX[] = "corvane launcher";
inline constexpr char LAUNCHER_MARK_VERSION[] = "contract ";
inline constexpr char LAUNCHER_MARK[] =
    "corvane launcher: contract " CORVANE_CONTRACT_STR(CORVANE_CONTRACT_VERSION);

// ---- Archive members ----

// Members the launcher relies on: links to the program and its loader.
inline constexpr char PROG_LINK[] = ".corvane.prog";
inline constexpr char INTERP_LINK[] = ".corvane.interp";
// The record of the stored trees, executables and locales (its lines in
// contract/view_record.h), the directory of the carried locales, and the
// library bundled executables need to see the trees.
inline constexpr char VIEW_RECORD[] = CORVANE_VIEW_RECORD;
inline constexpr char VIEW_MAGIC[] = CORVANE_VIEW_MAGIC;
inline constexpr char LOCALE_DIR[] = CORVANE_LOCALE_DIR;
inline constexpr char VIEW_LIB[] = CORVANE_VIEW_LIB;
inline constexpr char VIEW_TREE[] = CORVANE_VIEW_TREE;
inline constexpr char VIEW_GCONV[] = CORVANE_VIEW_GCONV;
inline constexpr char VIEW_LOCALES[] = CORVANE_VIEW_LOCALES;
inline constexpr char VIEW_EXEC[] = CORVANE_VIEW_EXEC;
inline constexpr size_t VIEW_PATH_MAX = CORVANE_VIEW_PATH_MAX;
// Length of the PT_INTERP and DT_RPATH placeholders (without the NUL) that
// the launcher rewrites in the program.
inline constexpr size_t PLACEHOLDER_LEN = 256;

// ---- Tar ----

inline constexpr size_t TAR_BLOCK = 512;
// The reader takes the 155 bytes at offset 345 of a header as a path prefix
// ("prefix/name", ustar's rule); GNU headers keep times there, so the
// producer leaves those bytes 0.
inline constexpr size_t TAR_PREFIX_OFFSET = 345;
inline constexpr size_t TAR_PREFIX_SIZE = 155;
// Names and link targets longer than this go into GNU long-name ('L') and
// long-link ('K') records.
inline constexpr size_t TAR_NAME_MAX = 99;
// The largest member: the reader's size field is a signed 32-bit number.
inline constexpr uint64_t MAX_MEMBER_SIZE = (uint64_t{1} << 31) - 1;

// ---- .xz ----

// The .xz stream header magic, by which an archive is known as .xz.
inline constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// The launcher's LZMA2 dictionary limit; the producer never writes more.
inline constexpr uint32_t DICT_LIMIT = 0x800000;

// ---- zstd ----

// The zstd frame magic (0xFD2FB528 little-endian), by which an archive is
// known as a run of zstd frames.
inline constexpr uint8_t ZSTD_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The launcher's largest zstd window, as a power of two (8 MiB, the same
// bound as the LZMA2 dictionary); the producer never writes more.
inline constexpr unsigned ZSTD_WINDOW_LOG_MAX = 23;
// The seek table that ends a zstd archive, all numbers little-endian:
//   skippable frame header: ZSTD_SKIPPABLE_MAGIC, body size      (8 bytes)
//   one entry per frame: compressed size, decompressed size,
//     and with ZSTD_SEEK_CHECKSUM_FLAG the frame's stored checksum (8 or 12)
//   footer: frame count (4), descriptor (1), ZSTD_SEEKABLE_MAGIC (4)
// The descriptor's ZSTD_SEEK_RESERVED_BITS must be 0.
inline constexpr uint32_t ZSTD_SKIPPABLE_MAGIC = 0x184D2A5E;
inline constexpr uint32_t ZSTD_SEEKABLE_MAGIC = 0x8F92EAB1;
inline constexpr size_t ZSTD_SEEK_HEADER = 8;
inline constexpr size_t ZSTD_SEEK_ENTRY = 8;
inline constexpr size_t ZSTD_SEEK_ENTRY_CHECKSUM = 12;
inline constexpr size_t ZSTD_SEEK_FOOTER = 9;
inline constexpr uint8_t ZSTD_SEEK_CHECKSUM_FLAG = 0x80;
inline constexpr uint8_t ZSTD_SEEK_RESERVED_BITS = 0x7C;

// ---- The per-user cache ----

// A bundle made to run from the cache carries one more section, a text
// record of three lines:
//   CACHE_RECORD_HEAD
//   "sha256 " + the 64 lower-case hex digits of the archive section's SHA-256
//   "program " + the program's member path (the file .corvane.prog names)
// The digest is the cache key: the entry is ROOT/NAME-KEY, NAME the member
// path's last component and KEY the digest's first CACHE_KEY_HEX digits.
// The program's name is kept short enough for NAME-KEY to be a file name,
// holds no ':' or '$' (the entry's path goes into the loader's search path)
// and does not start with '.' (the cache's own scratch names do).
inline constexpr char CACHE_SECTION[] = ".corvane.cache";
inline constexpr char CACHE_RECORD_HEAD[] = "corvane cache 1\n";
inline constexpr size_t CACHE_KEY_HEX = 16;
inline constexpr size_t CACHE_NAME_MAX = 200;
inline constexpr size_t CACHE_PROGRAM_MAX = 1024;
// Written last into an entry before it is published ("corvane cache entry,
// contract N" and the digest), it tells a complete entry of this archive.
inline constexpr char CACHE_STAMP[] = CORVANE_CACHE_STAMP;

// ---- Stored leading arguments ----

// A bundle made with `corvane bundle --args 'ARGS'` carries this section:
// the words of ARGS, each ended by a NUL, which the launcher passes to the
// program after argument 0 and before its own arguments. Each occurrence of
// ARGS_BUNDLE_TOKEN in a word becomes the directory the program runs from
// (what CORVANE_BUNDLE_DIR says). No section, no stored arguments; an empty
// section is refused, as is one that does not end in a NUL or passes the
// limits.
inline constexpr char ARGS_SECTION[] = ".corvane.args";
inline constexpr char ARGS_BUNDLE_TOKEN[] = "{bundle}";
inline constexpr size_t ARGS_MAX_BYTES = 65536;
inline constexpr size_t ARGS_MAX_COUNT = 1024;

// ---- The fingerprint: every definition above enters it ----

namespace detail {
inline constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;
inline constexpr uint64_t FNV_PRIME = 1099511628211ull;
constexpr uint64_t mix(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; i++) h = (h ^ ((v >> (8 * i)) & 0xFF)) * FNV_PRIME;
  return h;
}
template <size_t N>
constexpr uint64_t mix(uint64_t h, const char (&s)[N]) {
  for (size_t i = 0; i < N; i++) h = (h ^ static_cast<uint8_t>(s[i])) * FNV_PRIME;
  return h;
}
template <size_t N>
constexpr uint64_t mix(uint64_t h, const uint8_t (&s)[N]) {
  for (size_t i = 0; i < N; i++) h = (h ^ s[i]) * FNV_PRIME;
  return mix(h, N);
}
}  // namespace detail

constexpr uint64_t fingerprint() {
  using detail::mix;
  uint64_t h = detail::FNV_OFFSET;
  h = mix(h, CONTRACT_VERSION);
  h = mix(h, ARCHIVE_SECTION);
  h = mix(h, LAUNCHER_SECTION);
  h = mix(h, LAUNCHER_MARK_PREFIX);
  h = mix(h, LAUNCHER_MARK_VERSION);
  h = mix(h, LAUNCHER_MARK);
  h = mix(h, PROG_LINK);
  h = mix(h, INTERP_LINK);
  h = mix(h, VIEW_RECORD);
  h = mix(h, VIEW_MAGIC);
  h = mix(h, LOCALE_DIR);
  h = mix(h, VIEW_LIB);
  h = mix(h, VIEW_TREE);
  h = mix(h, VIEW_GCONV);
  h = mix(h, VIEW_LOCALES);
  h = mix(h, VIEW_EXEC);
  h = mix(h, VIEW_PATH_MAX);
  h = mix(h, PLACEHOLDER_LEN);
  h = mix(h, TAR_BLOCK);
  h = mix(h, TAR_PREFIX_OFFSET);
  h = mix(h, TAR_PREFIX_SIZE);
  h = mix(h, TAR_NAME_MAX);
  h = mix(h, MAX_MEMBER_SIZE);
  h = mix(h, XZ_MAGIC);
  h = mix(h, DICT_LIMIT);
  h = mix(h, ZSTD_MAGIC);
  h = mix(h, ZSTD_WINDOW_LOG_MAX);
  h = mix(h, ZSTD_SKIPPABLE_MAGIC);
  h = mix(h, ZSTD_SEEKABLE_MAGIC);
  h = mix(h, ZSTD_SEEK_HEADER);
  h = mix(h, ZSTD_SEEK_ENTRY);
  h = mix(h, ZSTD_SEEK_ENTRY_CHECKSUM);
  h = mix(h, ZSTD_SEEK_FOOTER);
  h = mix(h, ZSTD_SEEK_CHECKSUM_FLAG);
  h = mix(h, ZSTD_SEEK_RESERVED_BITS);
  h = mix(h, CACHE_SECTION);
  h = mix(h, CACHE_RECORD_HEAD);
  h = mix(h, CACHE_KEY_HEX);
  h = mix(h, CACHE_NAME_MAX);
  h = mix(h, CACHE_PROGRAM_MAX);
  h = mix(h, CACHE_STAMP);
  h = mix(h, ARGS_SECTION);
  h = mix(h, ARGS_BUNDLE_TOKEN);
  h = mix(h, ARGS_MAX_BYTES);
  h = mix(h, ARGS_MAX_COUNT);
  return h;
}

// The fingerprint of version CONTRACT_VERSION (see the steps at the top).
inline constexpr uint64_t CONTRACT_FINGERPRINT = 12818617015030045493ull;
static_assert(fingerprint() == CONTRACT_FINGERPRINT,
              "the contract changed: add one to CONTRACT_VERSION, then set CONTRACT_FINGERPRINT "
              "to the new value this assertion's note shows");

}  // namespace contract

// What the producer writes and the launcher reads: the names, limits and
// magic numbers of a bundle, in one place so the two cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace contract {

// The ELF section of the launcher's file that holds the archive.
inline constexpr char ARCHIVE_SECTION[] = ".corvane.archive";
// Archive members the launcher relies on: links to the program and its loader.
inline constexpr char PROG_LINK[] = ".corvane.prog";
inline constexpr char INTERP_LINK[] = ".corvane.interp";
// The launcher's LZMA2 dictionary limit; the producer never writes more.
inline constexpr uint32_t DICT_LIMIT = 0x800000;
// Length of the PT_INTERP and DT_RPATH placeholders (without the NUL).
inline constexpr size_t PLACEHOLDER_LEN = 256;
// The .xz stream header magic, by which an archive is known as .xz.
inline constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// The zstd frame magic (0xFD2FB528 little-endian), by which an archive is
// known as a run of zstd frames.
inline constexpr uint8_t ZSTD_MAGIC[4] = {0x28, 0xB5, 0x2F, 0xFD};
// The launcher's largest zstd window, as a power of two (8 MiB, the same
// bound as the LZMA2 dictionary); the producer never writes more.
inline constexpr unsigned ZSTD_WINDOW_LOG_MAX = 23;
// The seek table that ends a zstd archive: a skippable frame whose last
// four bytes are the seekable magic (both little-endian).
inline constexpr uint32_t ZSTD_SKIPPABLE_MAGIC = 0x184D2A5E;
inline constexpr uint32_t ZSTD_SEEKABLE_MAGIC = 0x8F92EAB1;
// Seek table footer: frame count (4), descriptor (1), seekable magic (4).
inline constexpr size_t ZSTD_SEEK_FOOTER = 9;
inline constexpr uint8_t ZSTD_SEEK_CHECKSUM_FLAG = 0x80;

// Every launcher carries this text in its own section: the producer knows a
// launcher by it without running the file. The text changes with the
// archive contract, so an old launcher is refused.
inline constexpr char LAUNCHER_SECTION[] = ".corvane.launcher";
inline constexpr char LAUNCHER_MARK[] = "corvane launcher: xz or tar archive, contract 1";

}  // namespace contract

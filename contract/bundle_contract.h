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

// Every launcher carries this text in its own section: the producer knows a
// launcher by it without running the file. The text changes with the
// archive contract, so an old launcher is refused.
inline constexpr char LAUNCHER_SECTION[] = ".corvane.launcher";
inline constexpr char LAUNCHER_MARK[] = "corvane launcher: xz or tar archive, contract 1";

}  // namespace contract

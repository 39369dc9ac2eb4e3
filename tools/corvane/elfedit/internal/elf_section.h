// The section writer in one call, for the layer's tests and fuzzers, which
// make small bundles in memory.
#pragma once

#ifndef CORVANE_INSIDE_ELFEDIT
#error "private to tools/corvane/elfedit: include tools/corvane/elfedit/elfedit.h"
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {

// Writes into out the file elf with a PROGBITS section name holding data
// (no address, no flags, alignment 1). False with err as
// section_appender::open refuses elf.
[[nodiscard]] bool elf_attach_section(byte_view elf, const std::string &name, byte_view data,
                                      std::vector<uint8_t> *out, std::string *err);

}  // namespace corvane

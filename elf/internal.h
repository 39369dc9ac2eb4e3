// What the ELF library's files share.
#pragma once

#include "elf/elf.h"

// Fills report (when not null) with status and the formatted text, built
// where the check failed; returns status.
[[gnu::format(printf, 3, 4)]] elf_status elf_refuse(elf_report *report, elf_status status,
                                                    const char *format, ...);

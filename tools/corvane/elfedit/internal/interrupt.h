// The interrupt handlers' slot for the helper the patcher runs.
#pragma once

#ifndef CORVANE_INSIDE_ELFEDIT
#error "private to tools/corvane/elfedit: include tools/corvane/elfedit/elfedit.h"
#endif

#include <sys/types.h>

namespace corvane {

// A child to kill and reap before anything is removed, so that it writes
// nothing after; 0 clears. Set inside an interrupt_block, right after the
// fork.
void interrupt_set_child(pid_t pid);

}  // namespace corvane

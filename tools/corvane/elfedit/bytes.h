// The bounds-checked byte view lives with the ELF reader that is built on it.
#pragma once

#include "elf/bytes.h"

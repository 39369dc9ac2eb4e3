// What the patcher's own steps share: the placeholders' length and running
// patchelf.
#pragma once

#ifndef CORVANE_INSIDE_ELFEDIT
#error "private to tools/corvane/elfedit: include tools/corvane/elfedit/elfedit.h"
#endif

#include <cstddef>
#include <string>
#include <vector>

#include "contract/bundle_contract.h"

namespace corvane {

constexpr size_t PLACEHOLDER_LEN = contract::PLACEHOLDER_LEN;

// Runs a command (no shell); false with err naming it and how it ended.
[[nodiscard]] bool run_command(const std::vector<std::string> &argv, std::string *err);

}  // namespace corvane

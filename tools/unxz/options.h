// corvane-unxz's options as data: the parser in unxz.cpp, its usage text,
// its man page and shell completions are all read off this table.
#pragma once

#include <cstdio>
#include <span>

namespace unxz {

enum class option_id { mode, dict_limit, in_chunk, out_chunk, threads, help, version };

struct option {
  option_id id;
  const char *name;     // "--mode"
  const char *alias;    // "-h", or nullptr
  const char *arg;      // "one-shot|fixed|on-demand"; nullptr for a flag
  const char *choices;  // a choice's words, blank-separated, or nullptr
  const char *help;     // lines, '\n' between them
};

std::span<const option> options();

// What corvane-unxz is and does, for the usage and the man page: the
// synopsis's operand and the lines after the options.
inline constexpr char OPERAND[] = "[FILE]";
extern const char *const DESCRIPTION;

// The usage: the synopsis, what it does, each option.
void print_usage(FILE *out);

}  // namespace unxz

// corvane's command line as data: each command with its operands and
// options (name, argument, help text). The parser in cli.cpp, `--help`, the
// man page and the shell completions are all read off these tables, so
// none of them can list an option the others lack.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace corvane::cli {

// What an option's value or an operand is, for the completions: a path
// completes file names, a choice its words.
enum class arg_kind { none, file, directory, path, text, number, choice };

// What an option sets; cli.cpp switches on it.
enum class option_id {
  output,
  sysroot,
  lib_dir,
  add,
  data,
  exclude,
  trace,
  trace_timeout,
  trace_modules_only,
  locale,
  codec,
  level,
  threads,
  raw,
  cache,
  launcher,
  verbose,
  args,
  json,
};

struct option {
  option_id id;
  const char *name;   // "-o", "--sysroot"
  const char *alias;  // "--output", or nullptr
  const char *arg;    // "OUTPUT"; nullptr for a flag
  arg_kind kind;
  bool repeatable;
  // "-o needs a file": the error when the value is missing or (for numbers
  // and choices) not one of those allowed.
  const char *needs;
  unsigned long lo, hi;  // a number's range
  const char *choices;   // a choice's words, blank-separated
  const char *help;      // lines of the help, '\n' between them
};

struct command {
  const char *name;
  const char *operands;  // "PROGRAM", "BUNDLE DIR"
  arg_kind operand_kind;
  bool operands_last;   // the synopsis lists the options first
  const char *summary;  // what it does: the lines after its name in the help
  std::span<const option> options;
  const char *epilogue;  // lines after the options, or nullptr
};

std::span<const command> commands();
const command *find_command(std::string_view name);

// The option of cmd called name (its name or alias), or nullptr.
const option *find_option(const command &cmd, std::string_view name);

// The usage line or lines of cmd: "corvane NAME OPERANDS [OPTION ARG]...",
// wrapped, each line after the first indented under the first operand.
std::string synopsis(const command &cmd);

// `corvane --help`: every command's synopsis, then each one's help.
void print_usage(FILE *out);
// `corvane CMD --help`: that command's synopsis and help only.
void print_command_help(const command &cmd, FILE *out);

// The one number parser: decimal digits only (no sign, no blanks), at most
// hi, at least lo. False, *out unchanged, for anything else.
[[nodiscard]] bool parse_number(std::string_view text, unsigned long lo, unsigned long hi,
                                unsigned long *out);

}  // namespace corvane::cli

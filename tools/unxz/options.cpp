/*
 * Holds corvane-unxz's option table and prints the usage from it. options() returns a view of the
 * static table, valid for the whole run. print_usage walks the table twice, for the synopsis and
 * for the option lines, so the order of entries is the order shown.
 */
#include "tools/unxz/options.h"

#include <cstring>
#include <string>

namespace unxz {

namespace {

const option OPTIONS[] = {
    {option_id::mode, "--mode", nullptr, "one-shot|fixed|on-demand", "one-shot fixed on-demand",
     "the decoder's mode: the whole input in one call, a dictionary\n"
     "allocated at once, or (the default, the launcher's) as it grows"},
    {option_id::dict_limit, "--dict-limit", nullptr, "BYTES", nullptr,
     "refuse a dictionary larger than BYTES (default 8 MiB)"},
    {option_id::in_chunk, "--in-chunk", nullptr, "N", nullptr,
     "give the decoder at most N bytes of input per call (multi-call modes)"},
    {option_id::out_chunk, "--out-chunk", nullptr, "N", nullptr,
     "give the decoder at most N bytes of output room per call (default 1 MiB)"},
    {option_id::threads, "--threads", nullptr, "N", nullptr,
     "decode the blocks of a multi-block stream on N threads (0: one per\n"
     "CPU; 1, the default: one decoder, as the other options use)"},
    {option_id::help, "--help", "-h", nullptr, nullptr, "print this usage and exit"},
    {option_id::version, "--version", nullptr, nullptr, nullptr, "print the version and exit"},
};

// Where help text starts, on first and continuation lines alike.
constexpr int OPTION_COLUMN = 30;

}  // namespace

const char *const DESCRIPTION =
    "Decodes FILE (standard input when absent or \"-\") to standard output.";

std::span<const option> options() {
  return OPTIONS;
}

void print_usage(FILE *out) {
  fprintf(out, "usage: corvane-unxz");
  for (const option &o : OPTIONS) {
    if (o.id == option_id::help || o.id == option_id::version) continue;
    // --in-chunk opens the synopsis's second line, wherever it stands in the table.
    fprintf(out, o.id == option_id::in_chunk ? "\n       [%s%s%s]" : " [%s%s%s]", o.name,
            o.arg ? " " : "", o.arg ? o.arg : "");
  }
  fprintf(out, " %s\n%s\n", OPERAND, DESCRIPTION);
  for (const option &o : OPTIONS) {
    std::string left = "  ";
    left += o.name;
    if (o.alias != nullptr) (left += ", ") += o.alias;
    if (o.arg != nullptr) (left += " ") += o.arg;
    // "  --help, -h" is 12 wide and gets 18 blanks; --mode's part is 33 wide, so two blanks keep
    // it apart from its help.
    const int pad = OPTION_COLUMN - static_cast<int>(left.size());
    fprintf(out, "%s%*s", left.c_str(), pad < 2 ? 2 : pad, "");
    for (const char *p = o.help;;) {
      const char *nl = strchr(p, '\n');
      // A line inside help has no NUL of its own, so its length goes to %.*s.
      const int n = nl != nullptr ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
      fprintf(out, "%.*s\n", n, p);
      if (nl == nullptr) break;
      p = nl + 1;
      fprintf(out, "%*s", OPTION_COLUMN, "");
    }
  }
}

}  // namespace unxz

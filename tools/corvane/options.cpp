// The tables of corvane's commands and options, and the help read off them.
#include "tools/corvane/options.h"

#include <cstring>

#include "tools/corvane/pack/pack.h"

namespace corvane::cli {

namespace {

using k = arg_kind;
using id = option_id;

// The help gives the budget's figure.
static_assert(ENCODER_MEMORY_BUDGET == uint64_t{448} << 20, "update the --threads help");

// The rows are positional, in the field order of struct option, and their order here is the order
// of the synopsis and of the help. The two numbers are lo and hi and bound a k::number value; rows
// of other kinds leave them 0. A '\n' inside a help text starts a new line, which put_lines
// indents, so the strings carry no indentation of their own.
const option BUNDLE_OPTIONS[] = {
    {id::output, "-o", "--output", "OUTPUT", k::file, false, "a file", 0, 0, nullptr,
     "where to write the bundle (absent or a regular file)"},
    {id::sysroot, "--sysroot", nullptr, "DIR", k::directory, false, "a directory", 0, 0, nullptr,
     "take the loader and libraries from DIR (another system's root)"},
    {id::lib_dir, "-L", nullptr, "DIR", k::directory, true, "a directory", 0, 0, nullptr,
     "search DIR for libraries too (like LD_LIBRARY_PATH)"},
    {id::add, "--add", nullptr, "LIB", k::file, true, "a library", 0, 0, nullptr,
     "also bundle LIB (a name or a path), which the program opens at run time"},
    {id::data, "--data", nullptr, "PATH", k::path, true, "a file or directory", 0, 0, nullptr,
     "also store PATH (a file or directory): the program sees it at its own\n"
     "path, and the program is stored at its own"},
    {id::exclude, "--exclude", nullptr, "PATH", k::path, true, "a file or directory", 0, 0, nullptr,
     "leave PATH, inside a --data tree, out"},
    {id::args, "--args", nullptr, "ARGS", k::text, false, "the arguments, quoted as one", 0, 0,
     nullptr,
     "store ARGS (split like a shell's words, nothing expanded but {bundle},\n"
     "the directory the program runs from): every run passes them to the\n"
     "program before its own arguments"},
    {id::trace, "--trace", nullptr, "ARGS", k::text, true, "the program's arguments, quoted as one",
     0, 0, nullptr,
     "run the program here with ARGS (split like a shell's words, nothing\n"
     "expanded; stdin /dev/null) under ptrace, and add what it opened,\n"
     "ran or listed under /usr, /lib, /opt or the sysroot as --data would;\n"
     "lists what it read elsewhere; repeatable (runs in order)"},
    {id::trace_timeout, "--trace-timeout", nullptr, "S", k::number, false,
     "a number of seconds from 1 to 86400", 1, 86400, nullptr,
     "kill a traced run after S seconds (default 60)"},
    {id::trace_modules_only, "--trace-modules-only", nullptr, nullptr, k::none, false, nullptr, 0,
     0, nullptr,
     "add only the modules a traced run loaded, not every module\n"
     "of their directory (the smallest bundle)"},
    {id::locale, "--locale", nullptr, "NAME", k::text, true, "a locale name", 0, 0, nullptr,
     "also carry the locale NAME (C.UTF-8 is always carried)"},
    {id::codec, "--codec", nullptr, "xz|zstd", k::choice, false, "xz or zstd", 0, 0, "xz zstd",
     "compress with xz (default: smallest bundle) or zstd (fastest start)"},
    // Its range follows the codec: checked once the codec is known.
    {id::level, "--level", nullptr, "N", k::number, false, nullptr, 0, 19, nullptr,
     "compression level: xz 0 to 6 (default 6), zstd 1 to 19 (default 16)"},
    {id::threads, "--threads", nullptr, "N", k::number, false, "a number from 0 to 1024", 0, 1024,
     nullptr,
     "compress with N threads (default 0: one per usable CPU, as many as\n"
     "fit in 448 MiB); the bundle is the same whatever N"},
    {id::raw, "--raw", nullptr, nullptr, k::none, false, nullptr, 0, 0, nullptr,
     "attach the tar archive uncompressed (no --codec, no --level)"},
    {id::cache, "--cache", nullptr, nullptr, k::none, false, nullptr, 0, 0, nullptr,
     "unpack once into the user's cache and run from there afterwards"},
    {id::launcher, "--launcher", nullptr, "FILE", k::file, false, "a file", 0, 0, nullptr,
     "the launcher to use instead of the one found beside this program"},
    {id::verbose, "-v", "--verbose", nullptr, k::none, false, nullptr, 0, 0, nullptr,
     "list the files as they are added"},
};

// One table shared by list, info and verify, so the wording of --json has to fit all three.
const option JSON_OPTION[] = {
    {id::json, "--json", nullptr, nullptr, k::none, false, nullptr, 0, 0, nullptr,
     "print it as one JSON object"},
};

// This order is the order of the usage lines and of the help. The true in a row is operands_last:
// it puts BUNDLE after the options in the synopsis. The {} of extract is an empty span, so the
// loops over its options simply do nothing.
const command COMMANDS[] = {
    {"bundle", "PROGRAM", k::file, false,
     "writes OUTPUT (default: the program's name in the current directory), a\n"
     "launcher for the program's architecture carrying the program, its loader\n"
     "and every library it needs; run it as the program itself",
     BUNDLE_OPTIONS,
     "It ends with a summary: the regular files, directories and symbolic links\n"
     "stored (the archive's members), sizes, ratio, time and threads."},
    {"list", "BUNDLE", k::file, true,
     "prints the members of a bundle's archive: kind, mode, size, name, link target", JSON_OPTION,
     nullptr},
    {"extract",
     "BUNDLE DIR",
     k::path,
     false,
     "unpacks a bundle's archive into DIR, refusing anything that would land outside",
     {},
     nullptr},
    {"info", "BUNDLE", k::file, true,
     "prints what a bundle holds: architecture, program, codec, blocks, members, sizes",
     JSON_OPTION, nullptr},
    {"verify", "BUNDLE", k::file, true,
     "decodes the whole archive and checks every check value, the index and the\n"
     "footer, writing nothing; exit 0, or 1 with the first fault",
     JSON_OPTION, nullptr},
};

// Writes text's lines, the first after whatever is on the line already,
// each later one indented by indent blanks.
void put_lines(FILE *out, const char *text, int indent) {
  // Each turn prints one line and, if another follows, the blanks that line starts with. "a\nb"
  // with indent 9 gives "a", a newline, nine blanks, "b" and a newline. Text ending in '\n' would
  // therefore leave a line of blanks, which is why the tables' strings end without one.
  for (const char *p = text;;) {
    const char *nl = strchr(p, '\n');
    // printf takes the precision of %.*s as an int, hence the casts; it stops the output at the
    // '\n' without copying the line.
    const int n = nl != nullptr ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
    fprintf(out, "%.*s\n", n, p);
    if (nl == nullptr) break;
    p = nl + 1;
    fprintf(out, "%*s", indent, "");
  }
}

// The longest command name, "extract", has 7 letters, which leaves two blanks before its text. The
// padding never cuts, so a name of 9 letters or more would run into its summary.
constexpr int NAME_COLUMN = 9;     // a command's text starts here
constexpr int OPTION_COLUMN = 19;  // an option's help starts here
// Counts the "usage: " in front, so the longest wrapped line has 89 columns.
constexpr size_t WIDTH = 90;       // synopsis lines end before this
// Must stay the length of the "usage: " that print_usage and print_command_help write, since
// synopsis wraps and indents by this figure without printing the lead itself.
constexpr size_t LEAD = 7;         // "usage: " or its blanks, before a synopsis

void put_command(const command &c, FILE *out) {
  fprintf(out, "%-*s", NAME_COLUMN, c.name);
  put_lines(out, c.summary, NAME_COLUMN);
  for (const option &o : c.options) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
    std::string left = "  ";
    // Only name is listed; an alias such as --output is accepted by find_option but does not show
    // here or in the synopsis.
    left += o.name;
    if (o.arg != nullptr) (left += " ") += o.arg;
    // At least two blanks between an option and its help.
    const int pad = OPTION_COLUMN - static_cast<int>(left.size());
    // "  -o OUTPUT" is 11 characters, so 8 blanks bring its help to column 19. "
    // --trace-modules-only" is 22, giving a pad of -3 and so two blanks; its later help lines
    // still start at column 19. The size is cast to int above because an unsigned subtraction
    // would wrap instead of going negative.
    fprintf(out, "%s%*s", left.c_str(), pad < 2 ? 2 : pad, "");
    put_lines(out, o.help, OPTION_COLUMN);
  }
  if (c.epilogue != nullptr) {
    // The epilogue's first line gets its blanks here, as put_lines indents only the lines after
    // the first.
    fprintf(out, "%*s", NAME_COLUMN, "");
    put_lines(out, c.epilogue, NAME_COLUMN);
  }
}

}  // namespace

std::span<const command> commands() {
  return COMMANDS;
}

// Matches the whole name, no abbreviations. The pointer is into the static table, so it stays
// valid for the whole run and nobody frees it.
const command *find_command(std::string_view name) {
  for (const command &c : COMMANDS)
    if (name == c.name) return &c;
  return nullptr;
}

// The alias is tested for nullptr first, because comparing a string_view with a null char pointer
// is undefined.
const option *find_option(const command &cmd, std::string_view name) {
  for (const option &o : cmd.options)
    if (name == o.name || (o.alias != nullptr && name == o.alias)) return &o;
  return nullptr;
}

std::string synopsis(const command &cmd) {
  std::string out = "corvane ";
  out += cmd.name;
  // For "corvane bundle", 14 characters, line starts at 7 + 14 = 21 and the indent is 22, the
  // column of the first operand after its blank.
  const size_t indent = LEAD + out.size() + 1;
  size_t line = LEAD + out.size();
  auto put = [&](const std::string &word) {
    // Counts the blank before the word. In bundle's synopsis line is 84 after "[--add LIB]...";
    // "[--data PATH]..." has 16 characters, 84 + 1 + 16 = 101 reaches 90, so it goes to a new line
    // and line becomes 22 + 16 = 38. A word is never split, so an option stays beside its
    // argument.
    if (line + 1 + word.size() >= WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      line = indent;
    } else {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  };
  if (!cmd.operands_last) put(cmd.operands);
  for (const option &o : cmd.options) {
    std::string word = "[";
    word += o.name;
    if (o.arg != nullptr) (word += " ") += o.arg;
    word += o.repeatable ? "]..." : "]";
    put(word);
  }
  if (cmd.operands_last) put(cmd.operands);
  return out;
}

void print_usage(FILE *out) {
  // Only the first synopsis is labelled; the seven blanks that replace the label keep the commands
  // aligned below each other.
  const char *lead = "usage: ";
  for (const command &c : COMMANDS) {
    fprintf(out, "%s%s\n", lead, synopsis(c).c_str());
    lead = "       ";
  }
  fprintf(out, "%scorvane --help | --version | COMMAND --help\n\n", lead);
  for (const command &c : COMMANDS) put_command(c, out);
}

void print_command_help(const command &cmd, FILE *out) {
  fprintf(out, "usage: %s\n\n", synopsis(cmd).c_str());
  put_command(cmd, out);
}

// Leading zeros are accepted: "007" is 7. The value is compared with hi at every digit, so n can
// never overflow, however long the text.
bool parse_number(std::string_view text, unsigned long lo, unsigned long hi, unsigned long *out) {
  if (text.empty()) return false;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned long d = static_cast<unsigned long>(c - '0');
    // With hi 1024 and n at 102, a final 4 passes since (1024 - 4) / 10 is 102, while a final 5
    // gives 101 and fails. Testing d > hi first keeps hi - d from wrapping when hi is a single
    // digit.
    if (d > hi || n > (hi - d) / 10) return false;  // n * 10 + d would pass hi
    n = n * 10 + d;
  }
  // Checked only at the end, since the leading digits of a good number may still be below lo.
  if (n < lo) return false;
  *out = n;
  return true;
}

}  // namespace corvane::cli

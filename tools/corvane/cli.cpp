// corvane: makes bundles (a launcher carrying a program and everything it
// needs) and inspects them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/corvane/bundle/bundle.h"
#include "tools/corvane/inspect/inspect.h"
#include "tools/corvane/pack/pack.h"

#ifndef CORVANE_VERSION
// The fallback that --version prints when the build defines no value. A replacement has to be a
// string too, since main prints it with %s.
#define CORVANE_VERSION "0"
#endif

namespace {

// Each command's usage, printed by `corvane CMD --help` and, all together,
// by `corvane --help`.
struct command_help {
  // Compared whole with the command word, so it must be spelled as in main's dispatch. Otherwise
  // `corvane CMD --help` would hand --help to the command itself.
  const char *name;
  const char *synopsis;  // after "corvane "
  const char *text;
};

// Serves the help only: commands are run by the chain of ifs in main, so a new command needs an
// entry in both places. The order here is the order in which `corvane --help` lists them.
const command_help COMMANDS[] = {
    {"bundle",
     "bundle PROGRAM [-o OUTPUT] [--sysroot DIR] [-L DIR]... [--add LIB]...\n"
     "                      [--data PATH]... [--exclude PATH]... [--locale NAME]...\n"
     "                      [--codec xz|zstd] [--level N]\n"
     "                      [--threads N] [--raw] [--cache] [--launcher FILE] [--trace ARGS]...\n"
     "                      [--trace-timeout S] [-v]",
     "bundle   writes OUTPUT (default: the program's name in the current directory), a\n"
     "         launcher for the program's architecture carrying the program, its loader\n"
     "         and every library it needs; run it as the program itself\n"
     "  -o OUTPUT        where to write the bundle (absent or a regular file)\n"
     "  --sysroot DIR    take the loader and libraries from DIR (another system's root)\n"
     "  -L DIR           search DIR for libraries too (like LD_LIBRARY_PATH)\n"
     "  --add LIB        also bundle LIB (a name or a path), which the program opens at run time\n"
     "  --data PATH      also store PATH (a file or directory): the program sees it at its own\n"
     "                   path, and the program is stored at its own\n"
     "  --exclude PATH   leave PATH, inside a --data tree, out\n"
     "  --trace ARGS     run the program here with ARGS (split like a shell's words, nothing\n"
     "                   expanded; stdin /dev/null) under ptrace, and add what it opened,\n"
     "                   ran or listed under /usr, /lib, /opt or the sysroot as --data would;\n"
     "                   lists what it read elsewhere; repeatable (runs in order)\n"
     "  --trace-timeout S  kill a traced run after S seconds (default 60)\n"
     "  --locale NAME    also carry the locale NAME (C.UTF-8 is always carried)\n"
     "  --codec C        compress with xz (default: smallest bundle) or zstd (fastest start)\n"
     "  --level N        compression level: xz 0 to 6 (default 6), zstd 1 to 19 (default 19)\n"
     "  --threads N      compress with N threads (default 0: one per usable CPU, as many as\n"
     "                   fit in 448 MiB); the bundle is the same whatever N\n"
     "  --raw            attach the tar archive uncompressed (no --codec, no --level)\n"
     "  --cache          unpack once into the user's cache and run from there afterwards\n"
     "  --launcher FILE  the launcher to use instead of the one found beside this program\n"
     "  -v               list the files as they are added\n"
     "         It ends with a summary: the regular files, directories and symbolic links\n"
     "         stored (the archive's members), sizes, ratio, time and threads.\n"},
    {"list", "list BUNDLE",
     "list     prints the members of a bundle's archive: kind, mode, size, name, link target\n"},
    {"extract", "extract BUNDLE DIR",
     "extract  unpacks a bundle's archive into DIR, refusing anything that would land outside\n"},
    {"info", "info [--json] BUNDLE",
     "info     prints what a bundle holds: architecture, program, codec, blocks, members, sizes\n"},
    {"verify", "verify [--json] BUNDLE",
     "verify   decodes the whole archive and checks every check value, the index and the\n"
     "         footer, writing nothing; exit 0, or 1 with the first fault\n"},
};

void print_usage() {
  const char *lead = "usage: ";
  for (const command_help &c : COMMANDS) {
    printf("%scorvane %s\n", lead, c.synopsis);
    // After the first synopsis the lead becomes seven spaces, the width of "usage: ", so the later
    // commands line up under the first.
    lead = "       ";
  }
  printf("%scorvane --help | --version | COMMAND --help\n\n", lead);
  for (const command_help &c : COMMANDS) fputs(c.text, stdout);
}

// True (and the command's usage printed) when args ask for help.
bool command_help_asked(const std::string &cmd, const std::vector<std::string> &args) {
  // Each argument is looked at before the command parses its own, so help is given even after
  // options that would be refused. An unknown command matches no entry and gives false, which
  // leaves main to report it.
  for (const std::string &a : args) {
    if (a != "--help" && a != "-h") continue;
    for (const command_help &c : COMMANDS) {
      if (cmd != c.name) continue;
      printf("usage: corvane %s\n\n%s", c.synopsis, c.text);
      return true;
    }
  }
  return false;
}

// The help gives the budget's figure.
static_assert(corvane::ENCODER_MEMORY_BUDGET == uint64_t{448} << 20, "update the --threads help");

// Returns the exit status, so a caller can report and leave in one statement.
int fail(const std::string &msg) {
  fprintf(stderr, "corvane: %s\n", msg.c_str());
  return 1;
}

// For a command line that is itself wrong, where fail is for work that went wrong; the exit status
// is the same.
int usage_error(const std::string &msg) {
  fprintf(stderr, "corvane: %s\nTry 'corvane --help'.\n", msg.c_str());
  return 1;
}

// Works in three stages: a loop that fills opt from the arguments in whatever order they come,
// then the checks that need the whole command line, then make_bundle and the summary. An option
// holding one value keeps the last one given; those that append to a list keep them all.
int cmd_bundle(const std::vector<std::string> &args) {
  corvane::bundle_options opt;
  std::string level;  // checked once the codec is known
  bool codec_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Takes the argument after the option and moves i onto it, so the loop does not read it again
    // as an option. At the end of the arguments it returns false and leaves dst alone. A value may
    // begin with a dash, which lets --trace carry options for the program.
    auto value = [&](std::string *dst) {
      if (i + 1 >= args.size()) return false;
      *dst = args[++i];
      return true;
    };
    std::string v;
    if (a == "-o" || a == "--output") {
      if (!value(&opt.output)) return usage_error(a + " needs a file");
    } else if (a == "--sysroot") {
      if (!value(&opt.sysroot)) return usage_error(a + " needs a directory");
    } else if (a == "-L") {
      if (!value(&v)) return usage_error("-L needs a directory");
      opt.lib_dirs.push_back(v);
    } else if (a.rfind("-L", 0) == 0 && a.size() > 2) {
      // Searching backwards from position 0 can match only at the start, so the test above is a
      // prefix test: "-L/opt/lib" gives "/opt/lib". A bare -L was handled by the branch before it.
      opt.lib_dirs.push_back(a.substr(2));
    } else if (a == "--add") {
      if (!value(&v)) return usage_error("--add needs a library");
      opt.add.push_back(v);
    } else if (a == "--data") {
      if (!value(&v)) return usage_error("--data needs a file or directory");
      opt.data.push_back(v);
    } else if (a == "--trace") {
      if (!value(&v)) return usage_error("--trace needs the program's arguments, quoted as one");
      opt.trace.push_back(v);
    } else if (a == "--trace-timeout") {
      // end stays null unless strtoul runs, so one test below refuses a missing or empty value and
      // also a sign or leading space, which strtoul would accept. "60s" is refused because end
      // stops at the s, and a number too big for strtoul comes back as ULONG_MAX, which is over
      // the limit.
      char *end = nullptr;
      unsigned long n = 0;
      if (value(&v) && !v.empty() && v[0] >= '0' && v[0] <= '9') n = strtoul(v.c_str(), &end, 10);
      if (end == nullptr || *end != 0 || n < 1 || n > 86400)
        return usage_error("--trace-timeout needs a number of seconds from 1 to 86400");
      opt.trace_timeout = static_cast<uint32_t>(n);
    } else if (a == "--locale") {
      if (!value(&v) || v.empty()) return usage_error("--locale needs a locale name");
      opt.locales.push_back(v);
    } else if (a == "--exclude") {
      if (!value(&v)) return usage_error("--exclude needs a file or directory");
      opt.exclude.push_back(v);
    } else if (a == "--codec") {
      if (!value(&v) || (v != "xz" && v != "zstd")) return usage_error("--codec needs xz or zstd");
      opt.codec =
          v == "zstd" ? corvane::archive_codec_choice::zstd : corvane::archive_codec_choice::xz;
      // opt.codec holds a codec even when none was asked for, so only this flag can tell --raw
      // alone, which is fine, from --raw --codec xz, which is refused.
      codec_given = true;
    } else if (a == "--level") {
      // Kept as text because a --codec further on may change the range. A missing or empty value
      // becomes "?": not empty, so it counts as given, and not a digit, so the range check refuses
      // it with the right limits in the message.
      if (!value(&level) || level.empty()) level.assign(1, '?');
    } else if (a == "--threads") {
      // Parsed as for --trace-timeout, except that 0 is a valid answer here. A null end, not n, is
      // therefore what marks a missing value.
      char *end = nullptr;
      unsigned long n = 0;
      if (value(&v) && !v.empty() && v[0] >= '0' && v[0] <= '9') n = strtoul(v.c_str(), &end, 10);
      if (end == nullptr || *end != 0 || n > 1024)
        return usage_error("--threads needs a number from 0 to 1024");
      opt.threads = static_cast<uint32_t>(n);
    } else if (a == "--raw") {
      opt.raw = true;
    } else if (a == "--cache") {
      opt.cache = true;
    } else if (a == "--launcher") {
      if (!value(&opt.launcher)) return usage_error("--launcher needs a file");
    } else if (a == "-v" || a == "--verbose") {
      opt.verbose = true;
    } else if (!a.empty() && a[0] == '-') {
      // The known options have all been tried, so whatever still has a leading dash ends here, a
      // lone "-" included. A program whose name starts with a dash can be given as ./-name.
      return usage_error("unknown option " + a);
    } else if (opt.program.empty()) {
      // An empty argument leaves opt.program empty, so it counts as no program: a later argument
      // can still fill it, and if none does the check after the loop reports it.
      opt.program = a;
    } else {
      return usage_error("bundle takes one program, got " + opt.program + " and " + a);
    }
  }
  if (opt.program.empty()) return usage_error("bundle needs a program");
  // Said rather than ignored: a raw archive is not compressed at all.
  if (opt.raw && codec_given)
    return usage_error("--raw stores the tar uncompressed: it takes no --codec");
  if (opt.raw && !level.empty())
    return usage_error("--raw stores the tar uncompressed: it takes no --level");
  const bool zstd = opt.codec == corvane::archive_codec_choice::zstd;
  // Chosen after the loop, so that --level and --codec mean the same in either order; a given
  // level then replaces it.
  opt.level = corvane::default_level(opt.codec);
  if (!level.empty()) {
    const unsigned lo = zstd ? corvane::ZSTD_MIN_LEVEL : 0, hi = zstd ? corvane::ZSTD_MAX_LEVEL : 6;
    unsigned n = 0;
    // Two characters are enough for both ranges. "19" gives n = 1, then 1 * 10 + 9 = 19. A bad
    // character or a longer text can leave n meaningless, but it is unsigned, so wrapping is
    // defined, and ok is false by then and is tested first.
    bool ok = level.size() <= 2;
    for (char c : level)
      ok = ok && c >= '0' && c <= '9', n = n * 10 + static_cast<unsigned>(c - '0');
    if (!ok || n < lo || n > hi) {
      // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
      std::string msg = "--level needs a number from ";
      msg += std::to_string(lo);
      msg += " to ";
      msg += std::to_string(hi);
      if (zstd) msg += " for zstd";
      return usage_error(msg);
    }
    opt.level = n;
  }
  // Not over -v's lines when both go to the terminal.
  opt.progress = isatty(2) != 0 && !(opt.verbose && isatty(1) != 0);
  corvane::bundle_summary s;
  std::string err;
  if (!corvane::make_bundle(opt, &s, stdout, &err)) return fail(err);
  // Whatever is neither a file nor a directory counts as a link: 40 members with 30 files and 4
  // directories leave 6. The subtraction is unsigned, so members must be at least the sum of the
  // other two.
  const size_t links = s.members - s.files - s.directories;
  std::string counts = std::to_string(s.files) + " files, ";
  if (s.directories != 0) counts += std::to_string(s.directories) + " directories and ";
  counts += std::to_string(links) + " links (" + std::to_string(s.members) + " tar members)";
  // The percentage is the archive's size against the tar's, so 25 MiB from 100 MiB prints 25.0%;
  // an empty tar prints 0.0 rather than dividing by zero. The temporary strings behind the c_str()
  // calls live until printf returns.
  printf("corvane: %s (%s): %s, tar %s -> %s %s (%.1f%%), bundle %s, in %.2f s", s.output.c_str(),
         s.arch.c_str(), counts.c_str(), corvane::human_size(s.tar_bytes).c_str(),
         opt.raw ? "raw" : corvane::codec_name(opt.codec),
         corvane::human_size(s.archive_bytes).c_str(),
         s.tar_bytes
             ? 100.0 * static_cast<double>(s.archive_bytes) / static_cast<double>(s.tar_bytes)
             : 0.0,
         corvane::human_size(s.bundle_bytes).c_str(), s.seconds);
  // A count of 0 means there is none to show, and the brackets are left out.
  if (s.threads != 0) printf(" (%u %s)", s.threads, s.threads == 1 ? "thread" : "threads");
  printf("\n");
  return 0;
}

// Prints members as they are read, so a fault partway through leaves the earlier lines on stdout
// and still ends with status 1.
int cmd_list(const std::vector<std::string> &args) {
  if (args.size() != 1) return usage_error("list takes one bundle");
  corvane::archive_reader r;
  std::string err;
  if (!r.open(args[0], &err)) return fail(err);
  for (;;) {
    // Made anew on each turn, so a link target from one member cannot show up on the next.
    corvane::archive_member m;
    int n = r.next(&m, &err);
    if (n == 0) break;
    if (n < 0) return fail(args[0] + ": " + err);
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops any file type
    // bits, as kind already tells the type.
    printf("%c %04o %10llu %s", m.kind, m.mode & 07777, static_cast<unsigned long long>(m.size),
           m.name.c_str());
    if (!m.link.empty()) printf(" -> %s", m.link.c_str());
    printf("\n");
  }
  return 0;
}

int cmd_extract(const std::vector<std::string> &args) {
  if (args.size() != 2) return usage_error("extract takes a bundle and a directory");
  size_t count = 0;
  std::string err;
  {
    // Whether it is a bundle at all, said once: these errors name the file.
    corvane::archive_reader r;
    if (!r.open(args[0], &err)) return fail(err);
  }
  if (!corvane::extract_bundle(args[0], args[1], &count, &err)) return fail(args[0] + ": " + err);
  printf("corvane: extracted %zu members into %s\n", count, args[1].c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // With argc 0 both ends of the range are argv, so args is empty instead of starting past the
  // end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return usage_error("no command given");
  std::string cmd = args[0];
  // The commands get only what follows their name, so their argument counts and indexes start at
  // 0.
  args.erase(args.begin());
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    print_usage();
    return 0;
  }
  // Has to come before the dispatch, as list and extract would take --help for a file name or a
  // wrong count.
  if (command_help_asked(cmd, args)) return 0;
  if (cmd == "--version") {
    printf("corvane %s\n", CORVANE_VERSION);
    return 0;
  }
  if (cmd == "bundle") return cmd_bundle(args);
  if (cmd == "list") return cmd_list(args);
  if (cmd == "extract") return cmd_extract(args);
  if (cmd == "info") return corvane::info_command(args);
  if (cmd == "verify") return corvane::verify_command(args);
  return usage_error("unknown command " + cmd);
}

// corvane: makes bundles (a launcher carrying a program and everything it
// needs) and inspects them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/corvane/bundle/bundle.h"
#include "tools/corvane/cli_checks.h"
#include "tools/corvane/inspect/inspect.h"
#include "tools/corvane/options.h"
#include "tools/corvane/trace/trace.h"
#include "tools/corvane/pack/pack.h"

#ifndef CORVANE_VERSION
// Used when the build defines no version: --version then prints "corvane 0".
#define CORVANE_VERSION "0"
#endif

namespace {

namespace cli = corvane::cli;

// True (and the command's usage printed) when args ask for help.
bool command_help_asked(const std::string &cmd, const std::vector<std::string> &args) {
  // An unknown command is not reported here; main does that after its other checks.
  const cli::command *c = cli::find_command(cmd);
  if (c == nullptr) return false;
  // Every argument is looked at before any option is parsed, so help is given even when the rest
  // of the line is wrong, and also when -h stands where an option's value would.
  for (const std::string &a : args) {
    if (a != "--help" && a != "-h") continue;
    cli::print_command_help(*c, stdout);
    return true;
  }
  return false;
}

// For work that failed, where the usage would not help. The exit status is 1, the same as for
// usage_error.
int fail(const std::string &msg) {
  fprintf(stderr, "corvane: %s\n", msg.c_str());
  return 1;
}

// For a command line that cannot be acted on, hence the pointer to --help.
int usage_error(const std::string &msg) {
  fprintf(stderr, "corvane: %s\nTry 'corvane --help'.\n", msg.c_str());
  return 1;
}

// Reads the whole command line first, then checks what depends on several options together (raw,
// codec, level), adds what comes from the terminal and the environment, and only then calls
// make_bundle. Options and the program may come in any order.
int cmd_bundle(const std::vector<std::string> &args) {
  const cli::command &cmd = *cli::find_command("bundle");
  corvane::bundle_options opt;
  std::string level;  // checked once the codec is known
  bool level_given = false, codec_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // An empty argument is taken as a program name but leaves opt.program empty, so on its own it
    // ends in "bundle needs a program".
    if (a.empty() || a[0] != '-') {
      if (!opt.program.empty())
        return usage_error("bundle takes one program, got " + opt.program + " and " + a);
      opt.program = a;
      continue;
    }
    const cli::option *o = cli::find_option(cmd, a);
    std::string v;
    // The joined form: "-L/opt/lib" gives the value "/opt/lib". A bare "-L" goes the ordinary way
    // and takes the next argument.
    if (o == nullptr && a.rfind("-L", 0) == 0 && a.size() > 2) {
      o = cli::find_option(cmd, "-L");
      v = a.substr(2);
    } else if (o == nullptr) {
      return usage_error("unknown option " + a);
    } else if (o->arg != nullptr) {
      const bool missing = i + 1 >= args.size();
      // The next argument is the value whatever it starts with, so "-o -v" names an output "-v".
      // The ++i keeps the loop from reading it again as an option.
      if (!missing) v = args[++i];
      // A missing level is not refused yet: it stays empty and fails the range check further down,
      // where the message can give the range of the codec chosen.
      if (o->id == cli::option_id::level) {
        level_given = true;
        level = v;
      } else if (missing || (o->id == cli::option_id::locale && v.empty())) {
        return usage_error(a + " needs " + o->needs);
      }
    }
    unsigned long n = 0;
    // The limits come from the option table. Level is left out because a --codec that changes its
    // range may still follow. The casts to uint32_t below rely on the table's upper limits fitting
    // in 32 bits.
    if (o->kind == cli::arg_kind::number && o->id != cli::option_id::level &&
        !cli::parse_number(v, o->lo, o->hi, &n))
      return usage_error(a + " needs " + o->needs);
    switch (o->id) {
      case cli::option_id::output:
        opt.output = v;
        break;
      case cli::option_id::sysroot:
        opt.sysroot = v;
        break;
      case cli::option_id::lib_dir:
        opt.lib_dirs.push_back(v);
        break;
      case cli::option_id::add:
        opt.add.push_back(v);
        break;
      case cli::option_id::data:
        opt.data.push_back(v);
        break;
      case cli::option_id::exclude:
        opt.exclude.push_back(v);
        break;
      case cli::option_id::trace:
        opt.trace.push_back(v);
        break;
      case cli::option_id::args: {
        corvane::result<std::vector<std::string>> words = corvane::split_arguments(v);
        if (!words) return usage_error(a + ": " + words.message());
        // A second --args replaces the words of the first, unlike --add or --data, which collect.
        opt.args = std::move(*words);
        break;
      }
      case cli::option_id::trace_timeout:
        opt.trace_timeout = static_cast<uint32_t>(n);
        break;
      case cli::option_id::trace_modules_only:
        opt.trace_modules_only = true;
        break;
      case cli::option_id::locale:
        opt.locales.push_back(v);
        break;
      case cli::option_id::codec:
        if (v != "xz" && v != "zstd") return usage_error(a + " needs " + o->needs);
        opt.codec =
            v == "zstd" ? corvane::archive_codec_choice::zstd : corvane::archive_codec_choice::xz;
        codec_given = true;
        break;
      // Already kept as text above, to be parsed once all options are read.
      case cli::option_id::level:
        break;
      case cli::option_id::threads:
        opt.threads = static_cast<uint32_t>(n);
        break;
      case cli::option_id::raw:
        opt.raw = true;
        break;
      case cli::option_id::cache:
        opt.cache = true;
        break;
      case cli::option_id::launcher:
        opt.launcher = v;
        break;
      case cli::option_id::verbose:
        opt.verbose = true;
        break;
      // Refused in the same words as an option that find_option does not know.
      case cli::option_id::json:
        return usage_error("unknown option " + a);
    }
  }
  if (opt.program.empty()) return usage_error("bundle needs a program");
  // The input's own fault first, before anything about the output.
  if (const std::string why = cli::check_program(&opt); !why.empty()) return fail(why);
  // Said rather than ignored: a raw archive is not compressed at all.
  if (opt.raw && codec_given)
    return usage_error("--raw stores the tar uncompressed: it takes no --codec");
  if (opt.raw && level_given)
    return usage_error("--raw stores the tar uncompressed: it takes no --level");
  const bool zstd = opt.codec == corvane::archive_codec_choice::zstd;
  opt.level = corvane::default_level(opt.codec);
  // The codec is final here, so "--level 9" without --codec zstd is refused with "--level needs a
  // number from 0 to 6", wherever on the line it stood. Without --level the codec's default set
  // above stays.
  if (level_given) {
    const unsigned long lo = zstd ? corvane::ZSTD_MIN_LEVEL : 0,
                        hi = zstd ? corvane::ZSTD_MAX_LEVEL : 6;
    unsigned long n = 0;
    if (!cli::parse_number(level, lo, hi, &n)) {
      // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
      std::string msg = "--level needs a number from ";
      msg += std::to_string(lo);
      msg += " to ";
      msg += std::to_string(hi);
      if (zstd) msg += " for zstd";
      return usage_error(msg);
    }
    opt.level = static_cast<uint32_t>(n);
  }
  // Not over -v's lines when both go to the terminal.
  opt.progress = isatty(2) != 0 && !(opt.verbose && isatty(1) != 0);
  // The environment is read here only.
  const char *tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset and leaves temp_dir as it was.
  if (tmp != nullptr && *tmp != 0) opt.temp_dir = tmp;
  // CORVANE_VIEW=0, for measuring only: the bundle of before the view.
  const char *view = getenv("CORVANE_VIEW");
  // Only the exact text "0" turns the view off; unset, empty or any other value leaves it on.
  opt.view = view == nullptr || strcmp(view, "0") != 0;
  corvane::result<corvane::bundle_summary> made = corvane::make_bundle(opt, stdout);
  // The hint goes straight onto the message, so it has to bring its own separator.
  if (!made) return fail(made.message() + cli::foreign_program_hint(opt));
  const corvane::bundle_summary &s = *made;
  std::string counts = std::to_string(s.files) + " files, ";
  // Without directories the text runs "12 files, 5 links (17 tar members)"; with 3 of them it
  // reads "12 files, 3 directories and 5 links (20 tar members)".
  if (s.directories != 0) counts += std::to_string(s.directories) + " directories and ";
  counts += std::to_string(s.links) + " links (" + std::to_string(s.members) + " tar members)";
  // The percentage is the archive's size against the tar's: 25 MB from 100 MB shows 25.0%. An
  // empty tar shows 0.0 instead of dividing by zero.
  printf("corvane: %s (%s): %s, tar %s -> %s %s (%.1f%%), bundle %s, in %.2f s", s.output.c_str(),
         s.arch.c_str(), counts.c_str(), corvane::human_size(s.tar_bytes).c_str(), s.codec.c_str(),
         corvane::human_size(s.archive_bytes).c_str(),
         s.tar_bytes
             ? 100.0 * static_cast<double>(s.archive_bytes) / static_cast<double>(s.tar_bytes)
             : 0.0,
         corvane::human_size(s.bundle_bytes).c_str(), s.seconds);
  // A count of 0 means there is nothing to say about threads, so the note is left out.
  if (s.threads != 0) printf(" (%u %s)", s.threads, s.threads == 1 ? "thread" : "threads");
  printf("\n");
  return 0;
}

int cmd_list(const std::vector<std::string> &given) {
  // --json as for info and verify: one object per member, in a list.
  std::vector<std::string> args;
  bool json = false;
  // A lone "-" is not taken for an option but for the bundle's name. --json may stand before or
  // after it.
  for (const std::string &a : given) {
    if (a == "--json")
      json = true;
    else if (a.size() > 1 && a[0] == '-')
      return usage_error("unknown option " + a);
    else
      args.push_back(a);
  }
  if (args.size() != 1) return usage_error("list takes one bundle");
  corvane::archive_reader r;
  if (auto opened = r.open(args[0]); !opened) return fail(opened.message());
  std::string out = json ? "[" : "";
  // Each step has three outcomes: a failed result is a read error, a false value is the end of the
  // archive, and a true one fills m. Plain lines are printed as they are read, so those before a
  // fault stay on the terminal; JSON gathers in out.
  for (size_t count = 0;; ++count) {
    corvane::archive_member m;
    const auto n = r.next(&m);
    if (!n) return fail(args[0] + ": " + n.message());
    if (!*n) break;
    // Enough for the fixed part: with a 20-digit size it takes 60 characters and the final null.
    // The name and the link have no such limit, so they are appended to out instead.
    char line[64];
    if (json) {
      snprintf(line, sizeof line, "{\"kind\": \"%c\", \"mode\": \"%04o\", \"size\": %llu, ", m.kind,
               m.mode & 07777, static_cast<unsigned long long>(m.size));
      ((out += count ? ",\n " : "") += line) += "\"name\": " + corvane::json_string(m.name);
      if (!m.link.empty()) out += ", \"link\": " + corvane::json_string(m.link);
      out += "}";
      continue;
    }
    printf("%c %04o %10llu %s", m.kind, m.mode & 07777, static_cast<unsigned long long>(m.size),
           m.name.c_str());
    if (!m.link.empty()) printf(" -> %s", m.link.c_str());
    printf("\n");
  }
  // Printed whole only once the archive read without a fault.
  if (json) printf("%s]\n", out.c_str());
  return 0;
}

int cmd_extract(const std::vector<std::string> &args) {
  if (args.size() != 2) return usage_error("extract takes a bundle and a directory");
  {
    // Whether it is a bundle at all, said once: these errors name the file.
    corvane::archive_reader r;
    // The reader lives only in this block and is gone before extract_bundle opens the file for
    // itself.
    if (auto opened = r.open(args[0]); !opened) return fail(opened.message());
  }
  const auto count = corvane::extract_bundle(args[0], args[1]);
  // Here the file's name is put in front, as the extraction's own messages are given without it.
  if (!count) return fail(args[0] + ": " + count.message());
  printf("corvane: extracted %zu members into %s\n", *count, args[1].c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // argc can be 0; the range is then empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return usage_error("no command given");
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    cli::print_usage(stdout);
    return 0;
  }
  // Comes before the dispatch, so the commands themselves never have to handle --help. It is false
  // for a name that is no command, which then falls through to the lines below.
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
  // A program given where the command goes: say how to bundle it.
  if (cmd.find('/') != std::string::npos || access(cmd.c_str(), F_OK) == 0)
    return usage_error("unknown command " + cmd + " (to bundle a program: corvane bundle " + cmd +
                       ")");
  // Left for a word that has no slash and names nothing in the current directory, such as a
  // mistyped command.
  return usage_error("unknown command " + cmd);
}

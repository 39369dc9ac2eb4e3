// corvane-docgen OUTDIR: writes the man pages and the bash and zsh
// completions of corvane and corvane-unxz from the option tables their
// --help is printed from, so that none of them can name an option the
// programs lack or miss one they have. Run by the build; not installed.
//
//   OUTDIR/man/corvane.1, OUTDIR/man/corvane-unxz.1
//   OUTDIR/bash/corvane, OUTDIR/bash/corvane-unxz
//   OUTDIR/zsh/_corvane, OUTDIR/zsh/_corvane-unxz
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "tools/corvane/options.h"
#include "tools/unxz/options.h"

#ifndef CORVANE_VERSION
// Joined to its neighbours in the .TH lines by literal concatenation, so a build that defines it
// must give a quoted string.
#define CORVANE_VERSION "0"
#endif

namespace {

namespace cli = corvane::cli;

// Text for roff: backslashes and hyphens escaped, a line that would start
// with a control character guarded.
std::string roff(const std::string &text) {
  std::string out;
  // True at the start because callers often put the result first on an output line; elsewhere the
  // extra \& prints nothing.
  bool line_start = true;
  for (char c : text) {
    // \& has no width but stops roff from taking the line as a request: .a-b comes out as \&.a\-b.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

// The help's lines as one paragraph.
std::string joined(const char *text) {
  std::string s = text;
  // A newline left in would break a zsh spec in two, or let the next line of help start a roff
  // line.
  for (char &c : s)
    if (c == '\n') c = ' ';
  return s;
}

// A description for zsh's [...] and _describe: one line, its brackets,
// colons and backslashes escaped, inside single quotes.
std::string zsh_text(const char *text) {
  std::string out;
  for (char c : joined(text)) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again: it's becomes it'\''s.
    if (c == '\'')
      out += "'\\''";
    else if (c == '[' || c == ']' || c == ':' || c == '\\')
      (out += '\\') += c;
    else
      out += c;
  }
  return out;
}

// Builds the tag line that follows .TP: name and alias in bold, the value in italics. A null alias
// or arg is left out; name must not be null. "--help" with "-h" and no value gives \fB\-\-help\fR,
// \fB\-h\fR.
std::string option_heading(const char *name, const char *alias, const char *arg) {
  std::string s = "\\fB" + roff(name) + "\\fR";
  if (alias != nullptr) s += ", \\fB" + roff(alias) + "\\fR";
  if (arg != nullptr) s += " \\fI" + roff(arg) + "\\fR";
  return s;
}

// Owns one output file for as long as a writer function runs. Opening it empties an older file,
// and a failed open ends the program with 1, so put() can count on f. Hand it on by reference, as
// put_variables does: a copy would close the same FILE twice.
struct out_file {
  FILE *f;
  explicit out_file(const std::string &path) : f(fopen(path.c_str(), "w")) {
    if (f == nullptr) {
      perror(path.c_str());
      exit(1);
    }
  }
  // Text still in the stdio buffer is written by fclose, so its result is checked too: a failure
  // there makes the build step fail.
  ~out_file() {
    if (fclose(f) != 0) exit(1);
  }
  void put(const std::string &s) { fputs(s.c_str(), f); }
};

// One entry of the ENVIRONMENT section. Both strings are plain text that put_variables escapes, so
// roff markup in them would be printed as it stands.
struct variable {
  const char *name, *text;
};

// What a bundle reads when it runs (it has no options of its own).
const variable RUN_VARIABLES[] = {
    {"TMPDIR",
     "where a bundle unpacks (default /tmp): at most 225 characters as an absolute "
     "path, no ':' or '$', owned by root or the user and writable by nobody else "
     "unless sticky, not mounted noexec (there a bundle runs from memory)"},
    {"CORVANE_KEEP_TEMPS",
     "set (any value): the bundle directory stays after the run; an error "
     "line then ends with where it is"},
    {"CORVANE_THREADS",
     "decoding threads: 1 one decoder, 0 (the default) one per usable CPU, "
     "at most 64"},
    {"CORVANE_CACHE",
     "for a bundle made with --cache: 0 run from a fresh directory, refresh "
     "unpack the entry again, 1 or empty the default; anything else is refused"},
    {"CORVANE_CACHE_DIR",
     "the cache's root (default $XDG_CACHE_HOME/corvane, else "
     "$HOME/.cache/corvane)"},
    {"CORVANE_CACHE_MAX_AGE",
     "days (0 to 100000, default 7) after which a first run removes "
     "unused entries of the same program"},
    {"CORVANE_MEMORY", "1: run from memory files instead of the bundle directory"},
    {"CORVANE_BOOTLOADER_IDENTIFY", "set: the bundle exits 0 at once, doing nothing"},
};

// What a bundle sets for its program.
const variable PROGRAM_VARIABLES[] = {
    {"CORVANE_BUNDLE_DIR", "the directory the program runs from (what {bundle} in --args becomes)"},
    {"CORVANE_PROG_PATH", "the bundle's own file, absolute"},
};

// Writes n entries in the .TP form: the line after .TP is the hanging tag, the next one its
// indented text. The count is passed in because the array arrives as a bare pointer.
void put_variables(out_file &o, const variable *v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    o.put(".TP\n\\fB" + roff(v[i].name) + "\\fR\n" + roff(v[i].text) + "\n");
}

// Writes corvane(1) from top to bottom. Synopsis, commands and options come from cli::commands(),
// the variables from the two tables above; the remaining prose is kept here and has to be updated
// by hand. What goes through roff() is plain text, while the literals around it are roff markup.
void man_corvane(const std::string &path) {
  out_file o(path);
  o.put(".TH CORVANE 1 \"\" \"corvane " CORVANE_VERSION "\" \"User Commands\"\n");
  o.put(
      ".SH NAME\ncorvane \\- make a dynamically linked program one executable that runs on any "
      "Linux host\n");
  // .nf stops roff from filling lines until .fi, so each command's synopsis keeps a line of its
  // own.
  o.put(".SH SYNOPSIS\n.nf\n");
  for (const cli::command &c : cli::commands()) o.put(roff(cli::synopsis(c)) + "\n");
  o.put(roff("corvane --help | --version | COMMAND --help") + "\n.fi\n");
  o.put(".SH DESCRIPTION\n" +
        roff("corvane bundle writes a bundle: a copy of a small static launcher for the "
             "program's architecture (x86_64 or aarch64) that carries the program, its dynamic "
             "loader and every library it needs in an ELF section. Run, the bundle unpacks them "
             "into a fresh directory (or, made with --cache, once into the user's cache), points "
             "the program at the loader and libraries there and runs it with its own arguments; "
             "the directory goes when the program ends. The other commands look inside a "
             "bundle.") +
        "\n");
  o.put(".SH COMMANDS\n");
  for (const cli::command &c : cli::commands()) {
    // The quotes make the whole heading one argument of .SS.
    o.put(".SS \"" + roff(std::string("corvane ") + c.name + " " + c.operands) + "\"\n");
    // The full stop is added here, so a summary that ended in one would show two.
    o.put(roff(joined(c.summary)) + ".\n");
    if (c.epilogue != nullptr) o.put(".PP\n" + roff(joined(c.epilogue)) + "\n");
    // A repeatable option gets "; repeatable" after its help, unless the help has the word
    // already, so that it is not said twice.
    for (const cli::option &opt : c.options)
      o.put(".TP\n" + option_heading(opt.name, opt.alias, opt.arg) + "\n" + roff(joined(opt.help)) +
            (opt.repeatable && strstr(opt.help, "repeatable") == nullptr ? "; repeatable" : "") +
            "\n");
    // --help is added by hand here and in both completions of corvane; listed in c.options as
    // well, it would show up twice.
    o.put(".TP\n\\fB\\-\\-help\\fR, \\fB\\-h\\fR\nthis command's usage only\n");
  }
  o.put(".SH \"RUNNING A BUNDLE\"\n" +
        roff("A bundle takes no options of its own: every argument goes to the program, after "
             "the arguments stored with --args. What steers it is the environment.") +
        "\n");
  o.put(".SH ENVIRONMENT\n");
  put_variables(o, RUN_VARIABLES, sizeof RUN_VARIABLES / sizeof RUN_VARIABLES[0]);
  o.put(".PP\nThe program sees:\n");
  put_variables(o, PROGRAM_VARIABLES, sizeof PROGRAM_VARIABLES / sizeof PROGRAM_VARIABLES[0]);
  o.put(".PP\n" + roff("corvane bundle makes its scratch copies in TMPDIR (or /tmp).") + "\n");
  o.put(".SH \"EXIT STATUS\"\n");
  o.put(".TP\n\\fBcorvane\\fR\n" +
        roff("0 on success; 1 on any error, with one line on standard error (a usage error adds "
             "Try 'corvane --help'.); verify: 1 with the first fault.") +
        "\n");
  o.put(".TP\na bundle\n" +
        roff("the program's status, or the signal that ended it; 2 when the launcher itself "
             "failed (one line: NAME: what failed: cause); 3 when the program could not be "
             "executed.") +
        "\n");
  o.put(".SH FILES\n.TP\n" + roff("PREFIX/lib/corvane/x86_64/, PREFIX/lib/corvane/aarch64/") +
        "\n" +
        roff("the launchers and the libraries bundles load, found beside PREFIX/bin/corvane") +
        "\n.TP\n" + roff("~/.cache/corvane/NAME-KEY") + "\n" +
        roff("the cache entries of bundles made with --cache") + "\n");
  o.put(".SH \"SEE ALSO\"\n\\fBcorvane\\-unxz\\fR(1), \\fBpatchelf\\fR(1), \\fBxz\\fR(1)\n");
}

// Writes corvane-unxz(1) from the table, OPERAND and DESCRIPTION that the usage is printed from.
// The table is walked twice, for the synopsis and for the OPTIONS section.
void man_unxz(const std::string &path) {
  out_file o(path);
  o.put(".TH CORVANE\\-UNXZ 1 \"\" \"corvane " CORVANE_VERSION "\" \"User Commands\"\n");
  o.put(".SH NAME\ncorvane\\-unxz \\- decode an .xz file with corvane's own decoder\n");
  o.put(".SH SYNOPSIS\n\\fBcorvane\\-unxz\\fR");
  // Each option becomes one bracketed group without its alias. --help and --version are included,
  // while print_usage leaves them out of its synopsis.
  for (const unxz::option &opt : unxz::options()) {
    o.put(" [\\fB" + roff(opt.name) + "\\fR");
    if (opt.arg != nullptr) o.put(" \\fI" + roff(opt.arg) + "\\fR");
    o.put("]");
  }
  o.put(" " + roff(unxz::OPERAND) + "\n");
  o.put(".SH DESCRIPTION\n" +
        roff(std::string(unxz::DESCRIPTION) +
             " It takes one stream, LZMA2 only, and verifies every check xz writes: CRC64 (its "
             "default), SHA-256, CRC32 or none; a stream of a reserved check is refused with "
             "its ID. One decoder streams its input.") +
        "\n");
  o.put(".SH OPTIONS\n");
  for (const unxz::option &opt : unxz::options())
    o.put(".TP\n" + option_heading(opt.name, opt.alias, opt.arg) + "\n" + roff(joined(opt.help)) +
          "\n");
  o.put(".SH \"EXIT STATUS\"\n" +
        roff("0 when the stream ended; 1 when it is damaged or refused (what was decoded so far "
             "is written, and one line corvane-unxz: FILE: RESULT goes to standard error); 2 for "
             "a usage error, an unreadable file or a failed write.") +
        "\n");
  o.put(".SH \"SEE ALSO\"\n\\fBcorvane\\fR(1), \\fBxz\\fR(1)\n");
}

// How bash completes an option's value, by its kind.
const char *bash_value(cli::arg_kind k) {
  // The result is shell code that bash_corvane puts after a case pattern; -f or -d arrives in
  // _corvane_files as $1 and goes on to compgen.
  switch (k) {
    case cli::arg_kind::file:
    case cli::arg_kind::path:
      return "_corvane_files -f";
    case cli::arg_kind::directory:
      return "_corvane_files -d";
    // Returning without filling COMPREPLY offers nothing, rather than file names where they make
    // no sense. A choice lands here too, but bash_corvane replaces its action.
    default:
      return "return 0";
  }
}

// Writes the script as fixed pieces around two walks over cli::commands(): the first lists the
// command names, the second gives each command a branch. On a Tab the script tries the command
// name first, then the value of the option before the cursor, then option names if the word starts
// with a dash, and file names last.
void bash_corvane(const std::string &path) {
  out_file o(path);
  o.put("# bash completion for corvane, made from its option table\n");
  // The helper reads cur, a local of _corvane, through bash's dynamic scoping, so it works only
  // when called from there. mapfile -t makes one entry of each output line, which keeps a file
  // name with blanks whole.
  o.put(
      "_corvane_files() {\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  mapfile -t COMPREPLY < <(compgen \"$1\" -- \"$cur\")\n"
      "}\n\n");
  o.put(
      "_corvane() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W '");
  for (const cli::command &c : cli::commands()) o.put(std::string(c.name) + " ");
  o.put(
      "--help --version' -- \"$cur\")\n"
      "    return 0\n"
      "  fi\n"
      "  local opts\n"
      "  case ${COMP_WORDS[1]} in\n");
  for (const cli::command &c : cli::commands()) {
    // names collects the words for opts; cases collects a branch for each option that takes a
    // value.
    std::string names, cases;
    for (const cli::option &opt : c.options) {
      names += std::string(opt.name) + " ";
      if (opt.alias != nullptr) names += std::string(opt.alias) + " ";
      // A flag has no value, so the word after it must be completed as if the flag were not there.
      if (opt.arg == nullptr) continue;
      std::string pattern = opt.name;
      // Both spellings share one branch: --abc with alias -a gives the pattern --abc|-a.
      if (opt.alias != nullptr) (pattern += "|") += opt.alias;
      std::string action = bash_value(opt.kind);
      // compgen -W splits the choices itself. They must not be null for this kind, nor hold a
      // single quote, which would end the shell string.
      if (opt.kind == cli::arg_kind::choice)
        action = std::string("mapfile -t COMPREPLY < <(compgen -W '") + opt.choices +
                 "' -- \"$cur\"); return 0";
      cases += "        " + pattern + ") " + action + "; return 0 ;;\n";
    }
    o.put(std::string("    ") + c.name + ")\n      opts='" + names + "--help'\n");
    if (!cases.empty()) o.put("      case $prev in\n" + cases + "      esac\n");
    o.put("      ;;\n");
  }
  // An unknown command offers nothing. "$opts" is quoted so that the list reaches -W as one
  // argument.
  o.put(
      "    *) return 0 ;;\n"
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$opts\" -- \"$cur\")\n"
      "  else\n"
      "    _corvane_files -f\n"
      "  fi\n"
      "}\n"
      "complete -F _corvane corvane\n");
}

// Follows the order of bash_corvane without the command step: an option's value, then option names
// after a dash, then file names. One walk writes the case branches and gathers names on the way,
// so names can only be written after esac.
void bash_unxz(const std::string &path) {
  out_file o(path);
  o.put("# bash completion for corvane-unxz, made from its option table\n");
  o.put(
      "_corvane_unxz() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  case $prev in\n");
  std::string names;
  for (const unxz::option &opt : unxz::options()) {
    names += std::string(opt.name) + " ";
    if (opt.alias != nullptr) names += std::string(opt.alias) + " ";
    if (opt.arg == nullptr) continue;
    // --mode offers its three words; the options that take a number offer nothing. The pattern is
    // the name alone, since the table's one alias belongs to --help, a flag.
    if (opt.choices != nullptr)
      o.put(std::string("    ") + opt.name + ") mapfile -t COMPREPLY < <(compgen -W '" +
            opt.choices + "' -- \"$cur\"); return 0 ;;\n");
    else
      o.put(std::string("    ") + opt.name + ") return 0 ;;\n");
  }
  o.put(
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W '" +
      names +
      "' -- \"$cur\")\n"
      "  else\n"
      "    compopt -o filenames 2>/dev/null\n"
      "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "  fi\n"
      "}\n"
      "complete -F _corvane_unxz corvane-unxz\n");
}

// zsh's action for a value of kind k.
std::string zsh_value(const char *arg, cli::arg_kind k, const char *choices) {
  // The tail of an _arguments spec is :message:action, so a bare colon in arg would end the
  // message early; zsh_text escapes it. DIR of kind directory gives :DIR:_files -/.
  std::string a = std::string(":") + zsh_text(arg) + ":";
  switch (k) {
    case cli::arg_kind::file:
    case cli::arg_kind::path:
      return a + "_files";
    case cli::arg_kind::directory:
      return a + "_files -/";
    case cli::arg_kind::choice:
      return a + "(" + choices + ")";
    default:
      // A single blank is zsh's action for a value that is required but has no matches to offer.
      return a + " ";
  }
}

// Writes two levels of _arguments. The outer one completes the command name and sets state; for
// the later arguments, a case on $line[1] picks the inner call with that command's options and
// operands.
void zsh_corvane(const std::string &path) {
  out_file o(path);
  o.put("#compdef corvane\n# zsh completion for corvane, made from its option table\n\n");
  o.put(
      "_corvane() {\n"
      "  local curcontext=$curcontext state line\n"
      "  local -a commands\n"
      "  commands=(\n");
  // _describe splits each entry at the first bare colon, into name and description.
  for (const cli::command &c : cli::commands())
    o.put(std::string("    '") + c.name + ":" + zsh_text(c.summary) + "'\n");
  // '(- *)' withdraws the other options and operands once --help or --version is given. The *::
  // form narrows the words to the later arguments, so a command's operands count from 1 again.
  o.put(
      "  )\n"
      "  _arguments -C '(- *)--help[print the usage]' '(- *)--version[print the version]' \\\n"
      "    '1: :->command' '*:: :->args' && return 0\n"
      "  case $state in\n"
      "    command) _describe -t commands 'corvane command' commands ;;\n"
      "    args)\n"
      "      case $line[1] in\n");
  for (const cli::command &c : cli::commands()) {
    o.put(std::string("        ") + c.name + ")\n          _arguments \\\n");
    for (const cli::option &opt : c.options) {
      std::string entry;
      std::string names = opt.name;
      // The inner quotes close and reopen the string put around entry, so that zsh expands the
      // braces into one spec per spelling. The list in parentheses keeps one spelling from being
      // offered after the other: '(--abc -a)'{--abc,-a}'[help]'.
      if (opt.alias != nullptr)
        names = std::string("(") + opt.name + " " + opt.alias + ")'{" + opt.name + "," + opt.alias +
                "}'";
      entry = std::string(opt.repeatable ? "*" : "") + names + "[" + zsh_text(opt.help) + "]";
      if (opt.arg != nullptr) entry += zsh_value(opt.arg, opt.kind, opt.choices);
      o.put("            '" + entry + "' \\\n");
    }
    o.put("            '(- *)--help[this command'\\''s usage]' \\\n");
    // Each operand by its place; a path completes file names.
    std::string operands = c.operands;
    int n = 1;
    // Splits at single blanks; n counts the operands from 1. "FILE DIR" gives 1:FILE:_files and
    // 2:DIR:_files -/, and an empty string gives no spec.
    for (size_t pos = 0; pos < operands.size(); ++n) {
      size_t end = operands.find(' ', pos);
      if (end == std::string::npos) end = operands.size();
      const std::string word = operands.substr(pos, end - pos);
      o.put("            '" + std::to_string(n) + ":" + word + ":" +
            (word == "DIR" ? "_files -/" : "_files") + "' \\\n");
      // Steps over the blank; after the last word pos is past the end, which stops the loop.
      pos = end + 1;
    }
    // The spec before it ends in a backslash, so this ;; continues that line and closes both the
    // call and the branch.
    o.put("          ;;\n");
  }
  // zsh loads the file as the body of _corvane, so the first run only defines the inner function;
  // the last line calls it so that the first Tab completes too.
  o.put(
      "      esac ;;\n"
      "  esac\n"
      "}\n\n"
      "_corvane \"$@\"\n");
}

// Needs no function around it: the file is loaded as a function body, and this body is a single
// _arguments call.
void zsh_unxz(const std::string &path) {
  out_file o(path);
  o.put(
      "#compdef corvane-unxz\n# zsh completion for corvane-unxz, made from its option "
      "table\n\n_arguments \\\n");
  for (const unxz::option &opt : unxz::options()) {
    std::string names = opt.name;
    if (opt.alias != nullptr)
      names =
          std::string("(") + opt.name + " " + opt.alias + ")'{" + opt.name + "," + opt.alias + "}'";
    std::string entry = names + "[" + zsh_text(opt.help) + "]";
    // The choices decide the action here, not a kind as in zsh_value. --mode ends in
    // :one-shot|fixed|on-demand:(one-shot fixed on-demand), --threads in :N: and a blank.
    if (opt.choices != nullptr)
      entry += std::string(":") + zsh_text(opt.arg) + ":(" + opt.choices + ")";
    else if (opt.arg != nullptr)
      entry += std::string(":") + zsh_text(opt.arg) + ": ";
    o.put("  '" + entry + "' \\\n");
  }
  // Ends the command, so it has no trailing backslash; being last, it lets the option lines above
  // all carry one.
  o.put("  '1:FILE:_files'\n");
}

}  // namespace

// Makes the directories, then runs the six writers, each of which closes its file before the next
// starts. A wrong argument count exits 2, a file that cannot be opened 1; files written before a
// failure stay.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: corvane-docgen OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The empty suffix makes OUTDIR itself, which has to exist before its subdirectories; its
  // parents are not made. Results are ignored because the directories are there already on a
  // rebuild, and one that is really missing shows when out_file opens a file in it.
  for (const char *sub : {"", "/man", "/bash", "/zsh"}) mkdir((dir + sub).c_str(), 0755);
  man_corvane(dir + "/man/corvane.1");
  man_unxz(dir + "/man/corvane-unxz.1");
  bash_corvane(dir + "/bash/corvane");
  bash_unxz(dir + "/bash/corvane-unxz");
  zsh_corvane(dir + "/zsh/_corvane");
  zsh_unxz(dir + "/zsh/_corvane-unxz");
  return 0;
}

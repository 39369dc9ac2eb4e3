// Runs the real launcher and makes the bundles it runs: a probe program
// compiled by this tree's C compiler, given the 256-character placeholders by
// patchelf, packed with its loader and C library by GNU tar, compressed by
// xz and attached to a copy of the launcher by objcopy.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/common/empty_root.h"
#include "tests/common/files.h"
#include "tests/common/generated.h"
#include "tests/common/process.h"
#include "tests/common/temp_dir.h"

// True when aarch64 programs run through qemu-user here.
bool emulated();
// realpath, "" when it fails; the last component of a path.
std::string real(const std::string &path);
std::string base_name(const std::string &path);

// Makes this process the reaper of its orphaned descendants, so that a test
// can tell whether a launcher left any process behind; false where that
// cannot be done (qemu-user does not emulate it).
bool become_subreaper();
// Waits until the main thread of pid sleeps in a wait for its child (as the
// launcher does while its program runs) with signo no longer pending: it
// has taken signo and returned from its handler. For a signal the launcher
// does not pass on, which leaves no other trace. Under qemu-user both are
// read of the emulator's thread, which takes the host's signal at once but
// enters the host's wait again only after the emulated handler has run.
// False when timeout_ms pass first.
bool took_signal_and_waits(pid_t pid, int signo, int timeout_ms);
// Starts program in a session of its own whose controlling terminal is a
// new pseudo-terminal, with env (NAME=value) added; *master gets the
// terminal's other side. -1 when no terminal can be made.
pid_t start_on_terminal(const std::string &program, const std::vector<std::string> &env,
                        int *master);

// POSIX extended regular expression search.
bool matches(const std::string &text, const std::string &re);
// The regex of the launcher's one line "NAME: message" on standard error;
// message is a regex.
std::string line_re(const std::string &launcher, const std::string &message);
// Reads fd a byte at a time until what was read contains needle, or
// timeout_ms pass without data; what was read.
std::string read_until(int fd, const std::string &needle, int timeout_ms);
// text with every from replaced by to.
std::string replace_all(std::string text, const std::string &from, const std::string &to);
// "NAME=value" lines of a probe report as a map.
std::map<std::string, std::string> parse_report(const std::string &out);

// How one bundle launcher is made.
struct bundle_options {
  enum encoding { XZ, RAW, NO_SECTION } encoding = XZ;
  bool prog_link = true;
  bool loader = true;
  bool end_blocks = true;             // false: the tar stream ends after the last data
  std::string xz_flags = "";          // extra flags for xz
  std::string payload = "";           // regular file "payload", the last member, when not empty
  std::string view_record = "";       // the member .corvane.view, when not empty
  bool truncate_program = false;      // cut the program's section header table
  std::string prog_target = "probe";  // where .corvane.prog points
  const char *prog_mode = "755";      // the program's permission bits
  std::function<void(std::string &)> damage = nullptr;  // applied to the section bytes
  // Runs from the cache: a .corvane.cache record naming cache_program, with
  // the section's digest as sha256sum prints it; cache_record, when set, is
  // the record's text instead.
  bool cache = false;
  std::string cache_program = "probe";
  std::string cache_record = "";
};

// The fixture's scratch directory (removed at exit) and the launcher paths.
const std::string &scratch();
std::string launcher_path();
// Makes (once per name) a launcher carrying a bundle built with opts.
std::string make_bundle(const std::string &name, const bundle_options &opts = {});
// The SHA-256 of a file in hex, as sha256sum prints it.
std::string sha256sum(const std::string &path);
// A fresh empty directory under scratch().
std::string fresh_dir(const std::string &name);
// Runs bundle l with CORVANE_THREADS=threads, keeping its directory, and
// returns a listing of the unpacked tree with the payload's checksum (empty,
// with a failure, when nothing was kept).
std::string unpacked(const std::string &l, const std::string &threads, const std::string &name);

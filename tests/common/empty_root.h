// Running a program as the only program of an empty root: a private mount
// namespace and a chroot holding the program, /tmp, /proc and the files a
// test asks for, so nothing of the host's libraries is there to be found.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/common/process.h"

// True when this test may make a private mount namespace (it runs as root
// and unshare works here); otherwise false with why.
bool can_unshare_mount(std::string *why);
// True when this test may make an empty root (a private mount namespace and
// chroot); otherwise false with why.
bool can_make_empty_root(std::string *why);

// The one skip rule for tests that need an empty root.
#define SKIP_UNLESS_EMPTY_ROOT()                                     \
  do {                                                               \
    std::string skip_why_;                                           \
    if (!can_make_empty_root(&skip_why_)) GTEST_SKIP() << skip_why_; \
  } while (0)

struct empty_root {
  // The root: made when missing and left for the test to look into; empty:
  // a scratch directory removed after the run.
  std::string dir = "";
  std::string program = "";  // copied into the root as /name
  std::string name = "";     // empty: the last component of program
  std::string exec_as = "";  // the path chroot runs it by; empty: "/" + name
  bool proc = true;          // mount /proc in the root
  // Files to make inside the root: path in the root, content (the
  // directories above them are made).
  std::vector<std::pair<std::string, std::string>> files = {};
  env_edits env = {};      // for the program
  std::string input = "";  // the whole of its stdin
  // Device nodes of the host to give the root at the same paths
  // ("/dev/null", "/dev/urandom"), bound in the namespace.
  std::vector<std::string> devices = {};
  bool ptys = false;  // a private /dev/pts and /dev/ptmx, for terminals
  // A host where nothing is both writable and executable: the root bound
  // read-only onto itself, /tmp a tmpfs mounted rw,noexec,nosuid,nodev
  // (with /proc and the devices the only other mounts). What /tmp holds
  // after the run, one name a line, goes to *tmp_left when it is set.
  bool locked = false;
  std::string *tmp_left = nullptr;
};

// Makes root (the directories /tmp, mode 1777, and /proc, the program and
// the files) and runs the program there with args. A failure to make the
// root is the result of the step that failed.
run_result run_in_empty_root(const empty_root &root, const std::vector<std::string> &args);

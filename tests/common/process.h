// Running programs from tests: one started process with its output in pipes,
// and one result type for everything run that way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// How a run ended. exit_status is what a shell's $? reports: the exit status,
// or 128 + N when the process was killed by signal N (the launcher ends with
// the same number when its program was killed). term_signal tells the two
// apart: N when killed by signal N, otherwise 0.
struct run_result {
  int exit_status = -1;  // -1: it could not be waited for
  int term_signal = 0;
  bool timed_out = false;  // killed by the kit because the timeout passed
  std::string out, err;
};

// Environment edits: "NAME=value" sets, "-NAME" removes.
using env_edits = std::vector<std::string>;

struct run_options {
  env_edits env = {};       // applied to this process's environment
  std::string cwd = "";     // working directory; empty: this process's
  std::string input = "";   // the whole of stdin (empty: stdin is empty)
  bool empty_argv = false;  // exec with no arguments at all, not even argument 0
  int timeout_ms = -1;      // kill the process after this long; -1: wait for ever
};

// A started process whose stdout and stderr are pipes.
struct process {
  pid_t pid = -1;
  int out = -1, err = -1;
  int timeout_ms = -1;
  // Reads stdout up to and including the next newline, waiting at most
  // timeout_ms; "" on timeout or end of file.
  std::string read_line(int wait_ms);
  // Reads both pipes to their end and reaps the process (killing it once
  // the start's timeout has passed).
  run_result finish();
};

// Starts argv[0] (looked up in PATH when it holds no '/') with argv. Exit
// status 126: the working directory could not be entered; 127: no exec.
process start(const std::vector<std::string> &argv, const run_options &opts = {});
run_result run(const std::vector<std::string> &argv, const run_options &opts = {});
// Runs a command line with /bin/sh -c.
run_result sh(const std::string &command, const run_options &opts = {});
// Runs a command line with /bin/sh -c under "set -e"; fails the current test
// (and returns false) when it fails. *out gets its stdout.
bool sh_ok(const std::string &command, std::string *out = nullptr);

// Polls until pred holds, for at most timeout_ms; pred's last result. For
// states that announce themselves by no event a test could wait on.
bool eventually(const std::function<bool()> &pred, int timeout_ms);

// Waits until pid, any process (not only a child of this one), has ended,
// for at most timeout_ms; true when it has (a zombie not yet reaped has).
// Through a pidfd, which becomes readable at the end; polled only where
// pidfds are missing.
bool when_process_ends(pid_t pid, int timeout_ms);
// Reaps this process's children, own and adopted (see PR_SET_CHILD_SUBREAPER),
// as they end, until none is left, for at most timeout_ms; true when none is
// left. Woken by SIGCHLD, held blocked meanwhile so that no end is missed.
bool no_children_left(int timeout_ms);

// s quoted for a shell command line.
std::string quote(const std::string &s);

// One run of a program under ptrace, following every process and thread it
// starts (fork, vfork, clone, exec), that records the paths its successful
// calls opened, executed, looked up, read as links or listed.
//
// The run: the program file as given (argv[0] as the request says), in this
// process's working directory and environment, in a session of its own (so
// it has no controlling terminal to wait on), with stdin, stdout and stderr
// on /dev/null. It ends when the program (the process started) has ended:
// what it left running (a daemon, a server) is then given a short grace,
// SIGTERM, another grace, and SIGKILL, and what those processes opened
// until they ended counts. The timeout bounds the whole run: when it
// passes, every traced process is killed. No traced process outlives the
// tracer, however the tracer ends: every one is traced with
// PTRACE_O_EXITKILL (inherited by each process it starts, and sent by the
// kernel when the tracer dies, even of SIGKILL), and the program carries
// PR_SET_PDEATHSIG for the moment before that option is set. A process
// group would not do: a daemon leaves it with setsid. A seccomp filter
// stops the run at the watched calls only; where the kernel refuses the
// filter, every call stops it (slower, the same paths). Nothing is traced
// in processes the run starts outside ptrace's reach (none: children are
// followed from their first instruction).
//
// Relative paths are resolved against the calling thread's working
// directory or directory descriptor at the call, and every path is made
// absolute and normalized lexically. Calls that fail are not recorded.
#pragma once

#ifndef CORVANE_INSIDE_TRACE
#error "private to tools/corvane/trace: include tools/corvane/trace/trace.h"
#endif

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane {

// What the run did with a path (bits, combined over every call).
enum trace_use_bits : uint8_t {
  TRACE_READ = 1,    // opened without writing
  TRACE_WRITE = 2,   // opened for writing, created or truncated
  TRACE_EXEC = 4,    // executed
  TRACE_LOOKUP = 8,  // stat, access: found
  TRACE_LINK = 16,   // readlink: a symbolic link
  TRACE_LIST = 32,   // a directory whose entries were read
};

struct trace_request {
  std::string program;            // executed as given, never looked up in PATH
  std::vector<std::string> argv;  // argv[0] first
  int timeout_ms = 60000;
  bool watch_every_call = false;  // no seccomp filter: for tests of both ways
  int grace_ms = 1000;  // after the program's exit before SIGTERM, and again before SIGKILL
};

// A process the program left running, ended after the program's exit.
struct trace_ended {
  pid_t pid = 0;
  std::string exe;      // its executable, or its command name when that is gone
  bool killed = false;  // SIGTERM did not end it: SIGKILL did
};

struct trace_report {
  std::map<std::string, uint8_t> paths;  // absolute path -> trace_use_bits
  int exit_status = -1;                  // the program's, as a shell's $? would say
  int term_signal = 0;                   // N when it was killed by signal N
  bool timed_out = false;
  std::vector<trace_ended> ended;  // left running by the program, ended by the tracer
  bool filtered = false;           // the seccomp filter was in place
  size_t processes = 0;            // tasks traced: processes and threads
  uint64_t calls = 0;              // watched calls seen
  double seconds = 0;
};

// Runs the request. False with one line in err when the program could not
// be started or traced (ptrace refused, no such file); the program's own
// failure is not one (it is in the report).
[[nodiscard]] bool trace_program(const trace_request &req, trace_report *out, std::string *err);

}  // namespace corvane

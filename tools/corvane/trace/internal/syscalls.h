// The system calls a traced run is watched for, and what a successful one
// says about a path. Host architecture only: the numbers are this build's
// own (<sys/syscall.h>), so the tracer follows programs of the machine it
// runs on, never those of another class or machine run by it.
#pragma once

#ifndef CORVANE_INSIDE_TRACE
#error "private to tools/corvane/trace: include tools/corvane/trace/trace.h"
#endif

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace corvane {

enum class path_use : uint8_t {
  opened,     // open, openat, openat2, creat (a directory opened is not listed yet)
  executed,   // execve, execveat
  looked_up,  // stat, lstat, newfstatat, statx, access, faccessat(2): it exists
  read_link,  // readlink, readlinkat
  listed,     // getdents, getdents64: the directory the descriptor names was read
};

struct syscall_shape {
  int nr = -1;
  path_use use = path_use::opened;
  int dirfd_arg = -1;     // argument holding the directory descriptor; -1: AT_FDCWD
  int path_arg = -1;      // argument holding the path; -1: the call names a descriptor
  int fd_arg = -1;        // for listings, the descriptor read
  int flags_arg = -1;     // open flags, or AT_* flags where AT_EMPTY_PATH may name dirfd itself
  bool at_flags = false;  // flags_arg holds AT_* flags (else open flags)
  bool how_arg = false;   // openat2: flags_arg points to a struct open_how
  bool creates = false;   // creat: always writes
};

// The shape of system call nr, or null when the tracer ignores it.
const syscall_shape *find_syscall(uint64_t nr);

// This machine's AUDIT_ARCH_ value, which the kernel reports with each call.
uint32_t host_audit_arch();

// A seccomp program that stops the traced process (SECCOMP_RET_TRACE) at
// the watched calls of this architecture and lets every other call run.
std::vector<sock_filter> watch_filter();

}  // namespace corvane

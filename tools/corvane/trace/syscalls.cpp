/*
 * Keeps one table of the system calls that name a file, with the argument positions of path,
 * directory descriptor and flags. watch_filter turns its numbers into a seccomp program that stops
 * a process at those calls, and find_syscall gives the shape by which the tracer reads the
 * arguments at such a stop. Both read the same table, so a call added there is stopped at and
 * decoded alike.
 */
#include "tools/corvane/trace/internal/syscalls.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>

namespace corvane {
namespace {

constexpr syscall_shape path_call(int nr, path_use use, int path_arg) {
  syscall_shape s;
  s.nr = nr;
  s.use = use;
  s.path_arg = path_arg;
  return s;
}

constexpr syscall_shape at_call(int nr, path_use use, int flags_arg, bool at_flags) {
  syscall_shape s;
  s.nr = nr;
  s.use = use;
  s.dirfd_arg = 0;
  s.path_arg = 1;
  s.flags_arg = flags_arg;
  s.at_flags = at_flags;
  return s;
}

constexpr syscall_shape with_flags(syscall_shape s, int flags_arg) {
  s.flags_arg = flags_arg;
  return s;
}

// Leaves path_arg alone: decode takes the path from the descriptor where path_arg is negative.
constexpr syscall_shape listing(int nr) {
  syscall_shape s;
  s.nr = nr;
  s.use = path_use::listed;
  s.fd_arg = 0;
  return s;
}

// The legacy calls without a directory descriptor exist on x86-64 but not
// on AArch64, whose C library uses the *at forms only.
const auto SHAPES = [] {
  // At most 17 of the 20 slots are filled, when each #ifdef holds. t[n++] checks no bound, so the
  // size must grow with the table.
  std::array<syscall_shape, 20> t{};
  size_t n = 0;
#ifdef SYS_open
  t[n++] = with_flags(path_call(SYS_open, path_use::opened, 0), 1);
#endif
#ifdef SYS_creat
  {
    syscall_shape s = path_call(SYS_creat, path_use::opened, 0);
    // creat has no flags argument from which decode could tell that it writes.
    s.creates = true;
    t[n++] = s;
  }
#endif
  t[n++] = at_call(SYS_openat, path_use::opened, 2, false);
#ifdef SYS_openat2
  {
    syscall_shape s = at_call(SYS_openat2, path_use::opened, 2, false);
    // The third argument points to a struct open_how, whose first eight bytes are the flags.
    s.how_arg = true;
    t[n++] = s;
  }
#endif
  t[n++] = path_call(SYS_execve, path_use::executed, 0);
  t[n++] = at_call(SYS_execveat, path_use::executed, 4, true);
#ifdef SYS_stat
  t[n++] = path_call(SYS_stat, path_use::looked_up, 0);
#endif
#ifdef SYS_lstat
  t[n++] = path_call(SYS_lstat, path_use::looked_up, 0);
#endif
  t[n++] = at_call(SYS_newfstatat, path_use::looked_up, 3, true);
  t[n++] = at_call(SYS_statx, path_use::looked_up, 2, true);
#ifdef SYS_access
  t[n++] = path_call(SYS_access, path_use::looked_up, 0);
#endif
  t[n++] = at_call(SYS_faccessat, path_use::looked_up, -1, true);
#ifdef SYS_faccessat2
  t[n++] = at_call(SYS_faccessat2, path_use::looked_up, 3, true);
#endif
#ifdef SYS_readlink
  t[n++] = path_call(SYS_readlink, path_use::read_link, 0);
#endif
  t[n++] = at_call(SYS_readlinkat, path_use::read_link, -1, true);
#ifdef SYS_getdents
  t[n++] = listing(SYS_getdents);
#endif
  t[n++] = listing(SYS_getdents64);
  // Zero is a real call number, so spare slots get -1, which both readers of the table pass over.
  for (size_t i = n; i < t.size(); ++i) t[i].nr = -1;
  return t;
}();

}  // namespace

// The result points into the static table, so a pending call may keep it across stops.
const syscall_shape *find_syscall(uint64_t nr) {
  for (const syscall_shape &s : SHAPES)
    if (s.nr >= 0 && static_cast<uint64_t>(s.nr) == nr) return &s;
  return nullptr;
}

uint32_t host_audit_arch() {
#if defined(__x86_64__)
  return AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  return AUDIT_ARCH_AARCH64;
#else
#error "the tracer knows x86-64 and AArch64 only"
#endif
}

std::vector<sock_filter> watch_filter() {
  std::vector<int> nrs;
  for (const syscall_shape &s : SHAPES)
    if (s.nr >= 0) nrs.push_back(s.nr);
  std::vector<sock_filter> f;
  // Calls of another ABI (32-bit x86 on x86-64) run unwatched.
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, host_audit_arch(), 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  // Each comparison jumps to the TRACE return after the last one.
  const size_t count = nrs.size();
  // A jump counts from the next instruction. With three numbers the comparisons sit at 4, 5 and 6,
  // ALLOW at 7 and TRACE at 8: the first jumps 3 from 5, the last 1 from 7. The offset is eight
  // bits wide, so the table must stay below 256 calls.
  for (size_t i = 0; i < count; ++i)
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nrs[i]),
                         static_cast<uint8_t>(count - i), 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  return f;
}

}  // namespace corvane

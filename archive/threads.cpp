// How many worker threads to run: the CPUs the process may use.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "archive/archive.h"

namespace {

// Reads a small text file whole; false when it cannot be read. (No stdio:
// its scanf would add more to the static launcher than all of this.)
bool read_small(const char *path, char *buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// The decimal number at *p, skipping blanks first; false when there is none.
bool parse_number(const char **p, long long *out) {
  while (**p == ' ' || **p == '\t') ++*p;
  if (**p < '0' || **p > '9') return false;
  long long v = 0;
  while (**p >= '0' && **p <= '9' && v < (1LL << 50)) v = v * 10 + (*(*p)++ - '0');
  *out = v;
  return true;
}

// The CPUs a cgroup CPU quota allows, rounded up; 0 when no quota is set or
// none can be read (cgroup v2 "QUOTA PERIOD" or "max PERIOD", then v1).
unsigned cgroup_cpus() {
  char buf[64];
  long long quota = 0, period = 0;
  const char *p = buf;
  if (read_small("/sys/fs/cgroup/cpu.max", buf, sizeof buf)) {
    if (!parse_number(&p, &quota) || !parse_number(&p, &period)) return 0;
  } else {
    if (!read_small("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", buf, sizeof buf) ||
        !parse_number(&p, &quota))
      return 0;  // no quota file, or -1: no quota
    p = buf;
    if (!read_small("/sys/fs/cgroup/cpu/cpu.cfs_period_us", buf, sizeof buf) ||
        !parse_number(&p, &period))
      return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return cpus > ARCHIVE_MAX_THREADS ? ARCHIVE_MAX_THREADS : static_cast<unsigned>(cpus);
}

}  // namespace

unsigned archive_default_threads() {
  cpu_set_t set;
  unsigned n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) n = static_cast<unsigned>(count);
  }
  const unsigned quota = cgroup_cpus();
  if (quota != 0 && quota < n) n = quota;
  return n > ARCHIVE_MAX_THREADS ? ARCHIVE_MAX_THREADS : n;
}

bool archive_parse_threads(const char *text, unsigned *out) {
  if (text == nullptr || *text == '\0') return false;
  unsigned v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > ARCHIVE_MAX_THREADS) return false;
  }
  *out = v;
  return true;
}

// The usable CPU count. No stdio: its scanf would add more to the static
// launcher than all of this.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

#include "cpu/cpu.h"

namespace {

// No quota can sensibly ask for more; it keeps the arithmetic small.
constexpr long long QUOTA_CPUS_MAX = 1 << 20;

// Reads the small text file dir/name whole; false when it cannot be read.
bool read_small(const char *dir, const char *name, char *buf, size_t size) {
  char path[512];
  const size_t dl = strlen(dir), nl = strlen(name);
  if (dl + 1 + nl + 1 > sizeof path) return false;
  memcpy(path, dir, dl);
  path[dl] = '/';
  memcpy(path + dl + 1, name, nl + 1);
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
  // Saturates, but reads every digit so that the next number starts after it.
  for (; **p >= '0' && **p <= '9'; ++*p)
    if (v < (1LL << 50)) v = v * 10 + (**p - '0');
  *out = v;
  return true;
}

}  // namespace

unsigned cpu_quota_count(const char *cgroup_root) {
  char buf[64];
  long long quota = 0, period = 0;
  const char *p = buf;
  if (read_small(cgroup_root, "cpu.max", buf, sizeof buf)) {
    if (!parse_number(&p, &quota) || !parse_number(&p, &period)) return 0;
  } else {
    if (!read_small(cgroup_root, "cpu/cpu.cfs_quota_us", buf, sizeof buf) ||
        !parse_number(&p, &quota))
      return 0;  // no quota file, or -1: no quota
    p = buf;
    if (!read_small(cgroup_root, "cpu/cpu.cfs_period_us", buf, sizeof buf) ||
        !parse_number(&p, &period))
      return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(cpus > QUOTA_CPUS_MAX ? QUOTA_CPUS_MAX : cpus);
}

unsigned cpu_usable_count() {
  cpu_set_t set;
  unsigned n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) n = static_cast<unsigned>(count);
  }
  const unsigned quota = cpu_quota_count("/sys/fs/cgroup");
  if (quota != 0 && quota < n) n = quota;
  return n;
}

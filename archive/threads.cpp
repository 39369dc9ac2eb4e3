// How many worker threads to run: the CPUs the process may use.
#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "archive/archive.h"

namespace {

// The CPUs a cgroup CPU quota allows, rounded up; 0 when no quota is set or
// none can be read (cgroup v2 first, then v1).
unsigned cgroup_cpus() {
  long long quota = -1, period = 0;
  if (FILE *f = fopen("/sys/fs/cgroup/cpu.max", "re")) {
    char q[32] = "";
    if (fscanf(f, "%31s %lld", q, &period) == 2 && q[0] != 'm') quota = atoll(q);
    fclose(f);
  } else {
    FILE *fq = fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "re");
    FILE *fp = fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "re");
    if (fq != nullptr && fp != nullptr && fscanf(fq, "%lld", &quota) == 1 &&
        fscanf(fp, "%lld", &period) == 1) {
    } else {
      quota = -1;
    }
    if (fq != nullptr) fclose(fq);
    if (fp != nullptr) fclose(fp);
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

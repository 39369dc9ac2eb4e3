// The usable CPU count follows the affinity mask and a cgroup CPU quota.
#include "cpu/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <string>

#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace {

// Narrows the mask to one CPU, then two, and restores it each time. The final check shows that the
// count is computed afresh and not remembered from a narrower mask.
TEST(Cpu, UsableCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = cpu_usable_count();
  EXPECT_GE(all, 1u);
  // An upper bound and not an equality, since a CPU quota can push the count below the mask's
  // size.
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  // The first one or two allowed CPUs, as taskset -c would give.
  for (int want : {1, 2}) {
    if (CPU_COUNT(&saved) < want) continue;
    SCOPED_TRACE(want);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, got = 0; c < CPU_SETSIZE && got < want; c++) {
      if (CPU_ISSET(c, &saved)) {
        CPU_SET(c, &some);
        got++;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    // A quota may already hold the count under want: with all at 1 and two CPUs in the mask, the
    // answer stays 1.
    EXPECT_EQ(cpu_usable_count(), std::min(all, static_cast<unsigned>(want)));
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  }
  EXPECT_EQ(cpu_usable_count(), all);
}

// Each row lays out a small cgroup tree and asks for its quota in whole CPUs, where 0 means no
// usable limit. Fractions round up: 150000 over 100000 is 1.5 and gives 2. The last row's quota
// does not fit in 64 bits and must come out as 1048576.
TEST(Cpu, QuotaFromEitherCgroupVersion) {
  struct file {
    const char *name, *text;
  };
  struct {
    const char *what;
    file files[2];
    unsigned want;
  } const rows[] = {
      {"v2: two CPUs", {{"cpu.max", "200000 100000\n"}, {}}, 2},
      {"v2: a part of a CPU rounds up", {{"cpu.max", "150000 100000\n"}, {}}, 2},
      {"v2: a tenth of a CPU is one", {{"cpu.max", "10000 100000\n"}, {}}, 1},
      {"v2: no quota", {{"cpu.max", "max 100000\n"}, {}}, 0},
      {"v2: no period", {{"cpu.max", "200000\n"}, {}}, 0},
      {"v2: zero period", {{"cpu.max", "200000 0\n"}, {}}, 0},
      {"v2: empty", {{"cpu.max", ""}, {}}, 0},
      {"v1: three CPUs",
       {{"cpu/cpu.cfs_quota_us", "300000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1: no quota",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1: no period file", {{"cpu/cpu.cfs_quota_us", "300000\n"}, {}}, 0},
      {"no cgroup files", {{}, {}}, 0},
      {"a quota beyond reason is bounded", {{"cpu.max", "99999999999999999999 1\n"}, {}}, 1u << 20},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // A new directory for each row, so no quota file from an earlier row is found.
    temp_dir d;
    ASSERT_EQ(mkdir((d / "cpu").c_str(), 0755), 0);
    for (const file &f : r.files) {
      // Rows with fewer than two files leave null names in the rest.
      if (f.name == nullptr) continue;
      write_file(d / f.name, f.text);
    }
    EXPECT_EQ(cpu_quota_count(d.path().c_str()), r.want);
  }
}

}  // namespace

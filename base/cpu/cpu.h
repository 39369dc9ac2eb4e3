// How many CPUs this process may use: the one rule behind every default
// thread count (the launcher's decoders, corvane-unxz, both of the
// producer's compressors). It honours the affinity mask (taskset, cpusets)
// and a cgroup CPU quota where one is set, which online-CPU counts do not.
//
// Nothing here allocates, prints or fails: the results are at least 1.
#pragma once

// The CPUs of the affinity mask, lowered to the cgroup CPU quota of
// /sys/fs/cgroup when one is set (rounded up); 1 when nothing can be read.
unsigned cpu_usable_count();

// The CPUs the cgroup quota under cgroup_root allows, rounded up: cgroup v2
// "QUOTA PERIOD" in cpu.max ("max PERIOD" is no quota), else v1
// cpu/cpu.cfs_quota_us and cpu/cpu.cfs_period_us. 0 when no quota is set or
// the files cannot be read. For tests; cpu_usable_count reads the real one.
unsigned cpu_quota_count(const char *cgroup_root);

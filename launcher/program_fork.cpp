// The program's fork, the child's last step before the exec, and the
// decoding threads that wait for the fork.
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include "archive/archive.h"
#include "launcher/internal.h"

namespace {

archive_parking *parked_workers = nullptr;
int fork_cpu = -1;  // where the launcher forked the program, for its child

}  // namespace

archive_parking *park_workers_until_fork() {
  // One parking for every extraction of the run (a cold cache start that
  // fell back to a fresh one extracts twice).
  if (parked_workers == nullptr) parked_workers = archive_parking_new();
  return parked_workers;
}

size_t release_parked_workers() {
  archive_parking *parking = parked_workers;
  parked_workers = nullptr;
  return archive_parking_release(parking);
}

void wake_parked_workers() {
  archive_parking_wake(parked_workers);
}

pid_t fork_program() {
  fork_cpu = sched_getcpu();
  pid_t pid = fork();
  // Parked threads count against a process limit (RLIMIT_NPROC, a cgroup's
  // pids.max) as tasks: without them the fork may fit.
  if (pid < 0 && errno == EAGAIN && release_parked_workers() > 0) pid = fork();
  return pid;
}

void settle_before_exec() {
  // The launcher waits for the program on the CPU it forked it on, and the
  // scheduler keeps a task that has just gone to sleep queued for a moment.
  // An exec meanwhile takes that CPU for a busy one and moves the program
  // to another, away from the caches that hold the files just written and
  // onto a CPU that may have to be woken first: on a quiet machine with six
  // CPUs, half the runs moved, and a small program's fork-to-end took a
  // quarter longer. Giving the CPU up once lets the launcher's entry go
  // first; where the child already runs elsewhere there is nothing to wait
  // for.
  if (sched_getcpu() == fork_cpu) sched_yield();
}

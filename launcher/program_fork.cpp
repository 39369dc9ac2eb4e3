// The program's fork, and the decoding threads that wait for it.
#include <errno.h>
#include <unistd.h>

#include "archive/archive.h"
#include "launcher/internal.h"

namespace {

archive_parking *parked_workers = nullptr;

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
  pid_t pid = fork();
  // Parked threads count against a process limit (RLIMIT_NPROC, a cgroup's
  // pids.max) as tasks: without them the fork may fit.
  if (pid < 0 && errno == EAGAIN && release_parked_workers() > 0) pid = fork();
  return pid;
}

// Where the workers of closed sources wait for their owner's release: the
// launcher forks its program with them parked, then ends them.
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "archive/internal.h"
#include "posix/linux_calls.h"

namespace {

struct parked_thread {
  pthread_t handle;
  pid_t tid;
};

}  // namespace

// Everything here is guarded by mu.
struct archive_parking {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t release_cv = PTHREAD_COND_INITIALIZER;  // parked workers wait for the release
  pthread_cond_t parked_cv = PTHREAD_COND_INITIALIZER;   // pipeline_stop waits for its workers
  bool released = false;
  parked_thread *threads = nullptr;  // handed over by stopped pipelines
  size_t count = 0;
  size_t reserved = 0;  // room promised to started pipelines, count included
};

namespace archive_internal {

bool parking_reserve(archive_parking *parking, unsigned workers) {
  pthread_mutex_lock(&parking->mu);
  const size_t want = parking->reserved + workers;
  auto *grown =
      static_cast<parked_thread *>(realloc(parking->threads, want * sizeof(parked_thread)));
  if (grown != nullptr) {
    parking->threads = grown;
    parking->reserved = want;
  }
  pthread_mutex_unlock(&parking->mu);
  return grown != nullptr;
}

void parking_wait(archive_parking *parking, unsigned *parked) {
  pthread_mutex_lock(&parking->mu);
  ++*parked;
  pthread_cond_broadcast(&parking->parked_cv);
  while (!parking->released) pthread_cond_wait(&parking->release_cv, &parking->mu);
  pthread_mutex_unlock(&parking->mu);
}

void parking_hand_over(archive_parking *parking, const pipeline *p) {
  pthread_mutex_lock(&parking->mu);
  while (p->parked < p->workers) pthread_cond_wait(&parking->parked_cv, &parking->mu);
  // parking_reserve made room for every worker p asked for.
  for (unsigned i = 0; i < p->workers; i++)
    parking->threads[parking->count++] = {p->threads[i], p->worker_state[i].tid};
  pthread_mutex_unlock(&parking->mu);
}

}  // namespace archive_internal

archive_parking *archive_parking_new() {
  auto *parking = static_cast<archive_parking *>(malloc(sizeof(archive_parking)));
  if (parking != nullptr) new (parking) archive_parking();
  return parking;
}

namespace {

// A joined thread still counts against RLIMIT_NPROC and a cgroup's pids.max
// until the kernel reaps it, a moment after the join returns; a fork right
// after the release could fail for it. The kernel refuses a signal for the
// thread once it is reaped. Bounded: a thread that lingers only costs the
// fork its retry.
void wait_until_reaped(pid_t tid) {
  const pid_t self = getpid();
  for (int i = 0; i < 2000 && linux_tgkill(self, tid, 0) == 0; i++) {
    if (i < 100) {
      sched_yield();
    } else {
      const timespec pause = {0, 10000};
      nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

void archive_parking_wake(archive_parking *parking) {
  if (parking == nullptr) return;
  pthread_mutex_lock(&parking->mu);
  parking->released = true;
  pthread_cond_broadcast(&parking->release_cv);
  pthread_mutex_unlock(&parking->mu);
}

size_t archive_parking_release(archive_parking *parking) {
  if (parking == nullptr) return 0;
  const int saved_errno = errno;
  pthread_mutex_lock(&parking->mu);
  parking->released = true;
  pthread_cond_broadcast(&parking->release_cv);
  const size_t count = parking->count;
  pthread_mutex_unlock(&parking->mu);
  for (size_t i = 0; i < count; i++) pthread_join(parking->threads[i].handle, nullptr);
  for (size_t i = 0; i < count; i++) wait_until_reaped(parking->threads[i].tid);
  free(parking->threads);
  parking->~archive_parking();
  free(parking);
  errno = saved_errno;
  return count;
}

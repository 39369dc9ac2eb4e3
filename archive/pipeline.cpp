// The block pipeline: worker threads decode blocks into a pool of buffers;
// the reader takes them in order, or a finished one ahead of a slow one when
// its bytes belong to the range it is reading.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "archive/internal.h"

namespace archive_internal {
namespace {

// Workers need little stack; a small one keeps an address-space limit
// (ulimit -v) meaningful for the blocks themselves.
constexpr size_t WORKER_STACK = 256 * 1024;

// Buffers beyond workers + 2, as many as fit in SPARE_BYTES (at most
// MAX_SPARE): block decode times vary about fourfold, and while the reader
// waits for a slow block the others finish theirs and would idle without a
// free buffer. Larger blocks get fewer spares or none.
constexpr size_t SPARE_BYTES = size_t{6} << 20;
constexpr unsigned MAX_SPARE = 3;

unsigned spare_slots(size_t slot_size, size_t blocks, unsigned workers) {
  if (slot_size == 0 || blocks <= size_t{workers} + 2) return 0;
  const size_t fit = SPARE_BYTES / slot_size;
  return fit < MAX_SPARE ? static_cast<unsigned>(fit) : MAX_SPARE;
}

// The block to decode next, or p->blocks when none may be claimed now (no
// free buffer, or none left in order). The early block goes first. No block
// after a failed one is claimed: after a failure nothing later is needed.
// Claimed blocks get a buffer from the pool.
size_t claim(pipeline *p) {
  if (p->free_count == 0) return p->blocks;
  size_t index = p->blocks;
  if (p->early < p->first_failed && !p->early_claimed) {
    p->early_claimed = true;
    index = p->early;
  } else {
    if (p->next == p->early) p->next++;
    if (p->next >= p->blocks || p->next >= p->first_failed) return p->blocks;
    index = p->next++;
  }
  p->slot_of[index] = p->free_slots[--p->free_count];
  return index;
}

void *worker_main(void *arg) {
  pipeline_worker *w = static_cast<pipeline_worker *>(arg);
  pipeline *p = w->p;
  w->tid = gettid();
  pthread_mutex_lock(&p->mu);
  for (;;) {
    size_t index = p->blocks;
    while (!p->stop && (index = claim(p)) == p->blocks) pthread_cond_wait(&p->work_cv, &p->mu);
    if (p->stop) break;
    uint8_t *const out = p->slots[p->slot_of[index]];
    pthread_mutex_unlock(&p->mu);

    // The buffer belongs to this block until the reader gives it back.
    const int rc = p->codec->decode(w->state, p->codec_state, index, out);

    pthread_mutex_lock(&p->mu);
    p->results[index] = rc;
    p->finished++;
    if (rc != 0 && index < p->first_failed) p->first_failed = index;
    pthread_cond_broadcast(&p->done_cv);
  }
  pthread_mutex_unlock(&p->mu);
  // Last touch of the pipeline: once counted in, it may be freed.
  if (p->parking != nullptr) parking_wait(p->parking, &p->parked);
  return nullptr;
}

// A block buffer. Huge pages where the kernel grants them: the workers fill
// many MiB each, and page faults taken by every worker at once contend on
// the process's memory map.
uint8_t *alloc_slot(size_t size) {
  constexpr size_t HUGE = size_t{2} << 20;
  if (size < HUGE) return static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
  const size_t rounded = (size + HUGE - 1) / HUGE * HUGE;
  void *p = aligned_alloc(HUGE, rounded);
  if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<uint8_t *>(p);
}

// Waits until block index has a result and returns it.
int wait_result(pipeline *p, size_t index) {
  pthread_mutex_lock(&p->mu);
  while (p->results[index] == RESULT_PENDING) pthread_cond_wait(&p->done_cv, &p->mu);
  const int rc = p->results[index];
  pthread_mutex_unlock(&p->mu);
  return rc;
}

// Gives block index's buffer back to the pool.
void free_slot(pipeline *p, size_t index) {
  pthread_mutex_lock(&p->mu);
  p->free_slots[p->free_count++] = p->slot_of[index];
  pthread_cond_broadcast(&p->work_cv);
  pthread_mutex_unlock(&p->mu);
}

// The buffer of the block handed out ahead by the last call goes back now.
void return_lent(pipeline *p) {
  if (p->lent == p->blocks) return;
  free_slot(p, p->lent);
  p->lent = p->blocks;
}

// The reader moves past block cur: its buffer goes back unless it was taken
// ahead (and so given back already).
void pass_block(pipeline *p) {
  if (!p->taken[p->cur]) free_slot(p, p->cur);
  p->cur++;
  p->cur_pos = 0;
  p->cur_ready = false;
}

// Passes what the reader is done with, without waiting: blocks taken ahead
// and a ready block whose bytes have all been read.
void pass_done(pipeline *p) {
  while (p->cur < p->blocks &&
         (p->taken[p->cur] || (p->cur_ready && p->cur_pos == p->sizes[p->cur])))
    pass_block(p);
}

// Where the reader stands: the offset of the next byte in order.
uint64_t position_of(const pipeline *p) {
  return p->offsets[p->cur] + p->cur_pos;
}

// Up to max bytes in order from block cur, which is ready: its result was
// seen under mu, so its buffer is whole and no worker writes it any more;
// slot_of[cur] was set under mu before that result. Read without the lock.
ptrdiff_t lend_in_order(pipeline *p, uint64_t max, const uint8_t **out) {
  const uint64_t left = p->sizes[p->cur] - p->cur_pos;
  const uint64_t n = left < max ? left : max;
  *out = p->slots[p->slot_of[p->cur]] + p->cur_pos;
  p->cur_pos += n;
  return static_cast<ptrdiff_t>(n);
}

// A finished, verified block after cur, not yet handed out, lying wholly
// inside the output below end; p->blocks when there is none. Called with mu
// held.
size_t find_ahead(const pipeline *p, uint64_t end) {
  for (size_t i = p->cur + 1; i < p->blocks && p->offsets[i + 1] <= end; i++)
    if (!p->taken[i] && p->results[i] == 0) return i;
  return p->blocks;
}

}  // namespace

bool pipeline_start(pipeline *p, const block_codec *codec, const void *codec_state,
                    const uint64_t *sizes, size_t blocks, size_t slot_size, unsigned workers,
                    archive_parking *parking) {
  p->codec = codec;
  p->codec_state = codec_state;
  p->sizes = sizes;
  p->blocks = blocks;
  p->slot_size = slot_size;
  p->requested = workers;
  const unsigned spare = spare_slots(slot_size, blocks, workers);
  p->pool = workers + 2 + spare;
  if (p->pool > blocks) p->pool = blocks < 2 ? 2 : static_cast<unsigned>(blocks);
  p->early = blocks;
  p->lent = blocks;
  // With a spare buffer, the costliest block is decoded first: in order it
  // would start only when the claims reached it and end last, with every
  // other block done and the reader waiting for it.
  if (spare > 0 && codec->cost != nullptr) {
    size_t heaviest = 0;
    uint64_t most = codec->cost(codec_state, 0);
    for (size_t i = 1; i < blocks; i++) {
      const uint64_t c = codec->cost(codec_state, i);
      if (c > most) {
        most = c;
        heaviest = i;
      }
    }
    p->early = heaviest;
  }
  p->first_failed = blocks;
  const size_t n = blocks == 0 ? 1 : blocks;
  p->results = static_cast<int *>(malloc(n * sizeof(int)));
  p->slot_of = static_cast<unsigned *>(calloc(n, sizeof(unsigned)));
  p->taken = static_cast<bool *>(calloc(n, sizeof(bool)));
  p->offsets = static_cast<uint64_t *>(malloc((blocks + 1) * sizeof(uint64_t)));
  p->slots = static_cast<uint8_t **>(calloc(p->pool, sizeof(uint8_t *)));
  p->free_slots = static_cast<unsigned *>(malloc(p->pool * sizeof(unsigned)));
  p->threads = static_cast<pthread_t *>(calloc(workers, sizeof(pthread_t)));
  p->worker_state = static_cast<pipeline_worker *>(calloc(workers, sizeof(pipeline_worker)));
  if (p->results == nullptr || p->slot_of == nullptr || p->taken == nullptr ||
      p->offsets == nullptr || p->slots == nullptr || p->free_slots == nullptr ||
      p->threads == nullptr || p->worker_state == nullptr) {
    pipeline_stop(p);
    return false;
  }
  p->offsets[0] = 0;
  for (size_t i = 0; i < blocks; i++) {
    p->results[i] = RESULT_PENDING;
    p->offsets[i + 1] = p->offsets[i] + sizes[i];
  }
  // Everything is allocated here, on the caller's thread: the workers then
  // allocate nothing, so they never get malloc arenas of their own (whose
  // address-space reservations would defeat a ulimit -v). Untouched buffer
  // pages cost nothing.
  for (unsigned i = 0; i < p->pool; i++) {
    p->slots[i] = alloc_slot(slot_size);
    if (p->slots[i] == nullptr) {
      pipeline_stop(p);
      return false;
    }
    // Handed out from the end: buffer 0 first.
    p->free_slots[i] = p->pool - 1 - i;
  }
  p->free_count = p->pool;
  for (unsigned i = 0; i < workers; i++) {
    p->worker_state[i].p = p;
    p->worker_state[i].state = codec->worker_init(codec_state);
    if (p->worker_state[i].state == nullptr) {
      pipeline_stop(p);
      return false;
    }
  }

  // Without room for their handles the workers end at the stop instead.
  if (parking != nullptr && parking_reserve(parking, workers)) p->parking = parking;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, WORKER_STACK);
  // Workers never take signals: the launcher handles them on its own thread.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  // A thread that cannot be created (EAGAIN under a process or cgroup task
  // limit) is done without: the blocks only wait longer for a worker.
  for (unsigned i = 0; i < workers; i++) {
    if (pthread_create(&p->threads[p->workers], &attr, worker_main, &p->worker_state[i]) != 0)
      break;
    p->workers++;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pthread_attr_destroy(&attr);
  if (p->workers == 0) {
    pipeline_stop(p);
    return false;
  }
  return true;
}

ptrdiff_t pipeline_borrow(pipeline *p, const uint8_t **out, size_t len) {
  if (p->failure != 0) return -1;
  // Bytes lent by the last call were valid until this one: only now may
  // their buffer take another block.
  return_lent(p);
  for (;;) {
    pass_done(p);
    if (p->cur == p->blocks) return 0;
    if (!p->cur_ready) {
      const int rc = wait_result(p, p->cur);
      if (rc != 0) {
        p->failure = rc;
        return -1;
      }
      p->cur_ready = true;
      continue;
    }
    if (len == 0) return 0;
    return lend_in_order(p, len, out);
  }
}

ptrdiff_t pipeline_borrow_within(pipeline *p, uint64_t end, const uint8_t **out, uint64_t *at) {
  if (p->failure != 0) return -1;
  return_lent(p);
  for (;;) {
    pass_done(p);
    if (p->cur == p->blocks) return 0;
    const uint64_t pos = position_of(p);
    if (pos >= end) return 0;
    if (p->cur_ready) {
      *at = pos;
      return lend_in_order(p, end - pos, out);
    }
    // The next block in order is not ready: a finished one further on that
    // lies inside the range can go out first, and its buffer with it, so
    // that the workers need not wait for the reader.
    pthread_mutex_lock(&p->mu);
    for (;;) {
      const int rc = p->results[p->cur];
      if (rc != RESULT_PENDING) {
        pthread_mutex_unlock(&p->mu);
        if (rc != 0) {
          p->failure = rc;
          return -1;
        }
        p->cur_ready = true;
        break;
      }
      const size_t ahead = find_ahead(p, end);
      if (ahead != p->blocks) {
        const unsigned slot = p->slot_of[ahead];
        pthread_mutex_unlock(&p->mu);
        // taken and lent are the reader's own: no lock needed.
        p->taken[ahead] = true;
        p->lent = ahead;
        *out = p->slots[slot];
        *at = p->offsets[ahead];
        return static_cast<ptrdiff_t>(p->sizes[ahead]);
      }
      const uint64_t seen = p->finished;
      while (p->results[p->cur] == RESULT_PENDING && p->finished == seen)
        pthread_cond_wait(&p->done_cv, &p->mu);
    }
  }
}

uint64_t pipeline_position(pipeline *p) {
  return_lent(p);
  pass_done(p);
  return position_of(p);
}

int pipeline_drain(pipeline *p) {
  if (p->failure != 0) return p->failure;
  return_lent(p);
  while (p->cur < p->blocks) {
    const bool ready = p->cur_ready || p->taken[p->cur];
    const int rc = ready ? 0 : wait_result(p, p->cur);
    if (rc != 0) {
      p->failure = rc;
      return rc;
    }
    pass_block(p);
  }
  return 0;
}

void pipeline_stop(pipeline *p) {
  pthread_mutex_lock(&p->mu);
  p->stop = true;
  pthread_cond_broadcast(&p->work_cv);
  pthread_mutex_unlock(&p->mu);
  if (p->parking != nullptr)
    parking_hand_over(p->parking, p);
  else
    for (unsigned i = 0; i < p->workers; i++) pthread_join(p->threads[i], nullptr);
  p->workers = 0;
  if (p->slots != nullptr)
    for (unsigned i = 0; i < p->pool; i++) free(p->slots[i]);
  if (p->worker_state != nullptr)
    for (unsigned i = 0; i < p->requested; i++)
      if (p->worker_state[i].state != nullptr) p->codec->worker_end(p->worker_state[i].state);
  free(p->worker_state);
  free(p->slots);
  free(p->free_slots);
  free(p->threads);
  free(p->results);
  free(p->slot_of);
  free(p->taken);
  free(p->offsets);
  p->worker_state = nullptr;
  p->slots = nullptr;
  p->free_slots = nullptr;
  p->threads = nullptr;
  p->results = nullptr;
  p->slot_of = nullptr;
  p->taken = nullptr;
  p->offsets = nullptr;
}

}  // namespace archive_internal

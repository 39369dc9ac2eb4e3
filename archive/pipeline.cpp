// The block pipeline: worker threads decode blocks into a ring of buffers;
// the reader takes them in order.
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "archive/internal.h"

namespace archive_internal {
namespace {

// Workers need little stack; a small one keeps an address-space limit
// (ulimit -v) meaningful for the blocks themselves.
constexpr size_t WORKER_STACK = 256 * 1024;

// Slots beyond workers + 2, as many as fit in SPARE_BYTES (at most
// MAX_SPARE): block decode times vary about fourfold, and while the reader
// waits for a slow block the others finish theirs and would idle without a
// free slot. Larger blocks get fewer spares or none.
constexpr size_t SPARE_BYTES = size_t{6} << 20;
constexpr unsigned MAX_SPARE = 3;

// The reader drops the input of the blocks it has passed once they hold this
// much output, not block by block: each drop unmaps pages of a mapping that
// every worker uses, which interrupts them all to flush their TLBs.
constexpr uint64_t INPUT_RELEASE_STEP = uint64_t{16} << 20;

unsigned spare_slots(size_t slot_size, size_t blocks, unsigned workers) {
  if (slot_size == 0 || blocks <= size_t{workers} + 2) return 0;
  const size_t fit = SPARE_BYTES / slot_size;
  return fit < MAX_SPARE ? static_cast<unsigned>(fit) : MAX_SPARE;
}

// Where block i sits among the blocks that go through the ring (all but the
// early one).
size_t ring_pos(const pipeline *p, size_t i) {
  return p->early < i ? i - 1 : i;
}

uint8_t *slot_of(const pipeline *p, size_t i) {
  return i == p->early ? p->early_slot : p->slots[ring_pos(p, i) % p->ring];
}

// The block to decode next, or p->blocks when none may be claimed now. The
// early block goes first. Any other may be claimed in order when its ring
// slot is free (the block ring positions earlier has been released). No
// block after a failed one is claimed: after a failure nothing later is
// needed.
size_t claim(pipeline *p) {
  if (p->early < p->first_failed && !p->early_claimed) {
    p->early_claimed = true;
    return p->early;
  }
  if (p->next == p->early) p->next++;
  if (p->next >= p->blocks || p->next >= p->first_failed ||
      ring_pos(p, p->next) >= ring_pos(p, p->released) + p->ring)
    return p->blocks;
  return p->next++;
}

void *worker_main(void *arg) {
  pipeline_worker *w = static_cast<pipeline_worker *>(arg);
  pipeline *p = w->p;
  pthread_mutex_lock(&p->mu);
  for (;;) {
    size_t index = p->blocks;
    while (!p->stop && (index = claim(p)) == p->blocks) pthread_cond_wait(&p->work_cv, &p->mu);
    if (p->stop) break;
    uint8_t *const out = slot_of(p, index);
    pthread_mutex_unlock(&p->mu);

    // The slot belongs to this block until the reader releases it.
    const int rc = p->codec->decode(w->state, p->codec_state, index, out);

    pthread_mutex_lock(&p->mu);
    p->results[index] = rc;
    if (rc != 0 && index < p->first_failed) p->first_failed = index;
    pthread_cond_broadcast(&p->done_cv);
  }
  pthread_mutex_unlock(&p->mu);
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

// The reader is done with every block below `upto`.
void release_below(pipeline *p, size_t upto) {
  if (p->codec->release_input != nullptr) {
    for (; p->passed < upto; p->passed++) p->passed_bytes += p->sizes[p->passed];
    if (upto > p->input_released && (p->passed_bytes >= INPUT_RELEASE_STEP || upto == p->blocks)) {
      p->codec->release_input(p->codec_state, p->input_released, upto);
      p->input_released = upto;
      p->passed_bytes = 0;
    }
  }
  pthread_mutex_lock(&p->mu);
  if (upto > p->released) {
    p->released = upto;
    pthread_cond_broadcast(&p->work_cv);
  }
  pthread_mutex_unlock(&p->mu);
}

}  // namespace

bool pipeline_start(pipeline *p, const block_codec *codec, const void *codec_state,
                    const uint64_t *sizes, size_t blocks, size_t slot_size, unsigned workers) {
  p->codec = codec;
  p->codec_state = codec_state;
  p->sizes = sizes;
  p->blocks = blocks;
  p->slot_size = slot_size;
  p->requested = workers;
  const unsigned spare = spare_slots(slot_size, blocks, workers);
  p->ring = workers + 2 + spare;
  p->early = blocks;
  // One spare goes to the costliest block, decoded first into a slot of its
  // own: in the ring it would start only when the window reached it and end
  // last, with every other block done and the reader waiting for it.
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
    p->ring--;
  }
  p->first_failed = blocks;
  p->results = static_cast<int *>(malloc((blocks == 0 ? 1 : blocks) * sizeof(int)));
  p->slots = static_cast<uint8_t **>(calloc(p->ring, sizeof(uint8_t *)));
  p->threads = static_cast<pthread_t *>(calloc(workers, sizeof(pthread_t)));
  p->worker_state = static_cast<pipeline_worker *>(calloc(workers, sizeof(pipeline_worker)));
  if (p->results == nullptr || p->slots == nullptr || p->threads == nullptr ||
      p->worker_state == nullptr) {
    pipeline_stop(p);
    return false;
  }
  for (size_t i = 0; i < blocks; i++) p->results[i] = RESULT_PENDING;
  // Everything is allocated here, on the caller's thread: the workers then
  // allocate nothing, so they never get malloc arenas of their own (whose
  // address-space reservations would defeat a ulimit -v). Untouched slot
  // pages cost nothing.
  const size_t ring_blocks = p->early < blocks ? blocks - 1 : blocks;
  const size_t used_slots = ring_blocks < p->ring ? ring_blocks : p->ring;
  for (size_t i = 0; i < used_slots; i++) {
    p->slots[i] = alloc_slot(slot_size);
    if (p->slots[i] == nullptr) {
      pipeline_stop(p);
      return false;
    }
  }
  if (p->early < blocks && (p->early_slot = alloc_slot(slot_size)) == nullptr) {
    pipeline_stop(p);
    return false;
  }
  for (unsigned i = 0; i < workers; i++) {
    p->worker_state[i].p = p;
    p->worker_state[i].state = codec->worker_init(codec_state);
    if (p->worker_state[i].state == nullptr) {
      pipeline_stop(p);
      return false;
    }
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, WORKER_STACK);
  // Workers never take signals: the launcher handles them on its own thread.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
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
  for (;;) {
    if (p->cur == p->blocks) return 0;
    if (!p->cur_ready) {
      const int rc = wait_result(p, p->cur);
      if (rc != 0) {
        p->failure = rc;
        return -1;
      }
      p->cur_ready = true;
    }
    const uint64_t left = p->sizes[p->cur] - p->cur_pos;
    if (left == 0) {
      // Bytes borrowed from this block were valid until this call: only now
      // may its slot take another block.
      p->cur++;
      p->cur_pos = 0;
      p->cur_ready = false;
      release_below(p, p->cur);
      continue;
    }
    if (len == 0) return 0;
    const size_t n = left < len ? static_cast<size_t>(left) : len;
    *out = slot_of(p, p->cur) + p->cur_pos;
    p->cur_pos += n;
    return static_cast<ptrdiff_t>(n);
  }
}

int pipeline_drain(pipeline *p) {
  if (p->failure != 0) return p->failure;
  for (; p->cur < p->blocks; p->cur++) {
    const int rc = p->cur_ready ? 0 : wait_result(p, p->cur);
    p->cur_ready = false;
    p->cur_pos = 0;
    if (rc != 0) {
      p->failure = rc;
      return rc;
    }
    release_below(p, p->cur + 1);
  }
  return 0;
}

void pipeline_stop(pipeline *p) {
  pthread_mutex_lock(&p->mu);
  p->stop = true;
  pthread_cond_broadcast(&p->work_cv);
  pthread_mutex_unlock(&p->mu);
  for (unsigned i = 0; i < p->workers; i++) pthread_join(p->threads[i], nullptr);
  p->workers = 0;
  if (p->slots != nullptr)
    for (unsigned i = 0; i < p->ring; i++) free(p->slots[i]);
  free(p->early_slot);
  p->early_slot = nullptr;
  if (p->worker_state != nullptr)
    for (unsigned i = 0; i < p->requested; i++)
      if (p->worker_state[i].state != nullptr) p->codec->worker_end(p->worker_state[i].state);
  free(p->worker_state);
  free(p->slots);
  free(p->threads);
  free(p->results);
  p->worker_state = nullptr;
  p->slots = nullptr;
  p->threads = nullptr;
  p->results = nullptr;
}

}  // namespace archive_internal

// The block pipeline with a codec made for the test: blocks are filled with
// bytes derived from their index, after a random delay, and chosen blocks
// fail. The reader must see every block whole and in order, and the first
// failure in block order, whatever the thread count and timing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/internal.h"
#include "tests/archive/source_util.h"

using namespace archive_internal;

namespace {

struct fake_codec {
  std::vector<uint64_t> sizes;
  std::vector<int> fail;        // per block: 0 or the code it fails with
  std::vector<uint64_t> costs;  // for COSTED
  unsigned max_delay_us = 0;
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> max_running{0};
  mutable std::mutex mu;
  mutable std::vector<size_t> started;  // blocks in the order decoding began
  // The block whose decoding waits until the reader opens the gate (the
  // bound only keeps a failed test from hanging).
  size_t gated = SIZE_MAX;
  mutable std::condition_variable gate;
  mutable bool open = false;  // under mu
  void open_gate() const {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    gate.notify_all();
  }
};

uint8_t byte_of(size_t block, uint64_t pos) {
  return static_cast<uint8_t>(block * 131 + pos * 7 + (pos >> 9));
}

void *fake_init(const void *) {
  return new std::mt19937(42);
}
void fake_end(void *w) {
  delete static_cast<std::mt19937 *>(w);
}
int fake_decode(void *w, const void *c, size_t index, uint8_t *out) {
  const auto *codec = static_cast<const fake_codec *>(c);
  auto &rng = *static_cast<std::mt19937 *>(w);
  {
    std::lock_guard<std::mutex> lock(codec->mu);
    codec->started.push_back(index);
  }
  int now = ++codec->running;
  int seen = codec->max_running.load();
  while (now > seen && !codec->max_running.compare_exchange_weak(seen, now)) {
  }
  if (codec->max_delay_us != 0) usleep(rng() % codec->max_delay_us);
  if (index == codec->gated) {
    std::unique_lock<std::mutex> lock(codec->mu);
    codec->gate.wait_for(lock, std::chrono::minutes(2), [codec] { return codec->open; });
  }
  // A failed block's bytes are garbage: they must never reach the reader.
  for (uint64_t i = 0; i < codec->sizes[index]; i++)
    out[i] = codec->fail[index] != 0 ? uint8_t(~byte_of(index, i)) : byte_of(index, i);
  --codec->running;
  return codec->fail[index];
}
const char *fake_name(int code) {
  return code == 7 ? "SEVEN" : "OTHER";
}
uint64_t fake_cost(const void *c, size_t index) {
  return static_cast<const fake_codec *>(c)->costs[index];
}
const block_codec FAKE = {fake_init, fake_end, fake_decode, fake_name, nullptr};
// The same, with costs: the costliest block may be decoded first.
const block_codec COSTED = {fake_init, fake_end, fake_decode, fake_name, fake_cost};

// Costs with one block well above the others.
std::vector<uint64_t> costs_peaking_at(size_t blocks, size_t peak) {
  std::vector<uint64_t> costs(blocks);
  for (size_t i = 0; i < blocks; i++) costs[i] = 100 + i % 5;
  costs[peak] = 1000;
  return costs;
}

std::string expected_bytes(const fake_codec &c, size_t upto) {
  std::string s;
  for (size_t b = 0; b < upto; b++)
    for (uint64_t i = 0; i < c.sizes[b]; i++) s += static_cast<char>(byte_of(b, i));
  return s;
}

// Reads everything through pipeline_borrow with request sizes from rng or,
// when within, also through pipeline_borrow_within over random ranges, as
// a tar reader reads headers and members' data. Pieces are placed where
// they say they belong.
struct read_result {
  std::string bytes;  // what came, whole from the start
  int failure = 0;
  size_t ahead = 0;    // bytes that came beyond that
  size_t wrong = 0;    // bytes unlike the codec's at their place
  size_t twice = 0;    // bytes that came more than once
  size_t outside = 0;  // pieces outside the range asked for
  size_t early = 0;    // pieces that came before the next byte in order
};
read_result read_all(pipeline *p, const fake_codec &c, std::mt19937 &rng, bool within = false) {
  read_result r;
  const std::string want = expected_bytes(c, c.sizes.size());
  std::vector<char> have(want.size(), 0);
  std::string out(want.size(), '\0');
  uint64_t pos = 0;  // the next byte in order, as the reader counts it
  const auto place = [&](const uint8_t *data, uint64_t at, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (at + i >= want.size() || have[at + i]) {
        r.twice++;
        continue;
      }
      have[at + i] = 1;
      out[at + i] = static_cast<char>(data[i]);
      if (out[at + i] != want[at + i]) r.wrong++;
    }
  };
  for (bool done = false; !done;) {
    const uint8_t *data = nullptr;
    if (within && rng() % 2 == 0) {
      const uint64_t start = pipeline_position(p);
      EXPECT_GE(start, pos);
      const uint64_t end = start + 1 + rng() % 500000;
      for (uint64_t got = 0; got < end - start;) {
        uint64_t at = 0;
        const ptrdiff_t n = pipeline_borrow_within(p, end, &data, &at);
        if (n < 0) {
          r.failure = p->failure;
          done = true;
          break;
        }
        if (n == 0) {
          done = pipeline_position(p) == want.size();
          break;
        }
        if (at < start || at + static_cast<uint64_t>(n) > end) r.outside++;
        // The piece is valid until the next call, position included.
        place(data, at, static_cast<size_t>(n));
        if (at > pipeline_position(p)) r.early++;
        got += static_cast<uint64_t>(n);
      }
      pos = pipeline_position(p);
      continue;
    }
    const size_t ask = 1 + rng() % 70000;
    // In order: the bytes start where the reader stands.
    if (within) pos = pipeline_position(p);
    const ptrdiff_t n = pipeline_borrow(p, &data, ask);
    if (n < 0) {
      r.failure = p->failure;
      break;
    }
    if (n == 0) break;
    EXPECT_LE(static_cast<size_t>(n), ask);
    place(data, pos, static_cast<size_t>(n));
    pos += static_cast<uint64_t>(n);
  }
  size_t whole = 0;
  while (whole < have.size() && have[whole]) whole++;
  r.bytes = out.substr(0, whole);
  for (size_t i = whole; i < have.size(); i++) r.ahead += have[i] ? 1 : 0;
  return r;
}

TEST(Pipeline, DeliversEveryBlockOnce) {
  std::mt19937 rng(1);
  for (bool within : {false, true})
    for (const block_codec *codec : {&FAKE, &COSTED})
      for (unsigned workers : {1u, 2u, 3u, 8u, 16u}) {
        for (size_t blocks : {size_t{1}, size_t{2}, size_t{5}, size_t{40}}) {
          SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(blocks) + " blocks" +
                       (codec == &COSTED ? ", with costs" : "") +
                       (within ? ", within ranges" : ""));
          fake_codec c;
          uint64_t largest = 0;
          for (size_t i = 0; i < blocks; i++) {
            // Some empty blocks, some one byte, most a few KiB to 200 KiB.
            const uint64_t size = i % 7 == 3 ? 0 : i % 7 == 5 ? 1 : 1000 + rng() % 200000;
            c.sizes.push_back(size);
            largest = std::max(largest, size);
          }
          c.fail.assign(blocks, 0);
          c.costs = costs_peaking_at(blocks, rng() % blocks);
          c.max_delay_us = 2000;
          pipeline p;
          ASSERT_TRUE(pipeline_start(&p, codec, &c, c.sizes.data(), blocks, largest, workers));
          read_result r = read_all(&p, c, rng, within);
          EXPECT_EQ(r.failure, 0);
          EXPECT_TRUE(r.bytes == expected_bytes(c, blocks));
          EXPECT_EQ(r.wrong + r.twice + r.outside + r.ahead, 0u);
          EXPECT_EQ(pipeline_drain(&p), 0);
          pipeline_stop(&p);
          // Never more blocks in decoding than workers, each block once.
          EXPECT_LE(c.max_running.load(), static_cast<int>(workers));
          EXPECT_EQ(c.started.size(), blocks);
        }
      }
}

TEST(Pipeline, ReportsTheFirstFailureInBlockOrder) {
  std::mt19937 rng(2);
  const size_t blocks = 30;
  // The costliest block, decoded first, before, at or after the failing one.
  const int peaks[] = {-1, -3, 0, 3, 5};
  for (bool within : {false, true})
    for (unsigned workers : {1u, 4u, 12u}) {
      for (size_t failing : {size_t{0}, size_t{1}, size_t{17}, size_t{29}}) {
        for (int peak : peaks) {
          const size_t at =
              peak == -1 ? blocks : (failing + blocks + static_cast<size_t>(peak)) % blocks;
          SCOPED_TRACE(std::to_string(workers) + " workers, block " + std::to_string(failing) +
                       (at < blocks ? ", costliest " + std::to_string(at) : "") +
                       (within ? ", within ranges" : ""));
          fake_codec c;
          c.sizes.assign(blocks, 5000);
          c.fail.assign(blocks, 0);
          c.fail[failing] = 7;
          // A later block fails too, and may finish first: it must not be the one reported.
          if (failing + 3 < blocks) c.fail[failing + 3] = 8;
          if (at < blocks) c.costs = costs_peaking_at(blocks, at);
          c.max_delay_us = 3000;
          pipeline p;
          ASSERT_TRUE(pipeline_start(&p, at < blocks ? &COSTED : &FAKE, &c, c.sizes.data(), blocks,
                                     5000, workers));
          read_result r = read_all(&p, c, rng, within);
          EXPECT_EQ(r.failure, 7);
          // Every byte before the failure; verified blocks after it may have
          // come ahead, never a failed one's.
          EXPECT_TRUE(r.bytes == expected_bytes(c, failing)) << "the bytes before the failure";
          EXPECT_EQ(r.wrong + r.twice + r.outside, 0u);
          if (!within) {
            EXPECT_EQ(r.ahead, 0u);
          }
          EXPECT_EQ(pipeline_drain(&p), 7);
          EXPECT_STREQ(FAKE.failure_name(p.failure), "SEVEN");
          pipeline_stop(&p);
        }
      }
    }
}

// With room for a spare buffer, the costliest block is decoded before any
// other; without it (blocks too large for a spare), blocks go in order.
TEST(Pipeline, CostliestBlockStartsFirstWhenThereIsRoom) {
  std::mt19937 rng(4);
  struct row {
    size_t slot_size;
    size_t peak;
    size_t first;
  } const rows[] = {
      {5000, 6, 6},
      {5000, 0, 0},
      {5000, 19, 19},
      {size_t{4} << 20, 11, 11},  // one spare fits in 6 MiB
      {size_t{8} << 20, 11, 0},   // none does
  };
  for (const row &w : rows) {
    SCOPED_TRACE(std::to_string(w.slot_size) + " byte slots, costliest " + std::to_string(w.peak));
    fake_codec c;
    c.sizes.assign(20, 5000);
    c.fail.assign(20, 0);
    c.costs = costs_peaking_at(20, w.peak);
    pipeline p;
    ASSERT_TRUE(pipeline_start(&p, &COSTED, &c, c.sizes.data(), 20, w.slot_size, 1));
    read_result r = read_all(&p, c, rng);
    EXPECT_TRUE(r.bytes == expected_bytes(c, 20));
    pipeline_stop(&p);
    ASSERT_EQ(c.started.size(), 20u);
    EXPECT_EQ(c.started[0], w.first);
  }
}

TEST(Pipeline, FinishedBlocksGoOutAheadOfASlowOne) {
  // Block 1 is held until the reader has every later block of the range:
  // they must come out of order, and their buffers go round again, since
  // there are far fewer buffers than blocks. Blocks past the range wait.
  for (unsigned workers : {2u, 5u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    fake_codec c;
    const size_t blocks = 60, range_blocks = 50;
    c.sizes.assign(blocks, 3000);
    c.fail.assign(blocks, 0);
    c.gated = 1;
    pipeline p;
    ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), blocks, 3000, workers));
    ASSERT_LT(p.pool, range_blocks / 2);
    const uint64_t end = uint64_t{3000} * range_blocks;
    size_t ahead = 0;
    for (uint64_t got = 0; got < end;) {
      const uint8_t *data = nullptr;
      uint64_t at = 0;
      const ptrdiff_t n = pipeline_borrow_within(&p, end, &data, &at);
      ASSERT_GT(n, 0);
      ASSERT_LE(at + static_cast<uint64_t>(n), end);
      const size_t block = static_cast<size_t>(at / 3000);
      EXPECT_EQ(data[0], byte_of(block, at % 3000));
      if (at % 3000 == 0 && n == 3000 && at > pipeline_position(&p)) ahead++;
      got += static_cast<uint64_t>(n);
      if (ahead == range_blocks - 2) c.open_gate();  // every block but 0 and 1
    }
    EXPECT_EQ(ahead, range_blocks - 2);
    EXPECT_EQ(pipeline_position(&p), end);
    // The rest comes in order.
    uint64_t rest = 0;
    for (;;) {
      const uint8_t *data = nullptr;
      const ptrdiff_t n = pipeline_borrow(&p, &data, 1000);
      ASSERT_GE(n, 0);
      if (n == 0) break;
      const uint64_t at = end + rest;
      EXPECT_EQ(data[0], byte_of(static_cast<size_t>(at / 3000), at % 3000));
      rest += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(rest, uint64_t{3000} * (blocks - range_blocks));
    pipeline_stop(&p);
  }
}

TEST(Pipeline, DrainVerifiesWhatTheReaderLeft) {
  // The reader stops after a few bytes; drain must still meet a late failure.
  std::mt19937 rng(3);
  for (unsigned workers : {1u, 3u}) {
    fake_codec c;
    c.sizes.assign(12, 70000);
    c.fail.assign(12, 0);
    c.fail[11] = 7;
    pipeline p;
    ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), 12, 70000, workers));
    const uint8_t *data = nullptr;
    ASSERT_GT(pipeline_borrow(&p, &data, 100), 0);
    EXPECT_EQ(pipeline_drain(&p), 7);
    pipeline_stop(&p);
  }
}

TEST(Pipeline, StopsAtAnyPoint) {
  // Stopping with blocks still being decoded or waiting must join cleanly.
  for (int round = 0; round < 20; round++) {
    fake_codec c;
    c.sizes.assign(64, 100000);
    c.fail.assign(64, 0);
    c.max_delay_us = 500;
    pipeline p;
    ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), 64, 100000, 6));
    const uint8_t *data = nullptr;
    for (int i = 0; i < round; i++) ASSERT_GT(pipeline_borrow(&p, &data, 50000), 0);
    pipeline_stop(&p);
  }
}

// Threads of this process as the kernel lists them.
size_t live_threads() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The count once it has settled at want: a joined thread leaves the list a
// moment after, which no event announces (polled).
size_t threads_settling_at(size_t want) {
  size_t n = live_threads();
  for (int i = 0; i < 1000 && n != want; i++) {
    usleep(1000);
    n = live_threads();
  }
  return n;
}

// The count once it has stayed the same for 20 ms: a thread that an earlier
// test of this process joined may still be listed when this one starts, and
// its leaving is announced by no event (polled; run as a case of its own,
// the count is settled at once).
size_t settled_threads() {
  sourcetest::start_runtime_threads();
  size_t n = live_threads();
  for (int same = 0, i = 0; same < 20 && i < 2000; i++) {
    usleep(1000);
    const size_t m = live_threads();
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

TEST(Pipeline, ParkedWorkersWaitForTheRelease) {
  // With a parking, stopped pipelines leave their workers waiting, and a
  // fork meets no thread in the middle of ending; the release ends them all.
  const size_t before = settled_threads();
  std::mt19937 rng(5);
  archive_parking *parking = archive_parking_new();
  ASSERT_NE(parking, nullptr);
  unsigned started = 0;
  for (unsigned workers : {3u, 2u}) {
    fake_codec c;
    c.sizes.assign(10, 50000);
    c.fail.assign(10, 0);
    c.max_delay_us = 200;
    pipeline p;
    ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), 10, 50000, workers, parking));
    started += p.workers;
    EXPECT_EQ(read_all(&p, c, rng).bytes, expected_bytes(c, 10));
    pipeline_stop(&p);
  }
  EXPECT_EQ(threads_settling_at(before + started), before + started);
  const pid_t pid = fork();
  if (pid == 0) _exit(7);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  errno = EAGAIN;
  EXPECT_EQ(archive_parking_release(parking), started);
  EXPECT_EQ(errno, EAGAIN);  // kept, for a caller about to retry what failed
  // Reaped by the kernel before the release returns: a fork at a task
  // limit may count on it.
  EXPECT_EQ(live_threads(), before);
  EXPECT_EQ(archive_parking_release(nullptr), 0u);
  // Without a parking, stopping joins the workers as before.
  fake_codec c;
  c.sizes.assign(4, 1000);
  c.fail.assign(4, 0);
  pipeline p;
  ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), 4, 1000, 2));
  pipeline_stop(&p);
  EXPECT_EQ(threads_settling_at(before), before);
}

TEST(Pipeline, WokenParkingLetsWorkersEndBeforeTheRelease) {
  // Woken, a parking lets the workers already parked end on their own, and
  // those of a pipeline stopped afterwards pass straight through it; the
  // release still joins them all and counts them.
  const size_t before = settled_threads();
  std::mt19937 rng(6);
  archive_parking *parking = archive_parking_new();
  ASSERT_NE(parking, nullptr);
  unsigned started = 0;
  for (bool wake_first : {false, true}) {
    SCOPED_TRACE(wake_first ? "stopped after the wake" : "parked before the wake");
    fake_codec c;
    c.sizes.assign(8, 40000);
    c.fail.assign(8, 0);
    c.max_delay_us = 200;
    pipeline p;
    ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), 8, 40000, 3, parking));
    started += p.workers;
    EXPECT_EQ(read_all(&p, c, rng).bytes, expected_bytes(c, 8));
    if (wake_first) archive_parking_wake(parking);
    pipeline_stop(&p);
    if (!wake_first) {
      EXPECT_EQ(threads_settling_at(before + started), before + started);
      archive_parking_wake(parking);
    }
    EXPECT_EQ(threads_settling_at(before), before);
  }
  EXPECT_EQ(archive_parking_release(parking), started);
  EXPECT_EQ(live_threads(), before);
  archive_parking_wake(nullptr);
}

}  // namespace

// The block pipeline with a codec made for the test: blocks are filled with
// bytes derived from their index, after a random delay, and chosen blocks
// fail. The reader must see every block whole and in order, and the first
// failure in block order, whatever the thread count and timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "archive/internal.h"

using namespace archive_internal;

namespace {

struct fake_codec {
  std::vector<uint64_t> sizes;
  std::vector<int> fail;  // per block: 0 or the code it fails with
  unsigned max_delay_us = 0;
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> max_running{0};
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
  int now = ++codec->running;
  int seen = codec->max_running.load();
  while (now > seen && !codec->max_running.compare_exchange_weak(seen, now)) {
  }
  if (codec->max_delay_us != 0) usleep(rng() % codec->max_delay_us);
  for (uint64_t i = 0; i < codec->sizes[index]; i++) out[i] = byte_of(index, i);
  --codec->running;
  return codec->fail[index];
}
const char *fake_name(int code) {
  return code == 7 ? "SEVEN" : "OTHER";
}
const block_codec FAKE = {fake_init, fake_end, fake_decode, fake_name};

// Reads everything through pipeline_borrow with request sizes from rng.
struct read_result {
  std::string bytes;
  int failure = 0;
};
read_result read_all(pipeline *p, std::mt19937 &rng) {
  read_result r;
  for (;;) {
    const uint8_t *data = nullptr;
    const size_t want = 1 + rng() % 70000;
    const ptrdiff_t n = pipeline_borrow(p, &data, want);
    if (n < 0) {
      r.failure = p->failure;
      return r;
    }
    if (n == 0) return r;
    EXPECT_LE(static_cast<size_t>(n), want);
    r.bytes.append(reinterpret_cast<const char *>(data), static_cast<size_t>(n));
  }
}

std::string expected_bytes(const fake_codec &c, size_t upto) {
  std::string s;
  for (size_t b = 0; b < upto; b++)
    for (uint64_t i = 0; i < c.sizes[b]; i++) s += static_cast<char>(byte_of(b, i));
  return s;
}

TEST(Pipeline, DeliversEveryBlockInOrder) {
  std::mt19937 rng(1);
  for (unsigned workers : {1u, 2u, 3u, 8u, 16u}) {
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{5}, size_t{40}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(blocks) + " blocks");
      fake_codec c;
      uint64_t largest = 0;
      for (size_t i = 0; i < blocks; i++) {
        // Some empty blocks, some one byte, most a few KiB to 200 KiB.
        const uint64_t size = i % 7 == 3 ? 0 : i % 7 == 5 ? 1 : 1000 + rng() % 200000;
        c.sizes.push_back(size);
        largest = std::max(largest, size);
      }
      c.fail.assign(blocks, 0);
      c.max_delay_us = 2000;
      pipeline p;
      ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), blocks, largest, workers));
      read_result r = read_all(&p, rng);
      EXPECT_EQ(r.failure, 0);
      EXPECT_TRUE(r.bytes == expected_bytes(c, blocks));
      EXPECT_EQ(pipeline_drain(&p), 0);
      pipeline_stop(&p);
      // Never more blocks in decoding than workers.
      EXPECT_LE(c.max_running.load(), static_cast<int>(workers));
    }
  }
}

TEST(Pipeline, ReportsTheFirstFailureInBlockOrder) {
  std::mt19937 rng(2);
  const size_t blocks = 30;
  for (unsigned workers : {1u, 4u, 12u}) {
    for (size_t failing : {size_t{0}, size_t{1}, size_t{17}, size_t{29}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, block " + std::to_string(failing));
      fake_codec c;
      c.sizes.assign(blocks, 5000);
      c.fail.assign(blocks, 0);
      c.fail[failing] = 7;
      // A later block fails too, and may finish first: it must not be the one reported.
      if (failing + 3 < blocks) c.fail[failing + 3] = 8;
      c.max_delay_us = 3000;
      pipeline p;
      ASSERT_TRUE(pipeline_start(&p, &FAKE, &c, c.sizes.data(), blocks, 5000, workers));
      read_result r = read_all(&p, rng);
      EXPECT_EQ(r.failure, 7);
      EXPECT_TRUE(r.bytes == expected_bytes(c, failing)) << "the bytes before the failure";
      EXPECT_EQ(pipeline_drain(&p), 7);
      EXPECT_STREQ(FAKE.failure_name(p.failure), "SEVEN");
      pipeline_stop(&p);
    }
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

}  // namespace

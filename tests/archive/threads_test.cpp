// The default worker count follows the CPUs the process may run on, and a
// user's count is a decimal number within bounds.
#include <gtest/gtest.h>
#include <sched.h>

#include "archive/archive.h"

namespace {

TEST(Threads, DefaultFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = archive_default_threads();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  // Restricted to its first allowed CPU, the process gets one worker.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(archive_default_threads(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(archive_default_threads(), all);
}

TEST(Threads, ParsesUserCounts) {
  struct {
    const char *text;
    bool ok;
    unsigned value;
  } const rows[] = {
      {"0", true, 0},   {"1", true, 1},
      {"16", true, 16}, {"64", true, ARCHIVE_MAX_THREADS},
      {"65", false, 0}, {"", false, 0},
      {"-1", false, 0}, {"2x", false, 0},
      {" 2", false, 0}, {"99999999999", false, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    unsigned v = 12345;
    EXPECT_EQ(archive_parse_threads(r.text, &v), r.ok);
    EXPECT_EQ(v, r.ok ? r.value : 12345u) << "unchanged on failure";
  }
}

}  // namespace

// How many worker threads to run: the CPUs the process may use.
#include "archive/archive.h"
#include "cpu/cpu.h"

unsigned archive_default_threads() {
  const unsigned n = cpu_usable_count();
  return n > ARCHIVE_MAX_THREADS ? ARCHIVE_MAX_THREADS : n;
}

bool archive_parse_threads(const char *text, unsigned *out) {
  if (text == nullptr || *text == '\0') return false;
  unsigned v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > ARCHIVE_MAX_THREADS) return false;
  }
  *out = v;
  return true;
}

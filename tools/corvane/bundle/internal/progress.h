// The one line `corvane bundle` keeps up to date on a terminal: the phase
// (resolving, patching, compressing with its percentage). It is drawn at
// once when a phase starts, then only when the figure shown changes and at
// most ten times a second; the last figure is always drawn. Off it draws
// nothing at all.
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace corvane {

class progress_line {
 public:
  // Draws on to (standard error) when on; a line is cleared on destruction.
  explicit progress_line(bool on, FILE *to = stderr) : on_(on), to_(to) {}
  ~progress_line() { clear(); }
  progress_line(const progress_line &) = delete;
  progress_line &operator=(const progress_line &) = delete;

  // A new phase, drawn now.
  void phase(const char *name);
  // done of all units of the current phase; safe from any thread.
  void fraction(uint64_t done, uint64_t all);
  // Takes the line off the terminal.
  void clear();

 private:
  void draw(const std::string &text);

  const bool on_;
  FILE *const to_;
  std::mutex mu_;
  std::string phase_, shown_;
  size_t width_ = 0;  // of what is on the terminal now
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace corvane

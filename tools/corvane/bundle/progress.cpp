/*
 * Redraws one terminal line in place by starting each drawing with a carriage return. mu_ guards
 * the phase, the text shown and its width, so worker threads may call fraction while another
 * thread changes phase.
 */
#include "tools/corvane/bundle/internal/progress.h"

namespace corvane {

void progress_line::phase(const char *name) {
  if (!on_) return;
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = name;
  draw("corvane: " + phase_);
}

void progress_line::fraction(uint64_t done, uint64_t all) {
  if (!on_) return;
  // Rounds down, so 1 of 3 shows 33% and 100% appears only once done reaches all. No units at all
  // counts as finished.
  const unsigned pct = all == 0 ? 100 : static_cast<unsigned>(done >= all ? 100 : done * 100 / all);
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = "corvane: " + phase_ + " " + std::to_string(pct) + "%";
  if (text == shown_) return;
  const auto now = std::chrono::steady_clock::now();
  if (pct != 100 && now - last_ < std::chrono::milliseconds(100)) return;
  draw(text);
}

void progress_line::clear() {
  if (!on_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (width_ == 0) return;
  fprintf(to_, "\r%*s\r", static_cast<int>(width_), "");
  fflush(to_);
  width_ = 0;
  // Forgotten so that fraction draws the same text again after a clear.
  shown_.clear();
}

// The caller holds mu_. Going from "corvane: resolving" to "corvane: patching", 18 to 17
// characters, adds one blank.
void progress_line::draw(const std::string &text) {
  // Blanks wipe what is left of a longer line before.
  const size_t pad = width_ > text.size() ? width_ - text.size() : 0;
  fprintf(to_, "\r%s%*s", text.c_str(), static_cast<int>(pad), "");
  fflush(to_);
  width_ = text.size();
  shown_ = text;
  last_ = std::chrono::steady_clock::now();
}

}  // namespace corvane

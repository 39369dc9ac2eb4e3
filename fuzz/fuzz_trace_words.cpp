// The splitter of --trace's ARGS on arbitrary text: a refusal says why and
// leaves the words alone; the words it gives, quoted back, split the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/corvane/trace/internal/words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> words = {"argv0"};
  std::string err;
  if (!corvane::split_words(text, &words, &err)) {
    if (err.empty() || words.size() != 1) __builtin_trap();
    return 0;
  }
  std::string quoted;
  for (size_t i = 1; i < words.size(); ++i) {
    quoted += " '";
    for (char c : words[i]) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  std::vector<std::string> again = {"argv0"};
  if (!corvane::split_words(quoted, &again, &err) || again != words) __builtin_trap();
  return 0;
}

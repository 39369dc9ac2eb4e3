// The producer's parsers of files it did not write: ELF objects found on the
// library path and the loader's cache.
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/internal/ld_cache.h"
#include "tools/corvane/resolve/resolve.h"

namespace {

// The string and its NUL lie somewhere in the input: several entries may
// share one string, so their lengths say nothing about the input's size.
void check_inside(corvane::byte_view v, const std::string &s) {
  if (memmem(v.data, v.size, s.c_str(), s.size() + 1) == nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  corvane::byte_view v{data, size};
  corvane::elf_info info;
  std::string err;
  if (corvane::take(corvane::elf_read_info(v), &info, &err)) {
    for (const std::string &n : info.needed) check_inside(v, n);
    for (const auto *s : {&info.interp, &info.rpath, &info.runpath, &info.soname})
      if (s->has_value()) check_inside(v, **s);
  } else if (err.empty()) {
    __builtin_trap();  // a refusal always says why
  }
  const bool defined = corvane::elf_defines_symbol(v, "__nss_configure_lookup");
  if (defined) check_inside(v, "__nss_configure_lookup");
  std::vector<std::pair<std::string, std::string>> entries;
  (void)corvane::parse_ld_cache(v, &entries);
  return 0;
}

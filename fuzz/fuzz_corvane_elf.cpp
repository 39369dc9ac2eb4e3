// The producer's parsers of files it did not write: ELF objects found on the
// library path and the loader's cache.
#include <cstddef>
#include <cstdint>

#include "tools/corvane/elf_dynamic.h"
#include "tools/corvane/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  corvane::byte_view v{data, size};
  corvane::elf_info info;
  std::string err;
  if (corvane::elf_read_info(v, &info, &err)) {
    // Every string handed out was read inside the input.
    size_t total = 0;
    for (const std::string &n : info.needed) total += n.size();
    if (total > size) __builtin_trap();
  }
  (void)corvane::elf_defines_symbol(v, "__nss_configure_lookup");
  std::vector<std::pair<std::string, std::string>> entries;
  (void)corvane::parse_ld_cache(v, &entries);
  return 0;
}

// The arguments a bundle stores for its program (`corvane bundle --args`):
// read from the launcher's own file before anything is created, then put
// after argument 0 and before the caller's, with ARGS_BUNDLE_TOKEN made the
// directory the program runs from. The section is the producer's, but it is
// read as data: bounded, NUL-ended words, nothing run through a shell.
#include <stdlib.h>
#include <string.h>

#include "contract/bundle_contract.h"
#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"

namespace {

// The words as stored (pointers into one heap copy), or none.
char **stored = nullptr;
size_t stored_count = 0;

// word with every token replaced by dir: a new heap string, or word itself
// when it holds no token.
char *expand(char *word, const char *dir) {
  const size_t token = sizeof contract::ARGS_BUNDLE_TOKEN - 1;
  size_t n = 0;
  for (const char *p = word; (p = strstr(p, contract::ARGS_BUNDLE_TOKEN)) != nullptr; p += token)
    ++n;
  if (n == 0) return word;
  const size_t dir_len = strlen(dir);
  // At most ARGS_MAX_BYTES tokens of a path of at most PATH_MAX: no overflow.
  char *out = static_cast<char *>(malloc(strlen(word) - n * token + n * dir_len + 1));
  if (out == nullptr) error(2, 0, "Failed to allocate argument vector");
  char *o = out;
  for (const char *p = word;;) {
    const char *at = strstr(p, contract::ARGS_BUNDLE_TOKEN);
    const size_t k = at != nullptr ? static_cast<size_t>(at - p) : strlen(p);
    memcpy(o, p, k);
    o += k;
    if (at == nullptr) break;
    memcpy(o, dir, dir_len);
    o += dir_len;
    p = at + token;
  }
  *o = '\0';
  return out;
}

}  // namespace

void load_stored_args(const mapped_file *self) {
  const Elf64_Shdr *section = elf_get_section_by_name(self, contract::ARGS_SECTION);
  if (section == nullptr) return;
  uint8_t *bytes = nullptr;
  const uint64_t size = section->sh_size;
  if (!elf_range(self, section->sh_offset, size, &bytes))
    error(2, 0, "The %s section is outside of the launcher's file", contract::ARGS_SECTION);
  if (size == 0 || size > contract::ARGS_MAX_BYTES || bytes[size - 1] != '\0')
    error(2, 0, "The %s section is damaged: %llu bytes, %s", contract::ARGS_SECTION,
          static_cast<unsigned long long>(size),
          size == 0 || size > contract::ARGS_MAX_BYTES ? "out of range" : "not ended by a NUL");
  size_t count = 0;
  for (uint64_t i = 0; i < size; ++i) count += bytes[i] == '\0';
  if (count > contract::ARGS_MAX_COUNT)
    error(2, 0, "The %s section is damaged: %zu arguments, at most %zu", contract::ARGS_SECTION,
          count, contract::ARGS_MAX_COUNT);
  // A copy: the mapping goes once the archive is unpacked.
  char *copy = static_cast<char *>(malloc(size));
  stored = static_cast<char **>(calloc(count, sizeof(char *)));
  if (copy == nullptr || stored == nullptr) error(2, 0, "Failed to allocate argument vector");
  memcpy(copy, bytes, size);
  for (char *p = copy; stored_count < count; p += strlen(p) + 1) stored[stored_count++] = p;
}

char **child_arguments(char *program, const char *dir, int argc, char **argv) {
  const size_t caller = argc > 1 ? static_cast<size_t>(argc - 1) : 0;
  auto **out = static_cast<char **>(calloc(1 + stored_count + caller + 1, sizeof(char *)));
  if (out == nullptr) error(2, 0, "Failed to allocate argument vector");
  size_t n = 0;
  out[n++] = program;
  for (size_t i = 0; i < stored_count; ++i) out[n++] = expand(stored[i], dir);
  for (size_t i = 0; i < caller; ++i) out[n++] = argv[i + 1];
  out[n] = nullptr;
  return out;
}

void free_child_arguments(char **child_argv) {
  // Only the words expand made are the vector's own; the rest are borrowed.
  for (size_t i = 0; i < stored_count; ++i)
    if (child_argv[1 + i] != stored[i]) free(child_argv[1 + i]);
  free(child_argv);
}

// `corvane list` and the reading half of `corvane extract` on arbitrary
// archives: the input, raw tar, .xz or zstd, becomes the .corvane.archive section
// of a minimal ELF file, which the archive reader walks member by member,
// reading some members' data and skipping the rest, then decodes what is
// left of the stream as corvane verify does. Every call must end with a
// result, never a crash or a hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// For its allocation limits: long-name records allocate what their headers say.
#include "fuzz/fuzz_tar_source.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/elfedit/internal/elf_section.h"
#include "tools/corvane/inspect/inspect.h"

namespace {

int m_fd = -1;
std::string m_path;
std::vector<uint8_t> m_host;

// An ELF header with a section table of two entries, the null section and
// the section-name table, which is all the reader and the attacher need.
std::vector<uint8_t> minimal_elf() {
  static const char names[] = "\0.shstrtab";
  std::vector<uint8_t> f(80 + 2 * 64, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  memcpy(f.data(), ident, sizeof ident);
  auto put = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) f[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(16, 2, 2);   // e_type ET_EXEC
  put(18, 62, 2);  // e_machine x86_64
  put(20, 1, 4);   // e_version
  put(40, 80, 8);  // e_shoff
  put(52, 64, 2);  // e_ehsize
  put(58, 64, 2);  // e_shentsize
  put(60, 2, 2);   // e_shnum
  put(62, 1, 2);   // e_shstrndx
  memcpy(f.data() + 64, names, sizeof names);
  put(80 + 64 + 0, 1, 4);              // sh_name ".shstrtab"
  put(80 + 64 + 4, 3, 4);              // sh_type SHT_STRTAB
  put(80 + 64 + 24, 64, 8);            // sh_offset
  put(80 + 64 + 32, sizeof names, 8);  // sh_size
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  m_fd = memfd_create("fuzz_corvane_archive", MFD_CLOEXEC);
  if (m_fd == -1) {
    perror("memfd_create");
    abort();
  }
  m_path = "/proc/self/fd/" + std::to_string(m_fd);
  m_host = minimal_elf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bundle;
  std::string err;
  if (!corvane::elf_attach_section(corvane::byte_view{m_host.data(), m_host.size()},
                                   ".corvane.archive", corvane::byte_view{data, size}, &bundle,
                                   &err)) {
    abort();  // the host file is fixed and valid
  }
  if (ftruncate(m_fd, 0) != 0 ||
      pwrite(m_fd, bundle.data(), bundle.size(), 0) != static_cast<ssize_t>(bundle.size())) {
    abort();
  }
  corvane::archive_reader r;
  // The section is always there; only its content may be refused, with a
  // message.
  if (const auto opened = r.open(m_path); !opened) {
    if (r.status() != corvane::reader_status::not_archive || opened.message().empty()) abort();
    return 0;
  }
  uint8_t buf[700];
  for (size_t i = 0;; i++) {
    corvane::archive_member m;
    const auto n = r.next(&m);
    if (!n) {
      if (n.message().empty()) abort();
      break;
    }
    if (!*n) {
      // What verify does after the last member: decode to the stream's end.
      const auto finished = r.finish();
      if (!finished && finished.message().empty()) abort();
      break;
    }
    // Read the start of every other file member; next() skips the rest.
    if (i % 2 == 0 && m.size > 0) {
      const size_t len = m.size < sizeof buf ? static_cast<size_t>(m.size) : sizeof buf;
      if (!r.read_data(buf, len)) break;
    }
  }
  return 0;
}

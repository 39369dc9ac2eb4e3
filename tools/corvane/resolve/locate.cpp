#include "tools/corvane/resolve/resolve.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "contract/bundle_contract.h"
#include "elf/elf.h"

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/internal/locate.h"

namespace corvane {
namespace {

#if defined(__x86_64__)
constexpr const char *HOST_ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr const char *HOST_ARCH = "aarch64";
#else
constexpr const char *HOST_ARCH = "";
#endif

// Tests read permission, not mere presence, so an unreadable candidate is passed over and the next
// one tried.
bool exists(const std::string &p) {
  return access(p.c_str(), R_OK) == 0;
}

}  // namespace

std::string self_dir() {
  char buf[PATH_MAX];
  // readlink() adds no NUL, so one byte of buf is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return path_dirname(buf);
}

std::vector<std::string> launcher_candidates(const std::string &arch,
                                             const std::string &launcher_override) {
  // An override is the sole candidate: if it cannot be read, locate_support() fails rather than
  // quietly taking another launcher.
  if (!launcher_override.empty()) return {launcher_override};
  std::string bin = self_dir();
  std::vector<std::string> c = {bin + "/../lib/corvane/" + arch + "/" + LAUNCHER_NAME};
  // This path does not name an architecture, so it is offered only for the one corvane itself was
  // built for.
  if (arch == HOST_ARCH) c.push_back(bin + "/" + LAUNCHER_NAME);
  c.push_back(bin + "/../" + arch + "/bin/" + LAUNCHER_NAME);
  return c;
}

std::vector<std::string> support_lib_candidates(const std::string &name, const std::string &arch,
                                                const std::string &launcher_override) {
  std::vector<std::string> c;
  // Unlike the launcher, a library still has the usual places to fall back on after those near the
  // override. For /b/bin/corvane-launcher the first two are /b/bin/NAME and /b/bin/../lib/NAME.
  if (!launcher_override.empty()) {
    std::string d = path_dirname(launcher_override);
    c.push_back(d + "/" + name);
    c.push_back(d + "/../lib/" + name);
  }
  std::string bin = self_dir();
  c.push_back(bin + "/../lib/corvane/" + arch + "/" + name);
  if (arch == HOST_ARCH) c.push_back(bin + "/../lib/" + name);
  c.push_back(bin + "/../" + arch + "/lib/" + name);
  return c;
}

std::vector<std::string> nss_candidates(const std::string &arch,
                                        const std::string &launcher_override) {
  return support_lib_candidates(NSS_LIB_NAME, arch, launcher_override);
}

result<support_files> locate_support(const std::string &arch,
                                     const std::string &launcher_override) {
  support_files s;
  std::vector<std::string> lc = launcher_candidates(arch, launcher_override);
  for (const std::string &p : lc) {
    if (exists(p)) {
      s.launcher = p;
      break;
    }
  }
  if (s.launcher.empty()) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
    std::string msg = "no launcher for ";
    msg += arch;
    msg += " (looked for";
    for (const std::string &p : lc) {
      msg += ' ';
      msg += lexical_normalize(p);
    }
    msg += "); build it or pass --launcher FILE";
    return failure{std::move(msg)};
  }
  for (const std::string &p : nss_candidates(arch, launcher_override)) {
    if (exists(p)) {
      s.nss_lib = p;
      break;
    }
  }
  for (const std::string &p : support_lib_candidates(VIEW_LIB_NAME, arch, launcher_override)) {
    if (exists(p)) {
      s.view_lib = p;
      break;
    }
  }
  return s;
}

bool launcher_mark_version(const uint8_t *text, size_t size, unsigned *out) {
  // A NUL-terminated text no longer than the section.
  const auto *end = static_cast<const uint8_t *>(memchr(text, 0, size));
  if (end == nullptr) return false;
  const std::string mark(reinterpret_cast<const char *>(text), static_cast<size_t>(end - text));
  const std::string prefix = contract::LAUNCHER_MARK_PREFIX, tag = contract::LAUNCHER_MARK_VERSION;
  if (mark.rfind(prefix, 0) != 0) return false;
  const size_t at = mark.rfind(tag);
  // The version tag must lie wholly after the prefix and have at least one character behind it.
  if (at == std::string::npos || at < prefix.size() || at + tag.size() == mark.size()) return false;
  unsigned v = 0;
  for (size_t i = at + tag.size(); i < mark.size(); i++) {
    // The bound is tested before the multiplication, so v never exceeds 100000 * 10 + 9 = 1000009
    // and cannot overflow.
    if (mark[i] < '0' || mark[i] > '9' || v > 100000) return false;
    v = v * 10 + static_cast<unsigned>(mark[i] - '0');
  }
  *out = v;
  return true;
}

result<void> check_launcher(const std::string &path) {
  mapped_file *m = nullptr;
  if (mmap_file_checked(path.c_str(), true, &m) != MMAP_OK)
    return failure{"the launcher " + path + ": " + not_a_file_reason(path, errno)};
  Elf64_Shdr *sh = nullptr;
  uint8_t *text = nullptr;
  unsigned version = 0;
  const bool marked = elf_is_valid(m) &&
                      elf_find_section(m, contract::LAUNCHER_SECTION, &sh) == ELF_OK &&
                      sh->sh_size > 0 && elf_range(m, sh->sh_offset, sh->sh_size, &text) &&
                      launcher_mark_version(text, static_cast<size_t>(sh->sh_size), &version);
  unmap_file(m);
  if (!marked)
    return failure{path + " is not a corvane launcher (it has no " + contract::LAUNCHER_SECTION +
                   " section with a launcher's mark)"};
  if (version != contract::CONTRACT_VERSION)
    return failure{path + " is a launcher of contract " + std::to_string(version) +
                   ", and this corvane writes bundles of contract " +
                   std::to_string(contract::CONTRACT_VERSION)};
  return {};
}

}  // namespace corvane

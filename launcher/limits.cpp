// What the launcher changes of its own process for a while and gives back
// before the program starts, or sets just before it ends.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "launcher/internal.h"

namespace {

struct sigaction caller_xfsz;
bool xfsz_changed = false;
// Above this limit the launcher has descriptors enough for anything it does.
constexpr rlim_t kCountedLimit = 256;

}  // namespace

void ignore_file_size_signal() {
  // A write past RLIMIT_FSIZE then fails with EFBIG, which names the member,
  // instead of the signal ending the launcher with no word.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  xfsz_changed = sigaction(SIGXFSZ, &ignore, &caller_xfsz) == 0;
}

void restore_file_size_signal() {
  if (xfsz_changed) sigaction(SIGXFSZ, &caller_xfsz, nullptr);
  xfsz_changed = false;
}

size_t spare_descriptors() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > kCountedLimit)
    return kCountedLimit;
  // Counted below a small limit only: one call per number, and a few dozen
  // descriptors are all the launcher ever wants.
  size_t spare = 0;
  for (int fd = 0; fd < static_cast<int>(lim.rlim_cur); fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) spare++;
  return spare;
}

void forgo_core_dump() {
  // The program's core, when it dumped one, is in the same place under the
  // same name: the launcher's would replace it. A core_pattern that pipes
  // ignores RLIMIT_CORE; a process that is not dumpable writes none at all.
  struct rlimit none = {0, 0};
  struct rlimit now;
  if (getrlimit(RLIMIT_CORE, &now) == 0) none.rlim_max = now.rlim_max;
  (void)setrlimit(RLIMIT_CORE, &none);
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

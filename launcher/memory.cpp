// Memory mode: the bundle's ELF objects in sealed memory files, reached
// through links in the bundle directory (see memory.h).
#include "launcher/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/error.h"
#include "launcher/internal.h"

// Older headers lack the newer flags; the kernel's values.
#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 0x0001U
#endif
#ifndef MFD_ALLOW_SEALING
#define MFD_ALLOW_SEALING 0x0002U
#endif
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#endif
#ifndef F_SEAL_SEAL
#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008
#endif
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif

void (*extract_member_hook)(const char *path, char kind, int size) = nullptr;

namespace {

// The smallest ELF header (ELFCLASS32's); anything shorter is data.
constexpr int ELF_HEADER_MIN = 52;

// The paths noted while extracting, in archive order.
char **noted = nullptr;
size_t n_noted = 0, cap_noted = 0;

void note_member(const char *path, char kind, int size) {
  if ((kind != '-' && kind != 'h') || (kind == '-' && size < ELF_HEADER_MIN)) return;
  if (n_noted == cap_noted) {
    cap_noted = cap_noted == 0 ? 256 : cap_noted * 2;
    noted = static_cast<char **>(realloc(noted, cap_noted * sizeof *noted));
    if (noted == nullptr) error(2, 0, "Failed to allocate the list of members");
  }
  noted[n_noted] = strdup(path);
  if (noted[n_noted] == nullptr) error(2, 0, "Failed to allocate path string");
  n_noted++;
}

// memfd_create through the system call, which every C library reaches the
// same way; MFD_EXEC asked where the kernel knows it (older ones refuse an
// unknown flag with EINVAL, and run every memory file).
int make_memory_file(const char *name) {
  long fd = syscall(SYS_memfd_create, name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = syscall(SYS_memfd_create, name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return static_cast<int>(fd);
}

// The link text that reaches descriptor fd of this process from any other.
void link_text(int fd, char *out, size_t cap) {
  snprintf(out, cap, "/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies size bytes of from into to: in the kernel (sendfile takes a file
// of any file system, where copy_file_range refuses one of another mount),
// else through a buffer.
bool copy_whole(int from, int to, off_t size) {
  off_t done = 0;
  while (done < size) {
    long n = syscall(SYS_sendfile, to, from, nullptr, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  if (done == size) return true;
  static char buf[1 << 16];
  if (lseek(from, done, SEEK_SET) != done || lseek(to, done, SEEK_SET) != done) return false;
  while (done < size) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(to, buf, static_cast<size_t>(n))) return false;
    done += n;
  }
  return true;
}

// Sealed whole: no write, growth or shrinking, no change of the execute
// bits where the kernel knows that seal, no further seals.
bool seal(int fd) {
  const int all = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
  if (fcntl(fd, F_ADD_SEALS, all | F_SEAL_EXEC) == 0) return true;
  return errno == EINVAL && fcntl(fd, F_ADD_SEALS, all) == 0;
}

struct loaded {
  dev_t dev;
  ino_t ino;
  int fd;
};

}  // namespace

bool memory_mode_requested() {
  // A setuid run takes no setting of its caller's (it runs from memory
  // only where its directory is noexec).
  const char *v = caller_setting("CORVANE_MEMORY");
  if (v == nullptr || *v == '\0' || strcmp(v, "0") == 0) return false;
  if (strcmp(v, "1") != 0) error(2, 0, "CORVANE_MEMORY must be 0 or 1: %s", v);
  return true;
}

bool memory_mode_possible(char *why, size_t cap) {
  const int fd = make_memory_file("corvane-probe");
  if (fd < 0) {
    snprintf(why, cap, "the kernel refuses executable memory files (memfd_create: %s)",
             strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok || (st.st_mode & S_IXUSR) == 0) {
    snprintf(why, cap, "the kernel makes memory files non-executable (vm.memfd_noexec)");
    close(fd);
    return false;
  }
  char link[64];
  link_text(fd, link, sizeof link);
  struct stat through;
  if (stat(link, &through) != 0 || !same_file(st, through)) {
    snprintf(why, cap, "/proc does not show the launcher's descriptors (%s: %s)", link,
             errno != 0 ? strerror(errno) : "another file");
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

void memory_collect_members() {
  extract_member_hook = note_member;
}

void memory_load(const char *dir) {
  extract_member_hook = nullptr;
  const int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) error(2, errno, "Failed to open %s", dir);
  // A descriptor for each object, and room for the copy's own: the soft
  // limit is raised for the load when the bundle holds more, and put back
  // for the program.
  rlimit old_limit{};
  const bool raised = getrlimit(RLIMIT_NOFILE, &old_limit) == 0 &&
                      old_limit.rlim_cur != RLIM_INFINITY && old_limit.rlim_cur < n_noted + 64;
  if (raised) {
    rlimit more = old_limit;
    more.rlim_cur = old_limit.rlim_max == RLIM_INFINITY || old_limit.rlim_max > n_noted + 64
                        ? n_noted + 64
                        : old_limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &more);
  }
  auto *done = static_cast<loaded *>(calloc(n_noted + 1, sizeof(loaded)));
  if (done == nullptr) error(2, 0, "Failed to allocate the list of memory files");
  size_t n_done = 0;
  for (size_t i = 0; i < n_noted; i++) {
    const char *path = noted[i];
    const int fd = openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) error(2, errno, "Failed to open %s/%s", dir, path);
    struct stat st;
    unsigned char magic[4];
    if (fstat(fd, &st) != 0) error(2, errno, "Failed to stat %s/%s", dir, path);
    const bool elf = S_ISREG(st.st_mode) && pread(fd, magic, sizeof magic, 0) == sizeof magic &&
                     memcmp(magic,
                            "\x7f"
                            "ELF",
                            4) == 0;
    if (!elf) {
      close(fd);
      continue;
    }
    int mem = -1;
    for (size_t k = 0; k < n_done; k++)
      if (done[k].dev == st.st_dev && done[k].ino == st.st_ino) mem = done[k].fd;
    if (mem < 0) {
      // The member's path names the file in /proc/PID/maps and in
      // /proc/self/exe, where the view finds its logical path again; the
      // kernel keeps at most 249 bytes of it.
      const size_t len = strlen(path);
      mem = make_memory_file(len > 249 ? path + len - 249 : path);
      if (mem < 0) error(2, errno, "Failed to make a memory file for %s/%s", dir, path);
      if (!copy_whole(fd, mem, st.st_size))
        error(2, errno, "Failed to copy %s/%s into memory", dir, path);
      // The stored mode, for the program that looks (and the exec that checks).
      if (fchmod(mem, st.st_mode & 07777) != 0)
        error(2, errno, "Failed to set the mode of %s/%s in memory", dir, path);
      if (!seal(mem)) error(2, errno, "Failed to seal %s/%s in memory", dir, path);
      done[n_done++] = {st.st_dev, st.st_ino, mem};
    }
    close(fd);
    char link[64];
    link_text(mem, link, sizeof link);
    // The data copy goes, and its pages with it, for the link to the memory
    // file. Nothing runs in the directory yet.
    if (unlinkat(dir_fd, path, 0) != 0) error(2, errno, "Failed to remove %s/%s", dir, path);
    if (symlinkat(link, dir_fd, path) != 0)
      error(2, errno, "Failed to link %s/%s to its memory file", dir, path);
  }
  // The program gets the limit it would have had.
  if (raised) (void)setrlimit(RLIMIT_NOFILE, &old_limit);
  for (size_t i = 0; i < n_noted; i++) free(noted[i]);
  free(noted);
  noted = nullptr;
  n_noted = cap_noted = 0;
  free(done);
  close(dir_fd);
}

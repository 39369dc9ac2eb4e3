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
#include "tar/tar.h"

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

namespace {

// The smallest ELF header (ELFCLASS32's); anything shorter is data.
constexpr size_t ELF_HEADER_MIN = 52;
// The kernel keeps this much of a memory file's name.
constexpr size_t NAME_MAX_MEMFD = 249;

bool active = false;
rlimit old_limit{};
bool limit_raised = false;
// The memory files made, to seal once patched.
int *files = nullptr;
size_t n_files = 0, cap_files = 0;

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

// A link this launcher made: to one of its own memory files. A link of the
// archive's that names another of its descriptors (its standard output, a
// pipe) is not one, and is not followed to be patched.
bool is_memory_link_text(const char *text) {
  char head[32];
  const int n = snprintf(head, sizeof head, "/proc/%d/fd/", static_cast<int>(getpid()));
  if (strncmp(text, head, static_cast<size_t>(n)) != 0) return false;
  char *end = nullptr;
  const long fd = strtol(text + n, &end, 10);
  if (end == text + n || *end != '\0') return false;
  for (size_t i = 0; i < n_files; i++)
    if (files[i] == fd) return true;
  return false;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_elf(int fd) {
  unsigned char magic[4];
  return pread(fd, magic, sizeof magic, 0) == sizeof magic && memcmp(magic,
                                                                     "\x7f"
                                                                     "ELF",
                                                                     4) == 0;
}

// size bytes of from (at offset 0) into to (at its offset 0): in the kernel
// (sendfile takes a file of any file system, where copy_file_range refuses
// one of another mount), else through a buffer.
bool copy_whole(int from, int to, off_t size) {
  off_t done = 0;
  if (lseek(to, 0, SEEK_SET) != 0) return false;
  while (done < size) {
    off_t at = done;
    long n = syscall(SYS_sendfile, to, from, &at, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  static char buf[1 << 16];
  while (done < size) {
    ssize_t n = pread(from, buf, sizeof buf, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = pwrite(to, buf + put, static_cast<size_t>(n - put), done + put);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      put += w;
    }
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

// A memory file for the member at path, with its mode; -1 with errno.
int memory_file_for(const char *path, unsigned mode) {
  // The member's path names the file in /proc/PID/maps and in
  // /proc/self/exe, where the view finds its logical path again.
  const size_t len = strlen(path);
  const int fd = make_memory_file(len > NAME_MAX_MEMFD ? path + len - NAME_MAX_MEMFD : path);
  if (fd < 0) return -1;
  if (fchmod(fd, mode & 07777) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (n_files == cap_files) {
    cap_files = cap_files == 0 ? 64 : cap_files * 2;
    files = static_cast<int *>(realloc(files, cap_files * sizeof *files));
    if (files == nullptr) error(2, 0, "Failed to allocate the list of memory files");
  }
  files[n_files++] = fd;
  return fd;
}

void forget_memory_file(int fd) {
  for (size_t i = 0; i < n_files; i++)
    if (files[i] == fd) files[i] = files[--n_files];
  close(fd);
}

// The link to memory file fd at leaf of dir, replacing whatever but a
// directory is there.
bool place_link(int dir, const char *leaf, int fd) {
  char text[64];
  link_text(fd, text, sizeof text);
  if (symlinkat(text, dir, leaf) == 0) return true;
  if (errno != EEXIST || (unlinkat(dir, leaf, 0) != 0 && errno != ENOENT)) return false;
  return symlinkat(text, dir, leaf) == 0;
}

// Objects by their place: the bundle directory's top (the program, the
// loader, the libraries) but the launcher's own records, shared objects by
// name, and whatever may be executed. A guess: what it misses is moved
// into memory after its extraction, a wrong one back into a file.
bool likely_object(const char *path, uint32_t mode, size_t size) {
  if (size < ELF_HEADER_MIN) return false;
  const char *slash = strrchr(path, '/');
  const char *base = slash != nullptr ? slash + 1 : path;
  if (slash == nullptr) return strncmp(path, ".corvane", 8) != 0;
  return (mode & 0111) != 0 || strstr(base, ".so") != nullptr;
}

// The path of the member being extracted, for its memory file's name.
char member[PATH_MAX];

int hook_open(void *, const char *path, uint32_t mode, size_t size) {
  snprintf(member, sizeof member, "%s", path);
  if (!likely_object(path, mode, size)) return -1;
  const int fd = memory_file_for(path, mode);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    rlimit lim{};
    (void)getrlimit(RLIMIT_NOFILE, &lim);
    error(2, errno,
          "Failed to make a memory file for %s: memory mode holds a descriptor for each of the "
          "bundle's objects, and %llu are allowed",
          path, static_cast<unsigned long long>(lim.rlim_cur));
  }
  return fd >= 0 ? fd : -2;
}

int hook_done(void *, int dir, const char *leaf, int fd, bool own) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (own) {
    if (is_elf(fd)) return place_link(dir, leaf, fd) ? 0 : -1;
    // Data after all: into the file at its place, with its mode and time.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int file = openat(dir, leaf, kFlags, st.st_mode & 07777);
    if (file < 0 && errno == EEXIST && unlinkat(dir, leaf, 0) == 0)
      file = openat(dir, leaf, kFlags, st.st_mode & 07777);
    if (file < 0) return -1;
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    const bool ok = copy_whole(fd, file, st.st_size) && fchmod(file, st.st_mode & 07777) == 0;
    (void)futimens(file, times);
    close(file);
    forget_memory_file(fd);
    return ok ? 0 : -1;
  }
  if (static_cast<size_t>(st.st_size) < ELF_HEADER_MIN || !is_elf(fd)) return 0;
  // An object in an unlikely place: moved into memory now.
  const int mem = memory_file_for(member, st.st_mode);
  if (mem < 0) return -1;
  if (!copy_whole(fd, mem, st.st_size) || unlinkat(dir, leaf, 0) != 0) return -1;
  return place_link(dir, leaf, mem) ? 0 : -1;
}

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
  if (fstat(fd, &st) != 0 || (st.st_mode & S_IXUSR) == 0) {
    snprintf(why, cap, "the kernel makes memory files non-executable (vm.memfd_noexec)");
    close(fd);
    return false;
  }
  char link[64];
  link_text(fd, link, sizeof link);
  struct stat through;
  errno = 0;
  if (stat(link, &through) != 0 || !same_file(st, through)) {
    snprintf(why, cap, "/proc does not show the launcher's descriptors (%s: %s)", link,
             errno != 0 ? strerror(errno) : "another file");
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

void memory_hooks(tar_extract_options *options) {
  options->regular.open = hook_open;
  options->regular.done = hook_done;
}

void memory_begin() {
  active = true;
  // One descriptor per object, held until the run ends: as many as the
  // hard limit allows while they are made, the caller's limit for the
  // program.
  if (getrlimit(RLIMIT_NOFILE, &old_limit) == 0 && old_limit.rlim_cur < old_limit.rlim_max) {
    rlimit more = old_limit;
    more.rlim_cur = old_limit.rlim_max;
    limit_raised = setrlimit(RLIMIT_NOFILE, &more) == 0;
  }
}

bool memory_active() {
  return active;
}

char *memory_realpath(const char *path) {
  char *r = realpath(path, nullptr);
  if (r != nullptr || !active || errno != ENOENT) return r;
  // realpath fails at a memory file's link, whose target's target is no
  // path: the links are followed here up to it.
  char cur[PATH_MAX];
  if (strlen(path) >= sizeof cur) return nullptr;
  strcpy(cur, path);
  for (int depth = 0; depth < 40; depth++) {
    char text[PATH_MAX];
    const ssize_t n = readlink(cur, text, sizeof text - 1);
    if (n <= 0) break;
    text[n] = '\0';
    char *slash = strrchr(cur, '/');
    if (slash == nullptr) break;
    if (is_memory_link_text(text)) {
      *slash = '\0';
      char *dir = realpath(slash == cur ? "/" : cur, nullptr);
      if (dir == nullptr) return nullptr;
      char *joined = path_join(strcmp(dir, "/") == 0 ? "" : dir, slash + 1);
      free(dir);
      return joined;
    }
    if (text[0] == '/') {
      strcpy(cur, text);
    } else {
      *slash = '\0';
      char *joined = path_join(cur, text);
      const bool fits = strlen(joined) < sizeof cur;
      if (fits) strcpy(cur, joined);
      free(joined);
      if (!fits) break;
    }
  }
  errno = ENOENT;
  return nullptr;
}

void memory_seal() {
  for (size_t i = 0; i < n_files; i++)
    if (!seal(files[i])) error(2, errno, "Failed to seal a memory file");
  if (limit_raised) (void)setrlimit(RLIMIT_NOFILE, &old_limit);
  limit_raised = false;
}

void memory_release() {
  for (size_t i = 0; i < n_files; i++) close(files[i]);
  free(files);
  files = nullptr;
  n_files = cap_files = 0;
}

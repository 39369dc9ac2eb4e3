// tar_extract_all on arbitrary bytes, below a directory descriptor, checking
// that nothing lands outside that directory. Belt and braces: before the
// first input the process moves into a private mount namespace, and every
// input is extracted inside a chroot of a scratch directory that is mounted
// nodev (device nodes can be made but not opened), nosuid, noexec, into its
// "bundle" directory; an escape would land beside it, where the check after
// each input finds it. The real root stays open so that libFuzzer's own
// files are written outside; a crash during extraction leaves its artifact
// in the scratch directory (fuzz_tar_extract.run collects it). The input is
// handed out whole, in short reads, with the data in borrowed pieces of
// random sizes, or with each member's data in pieces from its end
// backwards, by its length (fuzz_tar_source.h); odd lengths extract with
// every option the producer's extraction sets, even ones with the
// launcher's (the umask told, so that new files get their modes at once).
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_tar_source.h"
#include "tar/tar.h"

namespace {

int m_root_fd = -1;
int m_cwd_fd = -1;
int m_scratch_fd = -1;
int m_umask = -1;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "fuzz_tar_extract: %s: %s\n", what, strerror(errno));
  _exit(1);
}

void write_text(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text))) die(path);
  close(fd);
}

void confine() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
  } else {
    // Unprivileged: become root of a user namespace of our own.
    const unsigned uid = geteuid(), gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) die("unshare");
    char map[64];
    write_text("/proc/self/setgroups", "deny");
    snprintf(map, sizeof(map), "0 %u 1", uid);
    write_text("/proc/self/uid_map", map);
    snprintf(map, sizeof(map), "0 %u 1", gid);
    write_text("/proc/self/gid_map", map);
  }
  // Nothing mounted from here on reaches the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");

  static char made[] = "/tmp/fuzz_tar_extract.XXXXXX";
  const char *scratch = getenv("FUZZ_TAR_SCRATCH");
  if (scratch == nullptr || *scratch == '\0') {
    scratch = mkdtemp(made);
    if (scratch == nullptr) die("mkdtemp");
  }
  if (mount(scratch, scratch, nullptr, MS_BIND, nullptr) != 0) die("bind scratch");
  if (mount(nullptr, scratch, nullptr, MS_REMOUNT | MS_BIND | MS_NODEV | MS_NOSUID | MS_NOEXEC,
            nullptr) != 0) {
    die("remount scratch nodev");
  }
  m_root_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  m_cwd_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  m_scratch_fd = open(scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_root_fd == -1 || m_cwd_fd == -1 || m_scratch_fd == -1) die("open");
  fprintf(stderr, "fuzz_tar_extract: extracting inside %s\n", scratch);
}

void enter() {
  if (fchdir(m_scratch_fd) != 0 || chroot(".") != 0 || chdir("/") != 0) die("enter chroot");
}

void leave() {
  if (fchdir(m_root_fd) != 0 || chroot(".") != 0 || fchdir(m_cwd_fd) != 0) die("leave chroot");
}

// Empties the directory dirfd without following anything and with a fixed
// number of descriptors, however deep the tree: a directory that is not empty
// has its entries moved up into dirfd, and the scan starts over.
void empty_dir(int dirfd) {
  unsigned serial = 0;
  for (bool again = true; again;) {
    again = false;
    const int scan_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = scan_fd == -1 ? nullptr : fdopendir(scan_fd);
    if (dir == nullptr) die("opendir scratch");
    while (const dirent *e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (unlinkat(dirfd, e->d_name, 0) == 0) continue;
      if (unlinkat(dirfd, e->d_name, AT_REMOVEDIR) == 0) continue;
      const int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub == -1) die("open scratch entry");
      DIR *subdir = fdopendir(sub);
      if (subdir == nullptr) die("opendir scratch entry");
      while (const dirent *c = readdir(subdir)) {
        if (strcmp(c->d_name, ".") == 0 || strcmp(c->d_name, "..") == 0) continue;
        char name[32];
        do {
          snprintf(name, sizeof(name), ".hoisted.%u", serial++);
        } while (renameat2(sub, c->d_name, dirfd, name, RENAME_NOREPLACE) != 0 && errno == EEXIST);
      }
      closedir(subdir);
      again = true;
    }
    closedir(dir);
  }
}

// Whether the scratch directory dirfd holds nothing but "bundle".
bool only_bundle(int dirfd) {
  const int scan_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = scan_fd == -1 ? nullptr : fdopendir(scan_fd);
  if (dir == nullptr) die("opendir scratch");
  bool alone = true;
  while (const dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (strcmp(e->d_name, "bundle") != 0) {
      fprintf(stderr, "fuzz_tar_extract: %s was made outside the directory\n", e->d_name);
      alone = false;
    }
  }
  closedir(dir);
  return alone;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Start the symbolizer and cache the memory map while the real root is
  // still ours, so reports made inside the chroot are complete.
  char text[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void *>(&confine), "%p %F %L", text, sizeof(text));
  __sanitizer_sandbox_arguments args{};
  __sanitizer_sandbox_on_notify(&args);
  confine();
  m_umask = static_cast<int>(umask(022));
  umask(static_cast<mode_t>(m_umask));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_source src = fuzz_source_over(data, size);
  tar_handle *t = tar_new(&src, &src.ops, 0);
  if (t == nullptr) return 0;
  enter();
  if (mkdir("/bundle", 0700) != 0) die("mkdir bundle");
  const int dir = open("/bundle", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir == -1) die("open bundle");
  tar_extract_options strict;
  strict.confine_links = strict.refuse_special = strict.drop_special_bits = true;
  tar_extract_options launcher;
  launcher.creation_umask = m_umask;
  errno = 0;
  const tar_status s = tar_extract_all(t, dir, size % 2 == 1 ? &strict : &launcher);
  // A system call's failure always says why.
  if (s == TAR_SYSTEM && errno == 0) abort();
  close(dir);
  (void)tar_close(t);
  if (!only_bundle(m_scratch_fd)) abort();
  empty_dir(m_scratch_fd);
  leave();
  return 0;
}

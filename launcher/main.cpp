// The launcher's main sequence and the supervision of the child.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "xz/xz.h"

char *m_bundle_dir = nullptr;
volatile sig_atomic_t child_pid = 0;

void sig_handler(int signo) {
  pid_t pid = child_pid;
  if (pid != 0) kill(pid, signo);
}

namespace {

// An empty mask and no flags; without SA_RESTART the wait sees EINTR and is
// re-entered explicitly.
bool set_disposition(int signo, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(signo, &sa, nullptr) == 0;
}

}  // namespace

void setup_sig_handler(int signo) {
  if (!set_disposition(signo, sig_handler))
    error(2, errno, "Error establishing handler for signal %d", signo);
}

void restore_sig_handler(int signo) {
  if (!set_disposition(signo, SIG_DFL))
    error(2, errno, "Error restoring handler for signal %d", signo);
}

int run_child(char *const child_argv[]) {
  child_pid = fork();
  if (child_pid < 0) error(2, errno, "Failed to fork child process");
  if (child_pid == 0) {
    execv(child_argv[0], child_argv);
    fprintf(stderr, "Failed to execv() %s: %m\n", child_argv[0]);
    _exit(3);
  }
  setup_sig_handler(SIGINT);
  setup_sig_handler(SIGTERM);
  int wstatus = 0;
  while (waitpid(child_pid, &wstatus, 0) < 0) {
    if (errno != EINTR) error(2, errno, "Failed to wait for child process %d", (int)child_pid);
  }
  child_pid = 0;
  restore_sig_handler(SIGINT);
  restore_sig_handler(SIGTERM);
  return wstatus;
}

int child_exit_code(int wstatus) {
  int low = wstatus & 0x7f;
  if (low == 0) return (wstatus >> 8) & 0xff;
  if (low != 0x7f) raise(low);
  error(2, 0, "Child exited for unknown reason! (wstatus == %d)", wstatus);
  return 2;
}

namespace {

// The program link comes from the archive; patching writes to whatever it
// resolves to, so it must stay inside the bundle directory.
void check_inside_bundle(const char *program_path) {
  char *bundle = realpath(m_bundle_dir, nullptr);
  if (bundle == nullptr) error(2, errno, "Failed to get realpath for %s", m_bundle_dir);
  size_t n = strlen(bundle);
  if (strncmp(program_path, bundle, n) != 0 || program_path[n] != '/')
    error(2, 0, "Program %s is outside of bundle directory %s", program_path, bundle);
  free(bundle);
}

}  // namespace

int main(int argc, char **argv) {
  if (getenv("CORVANE_BOOTLOADER_IDENTIFY") != nullptr) return 0;
  xz_crc32_init();

  const char *tmp = getenv("TMPDIR");
  if (tmp == nullptr) tmp = "/tmp";
  char *tmpl = path_join(tmp, "corvane-XXXXXX");
  if (mkdtemp(tmpl) == nullptr) error(2, errno, "Failed to create temporary directory in %s", tmp);
  m_bundle_dir = tmpl;

  extract_archive(m_bundle_dir);

  char *prog_link = path_join(m_bundle_dir, ".corvane.prog");
  char *program_path = realpath(prog_link, nullptr);
  if (program_path == nullptr) error(2, errno, "Failed to get realpath for %s", prog_link);
  free(prog_link);
  check_inside_bundle(program_path);

  char *interp_path = path_join(m_bundle_dir, ".corvane.interp");
  patch_program(program_path, interp_path, m_bundle_dir);
  free(interp_path);

  setenv_or_die("CORVANE_BUNDLE_DIR", m_bundle_dir);
  char *self = realpath("/proc/self/exe", nullptr);
  if (self == nullptr) error(2, errno, "Failed to read /proc/self/exe");
  setenv_or_die("CORVANE_PROG_PATH", self);
  free(self);

  // argv[0] is replaced by the program path; with argc 0 only that remains.
  int n_args = argc > 1 ? argc - 1 : 0;
  auto **child_argv = static_cast<char **>(calloc(static_cast<size_t>(n_args) + 2, sizeof(char *)));
  if (child_argv == nullptr) error(2, 0, "Failed to allocate argument vector");
  child_argv[0] = program_path;
  for (int i = 0; i < n_args; i++) child_argv[i + 1] = argv[i + 1];

  int wstatus = run_child(child_argv);
  free(child_argv);
  free(program_path);

  if (getenv("CORVANE_KEEP_TEMPS") == nullptr) {
    if (remove_tree(m_bundle_dir) < 0)
      fprintf(stderr, "corvane: Failed to cleanup %s: %m\n", m_bundle_dir);
    free(m_bundle_dir);
    m_bundle_dir = nullptr;
  }
  return child_exit_code(wstatus);
}

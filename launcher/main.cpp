// The launcher's main sequence and the supervision of the child.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "launcher/cache.h"
#include "launcher/elf.h"
#include "launcher/error.h"
#include "launcher/internal.h"
#include "launcher/memory.h"
#include "launcher/noexec.h"
#include "launcher/trusted_dir.h"
#include "xz/xz.h"

char *bundle_dir = nullptr;
volatile sig_atomic_t child_pid = 0;

namespace {

const char TEMPLATE[] = "corvane-XXXXXX";

// The launcher's mark for the producer, with its contract version, kept by
// the linker though nothing reads it here.
struct launcher_mark {
  char text[sizeof contract::LAUNCHER_MARK];
};
constexpr launcher_mark make_mark() {
  launcher_mark m{};
  for (size_t i = 0; i < sizeof m.text; i++) m.text[i] = contract::LAUNCHER_MARK[i];
  return m;
}
[[gnu::used, gnu::retain, gnu::section(CORVANE_LAUNCHER_SECTION)]] const launcher_mark k_mark =
    make_mark();

bool keep_temps = false;
char *tmp_dir = nullptr;  // where the bundle directory is, absolute

}  // namespace

void sig_handler(int signo, siginfo_t *info, void *) {
  pid_t pid = child_pid;
  if (pid == 0) return;
  // Sent by the kernel (si_code > 0): the terminal's interrupt or quit,
  // which reached the whole foreground group and so the program already.
  if (info != nullptr && info->si_code > 0) return;
  // The program signalled its own group.
  if (info != nullptr && info->si_code == SI_USER && info->si_pid == pid) return;
  kill(pid, signo);
}

namespace {

// An empty mask and no restart flag: the wait sees EINTR and is re-entered
// explicitly.
bool set_disposition(int signo, bool forward) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  if (forward) {
    sa.sa_sigaction = sig_handler;
    sa.sa_flags = SA_SIGINFO;
  } else {
    sa.sa_handler = SIG_DFL;
  }
  sigemptyset(&sa.sa_mask);
  return sigaction(signo, &sa, nullptr) == 0;
}

}  // namespace

void setup_sig_handler(int signo) {
  if (!set_disposition(signo, true))
    error(2, errno, "Error establishing handler for signal %d", signo);
}

void restore_sig_handler(int signo) {
  if (!set_disposition(signo, false))
    error(2, errno, "Error restoring handler for signal %d", signo);
}

int run_child(char *const child_argv[]) {
  // Held back from the fork until the handlers are in place, so that none
  // is lost or ends the launcher in between; the child restores the mask.
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGINT);
  sigaddset(&forwarded, SIGTERM);
  sigprocmask(SIG_BLOCK, &forwarded, &before);
  pid_t pid = fork_program();
  if (pid < 0) error(2, errno, "Failed to fork child process");
  if (pid == 0) {
    // Before the exec, so that the watcher knows the program even if the
    // launcher dies right now: its pipe ends only with this exec.
    watcher_register_program();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    settle_before_exec();
    execv(child_argv[0], child_argv);
    report_exec_failure(child_argv[0], errno, tmp_dir, bundle_dir, keep_temps);
    _exit(3);
  }
  child_pid = pid;
  // The decoding threads waited for this fork (see extract_own_archive).
  release_parked_workers();
  setup_sig_handler(SIGINT);
  setup_sig_handler(SIGTERM);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) error(2, errno, "Failed to wait for child process %d", (int)pid);
  }
  child_pid = 0;
  watcher_program_reaped();
  restore_sig_handler(SIGINT);
  restore_sig_handler(SIGTERM);
  return wstatus;
}

int child_exit_code(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) {
    // End as the program ended even if the caller had the signal ignored
    // or blocked: the caller's choice was for the program, which saw it.
    const int signo = WTERMSIG(wstatus);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    forgo_core_dump();
    raise(signo);
    return 128 + signo;
  }
  error(2, 0, "Child exited for unknown reason! (wstatus == %d)", wstatus);
  return 2;
}

namespace {

// The program link comes from the archive; patching writes to whatever it
// resolves to, so it must stay inside the bundle directory.
void check_inside_bundle(const char *program_path) {
  char *bundle = realpath(bundle_dir, nullptr);
  if (bundle == nullptr) error(2, errno, "Failed to get realpath for %s", bundle_dir);
  size_t n = strlen(bundle);
  if (strncmp(program_path, bundle, n) != 0 || program_path[n] != '/')
    error(2, 0, "Program %s is outside of bundle directory %s", program_path, bundle);
  free(bundle);
}

// The launcher's own file, to read the archive from: /proc/self/exe, or
// where /proc cannot be opened, the path the kernel was given at exec.
// *resolved gets that file's absolute path with links resolved; relative
// paths resolve against the start-up directory, which the launcher keeps.
const char *find_self(char **resolved) {
  const char *proc = "/proc/self/exe";
  // The link's text is already the file's absolute path with links
  // resolved: one call where realpath would look up every component of
  // /proc and of that path again. A file deleted since its start (the text
  // then ends in " (deleted)") takes the way below.
  char text[PATH_MAX];
  const ssize_t n = readlink(proc, text, sizeof text);
  constexpr char DELETED[] = " (deleted)";
  if (n > 0 && static_cast<size_t>(n) < sizeof text && text[0] == '/' &&
      !(static_cast<size_t>(n) >= sizeof DELETED - 1 &&
        memcmp(text + n - (sizeof DELETED - 1), DELETED, sizeof DELETED - 1) == 0)) {
    text[n] = '\0';
    *resolved = strdup(text);
    if (*resolved == nullptr) error(2, 0, "Failed to allocate path string");
    return proc;
  }
  int fd = open(proc, O_RDONLY | O_CLOEXEC);
  int proc_errno = errno;
  if (fd >= 0) {
    close(fd);
    // An emulator may open the link without /proc being there to resolve it.
    *resolved = realpath(proc, nullptr);
    if (*resolved != nullptr) return proc;
    proc_errno = errno;
  }
  const auto *execfn = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  if (execfn == nullptr) error(2, proc_errno, "Failed to read %s", proc);
  *resolved = realpath(execfn, nullptr);
  if (*resolved == nullptr)
    error(2, errno, "Failed to find the launcher's own file %s (%s cannot be read)", execfn, proc);
  return *resolved;
}

// Where the bundle directory goes: TMPDIR (or /tmp) made absolute, so that
// the program may change directory and still find its loader. Its path ends
// up in the program's DT_RPATH, where the loader splits at ':' and expands
// '$' tokens, and in placeholders of fixed length: refused here when it
// cannot work, before anything is created.
char *bundle_parent() {
  // The C library drops TMPDIR from a secure run's environment; not every
  // one does.
  const char *tmp = caller_setting("TMPDIR");
  if (tmp == nullptr) tmp = "/tmp";
  char *dir = nullptr;
  if (tmp[0] == '/' || tmp[0] == '\0') {
    dir = strdup(tmp);
    if (dir == nullptr) error(2, 0, "Failed to allocate path string");
  } else {
    dir = realpath(tmp, nullptr);
    if (dir == nullptr) error(2, errno, "Failed to create temporary directory in %s", tmp);
  }
  if (const char *bad = strpbrk(dir, ":$"))
    error(2, 0,
          "TMPDIR %s contains '%c', which the dynamic loader would read as %s; set TMPDIR to "
          "another place",
          dir, *bad, *bad == ':' ? "a path separator" : "a token");
  // The longest interpreter path, dir/corvane-XXXXXX/.corvane.interp, must
  // fit the placeholder.
  const size_t most =
      contract::PLACEHOLDER_LEN - (sizeof TEMPLATE - 1) - 2 - (sizeof contract::INTERP_LINK - 1);
  if (strlen(dir) > most)
    error(2, 0, "TMPDIR is too long: %zu characters, at most %zu", strlen(dir), most);
  return dir;
}

// Where the bundle directory goes must be safe from other users: one who
// could rename or replace a component could swap what is extracted and
// then run, as the user running the bundle. Checked before anything exists.
void refuse_untrusted_parent(const char *dir) {
  trusted_report rep;
  const trusted_status s = check_trusted_dir(dir[0] == '\0' ? "/" : dir, geteuid(), &rep);
  if (s == TRUSTED_OK) return;
  // What mkdtemp would have failed on keeps its message.
  if (s == TRUSTED_SYSTEM || s == TRUSTED_NOT_DIR)
    error(2, s == TRUSTED_SYSTEM ? rep.sys_errno : ENOTDIR,
          "Failed to create temporary directory in %s", dir);
  error(2, 0, "TMPDIR %s is not safe: %s is %s; set TMPDIR to another place", dir, rep.component,
        trusted_status_name(s));
}

// A fatal error from here on undoes the run: the directory goes (or is
// named when kept) and the watcher is told. With the program still running
// the watcher is left to end it first.
void fatal_cleanup(FILE *stream) {
  if (child_pid != 0) return;
  // Their descriptors back, for the removal, which needs some.
  memory_release();
  if (bundle_dir != nullptr) {
    if (keep_temps)
      fprintf(stream, " (bundle directory kept: %s)", bundle_dir);
    else if (removal_failure why; remove_tree(bundle_dir, &why) != 0)
      fprintf(stream, " (and failed to remove %s: %s)", bundle_dir, why.text);
  }
  watcher_finish();
}

// The program the unpacked archive's link names, resolved: a new heap string.
char *unpacked_program(const char *dir) {
  char *prog_link = path_join(dir, contract::PROG_LINK);
  char *program_path = memory_realpath(prog_link);
  if (program_path == nullptr) error(2, errno, "Failed to get realpath for %s", prog_link);
  free(prog_link);
  check_inside_bundle(program_path);
  return program_path;
}

// The cold start: the archive unpacked into a sibling in the cache root
// (archive is released), patched for the entry's path and published. True
// when the entry is ready, ours or another start's; false after the line
// saying why not, with nothing left in the root.
bool fill_entry(const cache_plan &cache, own_archive *archive) {
  char *tmpl = cache_sibling_template(cache);
  if (int err = watcher_start(tmpl, &bundle_dir); err != 0) {
    error(0, err, "not using the cache: cannot create a directory in %s", cache.root);
    free(tmpl);
    return false;
  }
  free(tmpl);
  error_exit_hook = fatal_cleanup;
  // A cache root that is full, over quota, read-only or failing is no
  // reason to fail the run: the sibling goes and TMPDIR serves.
  if (extract_stop stop; !extract_own_archive(*archive, bundle_dir, &stop)) {
    error_exit_hook = nullptr;
    removal_failure why;
    if (remove_tree(bundle_dir, &why) != 0)
      error(0, 0,
            "not using the cache: cannot extract %s into %s: %s (and failed to remove %s: %s)",
            stop.member, cache.root, strerror(stop.error), bundle_dir, why.text);
    else
      error(0, stop.error, "not using the cache: cannot extract %s into %s", stop.member,
            cache.root);
    free(bundle_dir);
    bundle_dir = nullptr;
    watcher_finish();
    return false;
  }
  archive->self = nullptr;
  // No fork follows: the decoding threads end while the entry is patched
  // and published, not in the exec, which would wait for each of them.
  wake_parked_workers();
  char *program_path = unpacked_program(bundle_dir);
  // A warm start runs the record's program: it must be the link's, reached
  // through no link.
  char *dir = realpath(bundle_dir, nullptr);
  char *recorded = path_join(dir != nullptr ? dir : bundle_dir, cache.record.program);
  if (strcmp(program_path, recorded) != 0)
    error(2, 0, "The archive's program %s is not the cache record's %s", program_path, recorded);
  free(recorded);
  free(dir);
  char *interp_path = path_join(cache.entry, contract::INTERP_LINK);
  patch_program(program_path, interp_path, cache.entry);
  patch_stored_programs(bundle_dir, interp_path, cache.entry);
  free(interp_path);
  free(program_path);
  test_pause("extracted");
  const bool ready = cache_publish(cache, bundle_dir);
  // Gone either way: renamed into place, or removed.
  error_exit_hook = nullptr;
  free(bundle_dir);
  bundle_dir = nullptr;
  watcher_finish();
  // Ended by now; a fresh-directory run after a failed publish parks its
  // own for its fork.
  release_parked_workers();
  return ready;
}

}  // namespace

int main(int argc, char **argv) {
  if (getenv("CORVANE_BOOTLOADER_IDENTIFY") != nullptr) return 0;
  keep_temps = caller_setting("CORVANE_KEEP_TEMPS") != nullptr;

  // Everything that can be checked is checked before the directory exists.
  char *self = nullptr;
  const char *self_file = find_self(&self);
  own_archive archive = find_own_archive(self_file);
  load_stored_args(archive.self);
  // A bundle made to run from the cache execs its program there, after
  // unpacking it once; else, or when the cache cannot serve, it runs from
  // a fresh directory.
  const bool memory_asked = memory_mode_requested();
  cache_plan cache = cache_plan_run(archive.self);
  if (cache.use && memory_asked) {
    cache_not_used("CORVANE_MEMORY=1 runs the program from memory");
    cache.use = false;
  }
  if (cache.use) cache.use = cache_warm_start(cache, argc, argv, self);
  xz_crc32_init();
  if (cache.use) {
    if (fill_entry(cache, &archive)) cache_exec(cache, argc, argv, self);
    if (archive.self == nullptr) archive = find_own_archive(self_file);
  }
  free(cache.root);
  free(cache.entry);
  tmp_dir = bundle_parent();
  refuse_untrusted_parent(tmp_dir);
  // Where nothing may be executed, the code runs from memory and the data
  // stays in the directory: decided, and its kernel support checked,
  // before anything is made.
  const bool noexec = tmpdir_noexec(tmp_dir);
  const bool memory = noexec || memory_asked;
  if (memory) {
    char why[512];
    if (!memory_mode_possible(why, sizeof why)) refuse_memory_mode(tmp_dir, noexec, why);
    memory_begin();
  }

  char *tmpl = path_join(tmp_dir, TEMPLATE);
  if (int err = watcher_start(tmpl, &bundle_dir); err != 0)
    error(2, err, "Failed to create temporary directory in %s", tmp_dir);
  free(tmpl);
  error_exit_hook = fatal_cleanup;

  extract_own_archive(archive, bundle_dir);

  char *program_path = unpacked_program(bundle_dir);

  char *interp_path = path_join(bundle_dir, contract::INTERP_LINK);
  patch_program(program_path, interp_path, bundle_dir);
  patch_stored_programs(bundle_dir, interp_path, bundle_dir);
  free(interp_path);
  // Sealed once patched.
  if (memory) memory_seal();

  setenv_or_die("CORVANE_BUNDLE_DIR", bundle_dir);
  setenv_or_die("CORVANE_PROG_PATH", self);
  free(self);

  // argv[0] is replaced by the program path, the stored arguments follow.
  char **child_argv = child_arguments(program_path, bundle_dir, argc, argv);

  int wstatus = run_child(child_argv);
  free_child_arguments(child_argv);
  free(program_path);
  // The run is over: the links may end before the directory does.
  memory_release();

  error_exit_hook = nullptr;
  if (!keep_temps) {
    if (removal_failure why; remove_bundle_tree(bundle_dir, &why) < 0)
      error(0, 0, "Failed to cleanup %s: %s", bundle_dir, why.text);
    free(bundle_dir);
    bundle_dir = nullptr;
  }
  watcher_finish();
  free(tmp_dir);
  tmp_dir = nullptr;
  return child_exit_code(wstatus);
}

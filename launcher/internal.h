// What the launcher's files share: the process-wide state and the steps of
// one run. Every function here that can fail is fatal through error(2, ...).
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct mapped_file;
struct archive_parking;

// The bundle directory's path as created, absolute; null before and after.
extern char *bundle_dir;
// The supervised child, 0 when there is none; read by the signal handler.
extern volatile sig_atomic_t child_pid;

// head + "/" + tail in a new heap string.
char *path_join(const char *head, const char *tail);
void setenv_or_die(const char *variable, const char *setting);
// CORVANE_TEST_PAUSE=POINT stops the launcher at the named point (for the
// tests only, which must act while it is there): "extracting" once the
// first member is made, "extracted" and "publish" in a cold start of the
// cache. It says so on standard output and waits until a signal ends it.
void test_pause(const char *point);
// Whether the launcher runs setuid or setgid (AT_SECURE): its caller is
// then not to be trusted with where it writes or what it leaves.
bool secure_run();
// getenv for a setting of the caller's that a secure run ignores (null then).
const char *caller_setting(const char *variable);
// Why a removal left something: the errno of the first entry that could
// not go (EBUSY for a mount point), and for the report either
// "PATH is a mount point" (the first one left) or the error's text.
struct removal_failure {
  int error;
  bool mount_point;
  char text[4200];
};
// Removes dir_path and everything below it without following links or
// entering another file system (a mount point stays with what is below it;
// so does all of dir_path when it is one), giving its owner back the rights
// to directories that lack them, with two descriptors whatever the depth
// (more while they are to be had). 0, or -1 with errno of the first entry
// that could not go and *why filled when why is not null; the others are
// still removed. Safe on several threads at once.
int remove_tree(const char *dir_path, removal_failure *why = nullptr);
// remove_tree for what dir_path holds, but the entries directly in it named
// in skip[0, n_skip); dir_path itself stays.
int remove_tree_except(const char *dir_path, const char *const *skip, size_t n_skip,
                       removal_failure *why = nullptr);
// remove_tree for the bundle directory, faster: its largest regular files
// are unlinked on threads of their own while this thread removes the rest.
int remove_bundle_tree(const char *dir_path, removal_failure *why = nullptr);
// Takes the write bits off dir and every file and directory below it,
// following no link and entering no other file system, holding one
// descriptor at a time: 0, or the errno of the first that could not be
// changed or read, where the walk stops (the caller discards such a tree).
int seal_tree(const char *dir);
// True when dir_path is the root of a mount (of another file system or a
// bind mount), which must not be entered.
bool is_mount_point(const char *dir_path);
// Keeps in *into the failure to report of the two: a mount point first, else
// the earlier error.
void removal_merge(removal_failure *into, const removal_failure &from);

// The archive section of the launcher's own file, checked and mapped.
struct own_archive {
  mapped_file *self;
  uint8_t *data;
  size_t size;
  unsigned threads;  // CORVANE_THREADS, checked
  int codec;         // the archive_codec the section starts with
};
// Maps self_path, finds its archive section and checks CORVANE_THREADS,
// before anything is created.
own_archive find_own_archive(const char *self_path);
// Where an extraction that may be given up stopped: a member the file
// system could not take (full, over quota, read-only, failing).
struct extract_stop {
  int error;  // ENOSPC, EDQUOT, EROFS or EIO
  char member[4200];
};
// Extracts the archive below dir and releases the mapping: true. Every
// failure is fatal, but with stop not null one of a member the file system
// cannot take: false with *stop filled, the mapping kept for another
// extraction and nothing else held (what was made stays for the caller).
bool extract_own_archive(own_archive archive, const char *dir, extract_stop *stop = nullptr);

// Reads the arguments the bundle stores for its program (none without the
// section); a damaged section is fatal. Called once, before anything is
// created.
void load_stored_args(const mapped_file *self);
// The program's argument vector, a new heap array: program, the stored
// arguments with the bundle token made dir, then argv[1, argc). With argc 0
// or 1 the caller adds nothing.
char **child_arguments(char *program, const char *dir, int argc, char **argv);
// Frees a vector made by child_arguments, with the words it made.
void free_child_arguments(char **child_argv);

// Patches every stored executable the record in dir lists (none when it
// has no record) like the program: loader path interp_path, search path
// rpath (dir, or the cache entry dir becomes).
void patch_stored_programs(const char *dir, const char *interp_path, const char *rpath);

// Forks the watcher, which creates the bundle directory from tmpl (ending
// in "XXXXXX") and, should the launcher die before watcher_finish, ends the
// registered program and removes the directory. 0 with *out_dir a new heap
// string, or the errno of mkdtemp (no process is then left); failing to
// start the watcher is fatal.
int watcher_start(const char *tmpl, char **out_dir);
// In the forked child before its exec: the program's pid for the watcher.
void watcher_register_program();
void watcher_program_reaped();
// The launcher has done its own clean-up: ends and reaps the watcher.
void watcher_finish();

// The decoding threads wait from the archive's close to the program's fork
// (a fork just after threads ended has left qemu-user's child stuck): the
// parking for extract_own_archive's options, null when memory ran out.
archive_parking *park_workers_until_fork();
// Ends the parked threads, if any are still parked; how many were ended.
size_t release_parked_workers();
// Lets the parked threads end on their own, for a run that will not fork
// its program; release_parked_workers then only joins them.
void wake_parked_workers();
// fork(), tried once more after releasing the parked threads when it fails
// with EAGAIN while some are parked: they may be what a task limit counts.
pid_t fork_program();
// In the forked child, just before the program's exec: lets the exec keep
// the program on the launcher's CPU where the child is still on it.
void settle_before_exec();

// Forks and execs child_argv[0]; in the parent returns the wait status, with
// SIGINT and SIGTERM sent to the launcher alone forwarded while the child runs.
int run_child(char *const child_argv[]);
void sig_handler(int signo, siginfo_t *info, void *context);
void setup_sig_handler(int signo);
void restore_sig_handler(int signo);
// The exit status for wstatus; for a child ended by a signal, ends the
// launcher by the same signal (128 + the signal when that fails).
int child_exit_code(int wstatus);

// SIGXFSZ ignored while the archive is extracted, so that a member over
// RLIMIT_FSIZE fails with EFBIG; then the caller's disposition again, for
// the program.
void ignore_file_size_signal();
void restore_file_size_signal();
// The descriptors this process may still open under RLIMIT_NOFILE (many
// when the limit is high, without counting).
size_t spare_descriptors();
// Before the launcher ends by its program's signal: it dumps no core of its
// own over the program's.
void forgo_core_dump();

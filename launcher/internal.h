// What the launcher's files share: the process-wide state and the steps of
// one run. Every function here that can fail is fatal through error(2, ...).
#pragma once

#include <signal.h>
#include <sys/types.h>

// The bundle directory's path as created; null before and after.
extern char *m_bundle_dir;
// The supervised child, 0 when there is none; read by the signal handler.
extern volatile sig_atomic_t child_pid;

// head + "/" + tail in a new heap string.
char *path_join(const char *head, const char *tail);
void setenv_or_die(const char *variable, const char *setting);
// Removes dir_path and everything below it without following links; 0, or a
// negative value with errno set, stopping at the first entry that cannot go.
int remove_tree(const char *dir_path);

// Extracts the archive attached to /proc/self/exe below dir.
void extract_archive(const char *dir);

// Forks and execs child_argv[0]; in the parent returns the wait status, with
// SIGINT and SIGTERM forwarded while the child runs.
int run_child(char *const child_argv[]);
void sig_handler(int signo);
void setup_sig_handler(int signo);
void restore_sig_handler(int signo);
// The exit status for wstatus; for a child ended by a signal, raises it.
int child_exit_code(int wstatus);

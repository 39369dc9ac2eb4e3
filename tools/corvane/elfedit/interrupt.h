// What `corvane bundle` removes when SIGINT, SIGTERM or SIGHUP ends it: the
// named temporary output, the scratch directory and a helper still running
// in it (patchelf). The handlers remove them, then end corvane by the same
// signal, so the caller sees how it ended. A signal ignored when corvane
// started (nohup) stays ignored.
//
// Each slot is written by the bundling thread and read by the handler on
// whatever thread the signal lands; set a slot before the thing it names
// can exist and clear it once the thing is gone or committed.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace corvane {

// Installs the handlers; more calls do nothing.
void interrupt_install();

// A file to unlink (a temporary output with a name); null clears.
void interrupt_set_file(const char *path);
// A directory of plain files to empty through dir_fd and remove by path;
// -1 and null clear.
void interrupt_set_dir(int dir_fd, const char *path);
// A child to kill and reap before anything is removed, so that it writes
// nothing after; 0 clears.
void interrupt_set_child(pid_t pid);

// In a child just forked with the signals blocked: gives the signals whose
// handlers were installed their default action back, so that the child
// never runs the parent's clean-up. Then release the block.
void interrupt_in_child();

// Blocks the three signals on this thread (between a fork and
// interrupt_set_child, so that no child goes unnoticed) and gives the
// previous mask back; restores it on destruction.
class interrupt_block {
 public:
  interrupt_block();
  ~interrupt_block();
  interrupt_block(const interrupt_block &) = delete;
  interrupt_block &operator=(const interrupt_block &) = delete;
  // Restores the mask now (in a child before exec).
  void release();

 private:
  sigset_t old_;
  bool held_ = false;
};

// Unlinks every entry of the directory at dir_fd that is not a directory;
// only system calls, so it serves in a signal handler too. Returns the
// number of entries left (0: it can now be removed).
int empty_flat_dir(int dir_fd);

}  // namespace corvane

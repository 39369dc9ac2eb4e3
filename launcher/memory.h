// Running from memory where the bundle directory's file system is mounted
// noexec: every ELF object of the bundle goes into a sealed memory file
// (memfd) that the launcher holds, and its place in the bundle directory is
// a symbolic link to /proc/PID/fd/N, PID the launcher's. The kernel checks
// noexec on the file a path resolves to, so the program, its loader and
// libraries run from the memory files, while the data stays in the
// directory. The links name the launcher's descriptors, not /proc/self's:
// they resolve the same in every process of the run, one that closed its
// descriptors or a daemon included, for as long as the launcher lives (which
// is as long as the directory does). Following them takes what a same-user
// ptrace read check allows; no other user can.
#pragma once

#include <stddef.h>

struct tar_extract_options;

// Why memory mode cannot run here: the kernel refuses executable memory files
// (vm.memfd_noexec, a sandbox's filter), or /proc does not show the
// launcher's descriptors. Returns true when it can; false with the cause in
// why (a phrase). Creates nothing that outlives the call.
bool memory_mode_possible(char *why, size_t cap);

// CORVANE_MEMORY=1: memory mode wherever the bundle directory is. Another
// value than 0, 1 or empty is fatal (status 2).
bool memory_mode_requested();

// Memory mode from here on: the descriptor limit is raised for the memory
// files until memory_seal.
void memory_begin();
bool memory_active();
// The extraction's hooks that write ELF objects into memory files (likely
// ones at once, the others moved once their first bytes show them) and link
// them into place; a failure fails the member (TAR_SYSTEM with errno).
void memory_hooks(tar_extract_options *options);

// The absolute path of path with every link resolved but the last, when it
// leads to a memory file's link (the path a program is run or patched by);
// realpath's result otherwise. A new heap string, or null with errno.
char *memory_realpath(const char *path);

// Seals every memory file once it is patched (no write, growth or
// shrinking), and gives back the descriptor limit. Fatal on failure.
void memory_seal();
// Closes the launcher's memory files (each goes with its last mapping) once
// the run no longer needs the links, or on a failure before the removal of
// the directory, which needs descriptors of its own. Nothing without
// memory mode.
void memory_release();

// Running from memory where the bundle directory's file system is mounted
// noexec: every ELF object of the bundle is copied into a sealed memory file
// (memfd) that the launcher holds, and its place in the bundle directory
// becomes a symbolic link to /proc/PID/fd/N, PID the launcher's. The kernel
// checks noexec on the file a path resolves to, so the program, its loader
// and libraries run from the memory files, while the data stays in the
// directory. The links name the launcher's descriptors, not /proc/self's:
// they resolve the same in every process of the run, one that closed its
// descriptors or a daemon included, for as long as the launcher lives (which
// is as long as the directory does). Following them takes what a same-user
// ptrace read check allows; no other user can.
#pragma once

#include <stddef.h>

// Why memory mode cannot run here: the kernel refuses executable memory files
// (vm.memfd_noexec, a sandbox's filter), or /proc does not show the
// launcher's descriptors. Returns true when it can; false with the cause in
// why (a phrase). Creates nothing that outlives the call.
bool memory_mode_possible(char *why, size_t cap);

// CORVANE_MEMORY=1: memory mode wherever the bundle directory is. Another
// value than 0, 1 or empty is fatal (status 2).
bool memory_mode_requested();

// Members to consider, as the archive is extracted: each regular file and
// hard link of at least an ELF header's size is noted by its path (the
// extractor's hook, set while memory mode collects; null otherwise).
extern void (*extract_member_hook)(const char *path, char kind, int size);
void memory_collect_members();

// Moves every noted member of dir that is an ELF object into a sealed memory
// file and leaves a link to it in its place, hard links sharing one file.
// Every failure is fatal (status 2); the noted paths are then forgotten.
void memory_load(const char *dir);

// A TMPDIR on a file system mounted noexec, where the program unpacked
// there could never be executed.
#pragma once

// True when tmp_dir is on a file system mounted noexec.
bool tmpdir_noexec(const char *tmp_dir);
// Ends the run (status 3) when memory mode, which a noexec tmp_dir (or
// CORVANE_MEMORY=1) asks for, cannot run: the noexec line with why after
// it, or for an executable tmp_dir a line saying why.
[[noreturn]] void refuse_memory_mode(const char *tmp_dir, bool noexec, const char *why);
// The child's report on standard error when its exec of path failed with
// err: "NAME: Failed to execv() PATH: cause"; when dir (the bundle
// directory, in tmp_dir) is on a noexec mount, the line says so and, when
// dir is kept, where it is.
void report_exec_failure(const char *path, int err, const char *tmp_dir, const char *dir,
                         bool kept);

// A TMPDIR on a file system mounted noexec, where the program unpacked
// there could never be executed.
#pragma once

// Refuses (status 3, through error) a tmp_dir on a file system mounted
// noexec, so that nothing is created or extracted; returns otherwise.
void check_tmpdir_executable(const char *tmp_dir);
// The child's report on standard error when its exec of path failed with
// err: "NAME: Failed to execv() PATH: cause"; when dir (the bundle
// directory, in tmp_dir) is on a noexec mount, the line says so and, when
// dir is kept, where it is.
void report_exec_failure(const char *path, int err, const char *tmp_dir, const char *dir,
                         bool kept);

// Whether a directory's path can be trusted not to change under us: no
// other user can rename, replace or redirect any of its components. Used
// for the place the bundle directory is made in, before anything is made.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum [[nodiscard]] trusted_status : int{
    TRUSTED_OK = 0,
    // The path is not absolute (the caller resolves a relative one first).
    TRUSTED_NOT_ABSOLUTE,
    // A component, or a link's target, is no directory.
    TRUSTED_NOT_DIR,
    // A component (directory or link) belongs to a user other than root and
    // the trusted one.
    TRUSTED_OTHER_OWNER,
    // A directory is writable by its group or by others and not sticky.
    TRUSTED_WRITABLE,
    // More than 40 links on the way, or a path longer than the report holds.
    TRUSTED_LOOP,
    TRUSTED_TOO_LONG,
    // A component could not be examined (missing, no search right): errno in
    // the report.
    TRUSTED_SYSTEM,
};

// What check_trusted_dir found at the component it stopped at.
struct trusted_report {
  // The component's path as reached from "/", links before it resolved;
  // empty when the path itself was refused (TRUSTED_NOT_ABSOLUTE).
  char component[4096];
  int sys_errno;  // for TRUSTED_SYSTEM, else 0
  uid_t owner;    // the component's owner, when it was examined
  mode_t mode;    // its mode (type and permission bits), when examined
};

// Checks every component of the absolute path, from "/" down, following
// symbolic links where they are met (each link's own directory is checked
// before its target): each must be owned by root or by uid, and each
// directory must not be writable by group or others unless it is sticky,
// in which case the component that follows it must be owned by root or by
// uid (others cannot then move it). TRUSTED_OK when the whole path passes,
// else the first failure, with *out naming the component and why (out may
// be null). Prints nothing and changes nothing.
trusted_status check_trusted_dir(const char *path, uid_t uid, trusted_report *out);

// A short phrase for status, to follow the component's path in a message
// ("is owned by another user").
const char *trusted_status_name(trusted_status status);

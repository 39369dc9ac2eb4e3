// Temporaries that a corvane killed outright (SIGKILL, a crash) could not
// remove: scratch directories and named temporary outputs. Each is held
// under an exclusive flock(2) by the run that made it, from before its
// first byte is written until it is gone; a later run removes those of its
// own user that nobody holds.
#pragma once

#ifndef CORVANE_INSIDE_BUNDLE
#error "private to tools/corvane/bundle: include tools/corvane/bundle/bundle.h"
#endif

#include <string>

namespace corvane {

// Takes the lock that marks fd (a file or directory just made) as in use;
// false with errno when the file system refuses it.
[[nodiscard]] bool hold_as_in_use(int fd);

// Removes what lies in dir under prefix followed by six characters (the
// shape of mkstemp's and mkdtemp's names): regular files, and directories
// holding only files, owned by this user, whose lock can be taken. An
// empty one is left alone while it is younger than a minute (its maker may
// not have locked it yet). Symbolic links are never followed. Failures are
// ignored: this only tidies.
void sweep_leftovers(const std::string &dir, const std::string &prefix);

}  // namespace corvane

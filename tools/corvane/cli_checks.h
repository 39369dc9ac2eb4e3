// What the command line checks of a bundle's program before bundling, so
// that a user's likely mistake gets a line naming its cause: a bare name is
// looked up on PATH, a script, a bundle or a missing output directory is
// named as such, and the default output is never the program itself.
#pragma once

#include <string>

#include "tools/corvane/bundle/bundle.h"

namespace corvane::cli {

// Settles opt->program (a bare name found on PATH, as a shell finds it)
// and opt->output (when not given: the program's name here, or NAME.bundle
// where that is the program itself). "" when bundling may go on, or the
// one line saying why not.
std::string check_program(bundle_options *opt);

// For a program of another machine bundled without --sysroot: the hint
// that adds to a failure, "" otherwise.
std::string foreign_program_hint(const bundle_options &opt);

}  // namespace corvane::cli

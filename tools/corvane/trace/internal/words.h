// The ARGS of `corvane bundle --trace 'ARGS'`, split into words the way a
// POSIX shell splits a command line, without running one: blanks (space,
// tab, newline) separate words; '...' keeps everything inside as it is;
// "..." keeps everything but a backslash before \ " $ ` or a newline; a
// backslash outside quotes keeps the next character (and drops a
// backslash-newline). Nothing is expanded: $, `, *, ? and ~ are plain
// characters, so the words are what the user wrote and nothing of the
// environment.
#pragma once

#ifndef CORVANE_INSIDE_TRACE
#error "private to tools/corvane/trace: include tools/corvane/trace/trace.h"
#endif

#include <string>
#include <vector>

namespace corvane {

// Appends the words of text to out. False with one line in err (and out
// unchanged) for an unterminated quote or a trailing backslash.
[[nodiscard]] bool split_words(const std::string &text, std::vector<std::string> *out,
                               std::string *err);

}  // namespace corvane

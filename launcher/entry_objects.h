// The ELF objects of a cache entry, as its stamp records them: a line
// "elf SIZE SECONDS NANOSECONDS PATH" for each, PATH relative to the entry.
// A warm start compares them with the files (one fstatat each), so that a
// truncated, emptied or removed program or library is found before the
// exec rather than by the loader or a SIGBUS.
#pragma once

#include <stddef.h>

// Appends the line of every regular file below dir_fd that starts with the
// ELF magic to the heap buffer *text of *len bytes (grown with realloc),
// walking with at most three descriptors of its own and following no link.
// False with errno when the tree cannot be walked or memory runs out
// (*text then still holds what was appended and stays the caller's).
bool entry_objects_list(int dir_fd, char **text, size_t *len);

// Checks the lines list[0, len) against the files below dir_fd: true when
// each is a regular file of its recorded size and time, none empty; else
// false with why naming the first that is not ("PATH is missing").
bool entry_objects_check(int dir_fd, const char *list, size_t len, char *why, size_t cap);

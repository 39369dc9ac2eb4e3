// Opening what the user names as input without ever blocking: a FIFO or a
// device where a file is read would otherwise hang corvane or feed it
// endless bytes.
#pragma once

#include <sys/stat.h>

#include <string>

namespace corvane {

enum class input_kind { regular, directory };

// "a FIFO", "a directory", "a character device", ... for messages.
const char *file_kind_name(mode_t mode);

// Opens path read-only and non-blocking (a FIFO then opens at once instead
// of waiting for a writer), and checks with fstat that it is of kind. On
// success *out_fd is the descriptor (close-on-exec; the caller closes it)
// and *out_st its status. On failure nothing stays open and err is one
// phrase naming path, "PATH: REASON", where the reason is the system's or
// "not a regular file (a FIFO)" and the like; *why, when why is not null,
// gets the reason alone, for messages that name the file otherwise.
[[nodiscard]] bool open_input(const std::string &path, input_kind kind, int *out_fd,
                              struct stat *out_st, std::string *err, std::string *why = nullptr);

// The reason why path, which could not be mapped as a file, is no file:
// "not a regular file (a FIFO)", or the system's reason. For messages
// only; looks at the path again without opening it.
std::string not_a_file_reason(const std::string &path, int saved_errno);

}  // namespace corvane

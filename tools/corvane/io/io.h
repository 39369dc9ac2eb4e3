// The producer's base layer, below every other: opening what the user names
// as input without ever blocking, whole files mapped, read or written, and
// what an interrupted run removes. Nothing here knows of ELF or bundles.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

#include "bytes/cursor.h"

namespace corvane {

// ---- A function's result, or the one line that says why there is none:
// what the producer's layers return (their messages are the users').

struct failure {
  std::string message;
  std::string reason = "";  // the message without the name it is about, where it has one
};

template <typename T>
class [[nodiscard]] result {
 public:
  result(T value) : value_(std::move(value)), ok_(true) {}  // NOLINT: implicit, as a return
  result(failure f) : message_(std::move(f.message)), reason_(std::move(f.reason)) {}  // NOLINT
  explicit operator bool() const { return ok_; }
  T &operator*() { return value_; }
  const T &operator*() const { return value_; }
  T *operator->() { return &value_; }
  const T *operator->() const { return &value_; }
  // Why there is no value; "" when there is one.
  const std::string &message() const { return message_; }
  // The same without the name it is about (open_input's "not a regular
  // file (a FIFO)"); the message where there is no such part.
  const std::string &reason() const { return reason_.empty() ? message_ : reason_; }

 private:
  T value_{};
  std::string message_, reason_;
  bool ok_ = false;
};

template <>
class [[nodiscard]] result<void> {
 public:
  result() : ok_(true) {}
  result(failure f) : message_(std::move(f.message)), reason_(std::move(f.reason)) {}  // NOLINT
  explicit operator bool() const { return ok_; }
  const std::string &message() const { return message_; }
  const std::string &reason() const { return reason_.empty() ? message_ : reason_; }

 private:
  std::string message_, reason_;
  bool ok_ = false;
};

// For a layer's own helpers that still say why through an err string: true
// when r holds a value, else false with r's message in *err.
template <typename T>
bool succeeded(const result<T> &r, std::string *err) {
  if (r) return true;
  *err = r.message();
  return false;
}
// The same, moving the value into *out when there is one.
template <typename T>
bool take(result<T> r, T *out, std::string *err) {
  if (!succeeded(r, err)) return false;
  *out = std::move(*r);
  return true;
}

// ---- Opening what the user names as input without ever blocking: a FIFO
// or a device where a file is read would otherwise hang corvane or feed it
// endless bytes.

enum class input_kind { regular, directory };

// "a FIFO", "a directory", "a character device", ... for messages.
const char *file_kind_name(mode_t mode);

// An input opened: its descriptor (close-on-exec; the caller closes it)
// and its status.
struct opened_input {
  int fd = -1;
  struct stat st {};
};

// Opens path read-only and non-blocking (a FIFO then opens at once instead
// of waiting for a writer), and checks with fstat that it is of kind. On
// failure nothing stays open and the message is one phrase naming path,
// "PATH: REASON", where the reason (the failure's reason()) is the system's
// or "not a regular file (a FIFO)" and the like.
result<opened_input> open_input(const std::string &path, input_kind kind);

// The reason why path, which could not be mapped as a file, is no file:
// "not a regular file (a FIFO)", or the system's reason. For messages
// only; looks at the path again without opening it.
std::string not_a_file_reason(const std::string &path, int saved_errno);

// ---- A whole file mapped read-only, released on destruction.
class file_map {
 public:
  file_map() = default;
  file_map(const file_map &) = delete;
  file_map &operator=(const file_map &) = delete;
  ~file_map();

  // Maps path, a regular file (opened without blocking, see open_input); a
  // failure names the path and the reason (its reason() alone, as
  // open_input gives it), and the object stays empty.
  result<void> open(const std::string &path);
  byte_view view() const { return view_; }

 private:
  void *addr_ = nullptr;
  size_t length_ = 0;
  byte_view view_;
};

// Reads a whole file; a failure names the path.
result<std::string> read_file(const std::string &path);
// Writes data to path (created or truncated, mode given); a failure names
// the path.
result<void> write_file(const std::string &path, const void *data, size_t size, unsigned mode);

// ---- What `corvane bundle` removes when SIGINT, SIGTERM or SIGHUP ends it:
// the named temporary output, the scratch directory and a helper still
// running in it (patchelf). The handlers remove them, then end corvane by
// the same signal, so the caller sees how it ended. A signal ignored when
// corvane started (nohup) stays ignored.
//
// Each slot is written by the bundling thread and read by the handler on
// whatever thread the signal lands; set a slot before the thing it names
// can exist and clear it once the thing is gone or committed.

// Installs the handlers; more calls do nothing.
void interrupt_install();

// A file to unlink (a temporary output with a name); null clears.
void interrupt_set_file(const char *path);
// A directory of plain files to empty through dir_fd and remove by path;
// -1 and null clear.
void interrupt_set_dir(int dir_fd, const char *path);

// CORVANE_TEST_PAUSE=POINT stops the run at the named point, for the tests
// that interrupt it there: it says so on standard output and waits until a
// signal ends it. Points: "copies" (the first scratch copy made),
// "compressing" (the compressed archive begun in the output).
void interrupt_test_pause(const char *point);

// In a child just forked with the signals blocked: gives the signals whose
// handlers were installed their default action back, so that the child
// never runs the parent's clean-up. Then release the block.
void interrupt_in_child();

// A child to kill and reap before anything is removed, so that it writes
// nothing after (the patcher's patchelf); 0 clears. Set inside an
// interrupt_block, right after the fork.
void interrupt_set_child(pid_t pid);

// Blocks the three signals on this thread (between a fork and the moment
// the child is known to the handlers, so that no child goes unnoticed) and
// gives the previous mask back; restores it on destruction.
class interrupt_block {
 public:
  interrupt_block();
  ~interrupt_block();
  interrupt_block(const interrupt_block &) = delete;
  interrupt_block &operator=(const interrupt_block &) = delete;
  // Restores the mask now (in a child before exec).
  void release();

 private:
  sigset_t old_;
  bool held_ = false;
};

// Unlinks every entry of the directory at dir_fd that is not a directory;
// only system calls, so it serves in a signal handler too. Returns the
// number of entries left (0: it can now be removed).
int empty_flat_dir(int dir_fd);

}  // namespace corvane

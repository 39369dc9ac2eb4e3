/*
 * Writes a bundle so that the output's name changes in one step, by rename(2), after the content
 * is complete. The calls run create, write as often as needed, then commit; data passes through a
 * buffer to fd_, which is either an unnamed file or a named temporary. tmp_ is set exactly while a
 * temporary name needs removing, and the destructor goes by it, so an error return needs no
 * cleanup of its own.
 */
#include "tools/corvane/bundle/internal/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "posix/fd.h"
#include "tools/corvane/bundle/internal/leftovers.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/resolve.h"

namespace corvane {
namespace {

constexpr size_t BUF = size_t{1} << 20;
constexpr const char *TEMP_SUFFIX = ".corvane-";

// Six letters or digits, the shape sweep_leftovers looks for; another length would leave these
// files unswept. The - 1 keeps the string's closing NUL out of the choice.
std::string random_suffix() {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 6; ++i) s += chars[rd() % (sizeof chars - 1)];
  return s;
}

}  // namespace

bool check_output(const std::string &output, std::string *err) {
  struct stat st;
  // A failing stat counts as "does not exist" whatever its cause; a missing directory, say, shows
  // up when create opens its file.
  if (stat(output.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  *err = "the output " + output + " is not a regular file (" + file_kind_name(st.st_mode) +
         "); give another with -o";
  return false;
}

output_file::~output_file() {
  if (fd_ >= 0) close(fd_);
  if (!tmp_.empty()) {
    unlink(tmp_.c_str());
    interrupt_set_file(nullptr);
  }
}

bool output_file::create(const std::string &output, std::string *err, bool allow_unnamed) {
  output_ = output;
  if (!check_output(output, err)) return false;
  const std::string dir = path_dirname(output);
  sweep_leftovers(dir, path_basename(output) + TEMP_SUFFIX);
  if (allow_unnamed) {
    fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0755);
    // Naming it later takes /proc, or root's AT_EMPTY_PATH.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    if (fd_ >= 0 && geteuid() != 0 && access(proc.c_str(), F_OK) != 0) {
      close(fd_);
      fd_ = -1;
    }
    unnamed_ = fd_ >= 0;
  }
  if (fd_ < 0) {
    std::string tmp = output + TEMP_SUFFIX + "XXXXXX";
    // Held until the name is registered, so that a signal cannot end the run while a temporary
    // exists that the handlers do not know of.
    interrupt_block hold;
    fd_ = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(err);
    // Set before the lock is tried: if that fails, the destructor still removes the file.
    tmp_ = tmp;
    interrupt_set_file(tmp_.c_str());
    if (!hold_as_in_use(fd_)) return fail(err);
  }
  buf_.reserve(BUF);
  return true;
}

bool output_file::write(const uint8_t *data, size_t n, std::string *err) {
  // With 1,000,000 bytes buffered, 100,000 more would pass BUF (1,048,576), so the old bytes go
  // out first and the buffer then holds 100,000.
  if (buf_.size() + n > BUF && !flush(err)) return false;
  // Writing past the buffer keeps the order: with even one byte buffered, the sum above exceeded
  // BUF and the buffer was flushed.
  if (n >= BUF) return write_all(data, n, err);
  buf_.insert(buf_.end(), data, data + n);
  return true;
}

// Gives the unnamed file a temporary name beside the output: the linked
// name cannot replace anything, so a fresh one is tried until one is free.
bool output_file::link_unnamed(std::string *err) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = output_ + TEMP_SUFFIX + random_suffix();
    interrupt_block hold;
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link works for all.
    int r = linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (r != 0 && errno != EEXIST)
      r = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (r == 0) {
      tmp_ = name;
      interrupt_set_file(tmp_.c_str());
      return true;
    }
    // Only a taken name is worth another try; other errors would come back with the next name too.
    if (errno != EEXIST) return fail(err);
  }
  return fail(err);
}

bool output_file::commit(const uint8_t *head, size_t n, std::string *err) {
  if (!flush(err)) return false;
  if (!::write_all(fd_, head, n, 0)) return fail(err);
  if (fchmod(fd_, 0755) != 0) return fail(err);
  if (unnamed_ && !link_unnamed(err)) return false;
  // Checked again: the output may have been replaced while this was written.
  if (!check_output(output_, err)) return false;
  // Closed before the rename, because a write error may be reported only here, and output must
  // then keep its old content. fd_ is reset on both paths so that the destructor does not close
  // the number again.
  if (close(fd_) != 0) {
    fd_ = -1;
    return fail(err);
  }
  fd_ = -1;
  {
    interrupt_block hold;
    if (rename(tmp_.c_str(), output_.c_str()) != 0) return fail(err);
    interrupt_set_file(nullptr);
    tmp_.clear();
  }
  return true;
}

// Reads errno, so call it straight after the call that failed.
bool output_file::fail(std::string *err) {
  *err = "cannot write " + output_ + ": " + strerror(errno);
  return false;
}

bool output_file::flush(std::string *err) {
  bool ok = write_all(buf_.data(), buf_.size(), err);
  // Cleared after a failed write too, so the bytes are lost and the file cannot be carried on
  // with. The capacity stays for the next round.
  buf_.clear();
  return ok;
}

bool output_file::write_all(const uint8_t *p, size_t n, std::string *err) {
  return ::write_all(fd_, p, n) || fail(err);
}

}  // namespace corvane

#include "tools/corvane/elfedit/internal/patcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {

// argv must hold at least the program's name, as its first element is read unchecked. The pointers
// in args borrow from argv's strings, and the null at the end is what execvp stops at.
bool run_command(const std::vector<std::string> &argv, std::string *err) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  {
    // Known to the signal handlers before a signal can land, so that an
    // interrupted run kills it before removing the file it writes.
    interrupt_block hold;
    pid = fork();
    if (pid == 0) {
      interrupt_in_child();
      hold.release();
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit leaves alone the exit handlers and unflushed output
      // that the fork copied from the parent; 127 becomes the "not found" message below.
      _exit(errno == ENOENT ? 127 : 126);
    }
    if (pid > 0) interrupt_set_child(pid);
  }
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    return false;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      interrupt_set_child(0);
      *err = std::string("waitpid: ") + strerror(errno);
      return false;
    }
  }
  // The child is reaped, so its pid may be given to another process, which a later signal would
  // otherwise kill.
  interrupt_set_child(0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    *err = argv[0] + " not found (install it)";
  else if (WIFEXITED(status))
    *err = argv[0] + " failed with status " + std::to_string(WEXITSTATUS(status));
  else
    *err = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  return false;
}

namespace {

bool read_back(const std::string &file, elf_info *info, std::string *err) {
  file_map m;
  if (!succeeded(m.open(file), err)) return false;
  return take(elf_read_info(m.view()), info, err);
}

// DF_1_NODEFLIB without a patchelf run where the dynamic segment has room
// (each run costs a fork and an exec, about 15 ms, one after another); by
// patchelf otherwise.
bool set_nodeflib(const std::string &file, std::string *err) {
  result<std::string> read = read_file(file);
  if (!succeeded(read, err)) return false;
  if (elf_set_nodeflib(&*read) != nodeflib_edit::set)
    return run_command({"patchelf", "--no-default-lib", file}, err);
  return succeeded(write_file(file, read->data(), read->size(), 0755), err);
}

bool patch_program(const std::string &file, const std::vector<std::string> &first_needed,
                   std::string *err) {
  const std::string interp(PLACEHOLDER_LEN, 'i'), rpath(PLACEHOLDER_LEN, 'r');
  // NOTE: DT_RPATH gets a call of its own: several changes in one call can
  // leave it naming the wrong string (patchelf 0.14). The interpreter and
  // the added names share one, as each call rewrites the whole program:
  // patchelf puts the names of one call first in sorted order (it keeps
  // them in a set), so that holds when they are asked for sorted; else
  // each name gets a call, going in front of the others.
  std::vector<std::string> first = {"patchelf", "--set-interpreter", interp};
  std::vector<std::vector<std::string>> steps;
  const bool sorted = std::adjacent_find(first_needed.begin(), first_needed.end(),
                                         std::greater_equal<>()) == first_needed.end();
  if (sorted)
    for (const std::string &n : first_needed) first.insert(first.end(), {"--add-needed", n});
  first.push_back(file);
  steps.push_back(first);
  if (!sorted)
    for (auto it = first_needed.rbegin(); it != first_needed.rend(); ++it)
      steps.push_back({"patchelf", "--add-needed", *it, file});
  steps.push_back({"patchelf", "--force-rpath", "--set-rpath", rpath, file});
  for (const auto &s : steps)
    if (!run_command(s, err)) return false;
  if (!set_nodeflib(file, err)) return false;

  elf_info info;
  if (!read_back(file, &info, err)) return false;
  std::string bad;
  if (info.interp != interp)
    bad = "PT_INTERP placeholder missing";
  else if (info.rpath != rpath || info.rpath_count != 1)
    bad = "DT_RPATH placeholder missing";
  else if (info.runpath_present)
    bad = "DT_RUNPATH remains";
  else if (!info.nodeflib())
    bad = "DF_1_NODEFLIB not set";
  for (size_t i = 0; bad.empty() && i < first_needed.size(); ++i)
    if (info.needed.size() <= i || info.needed[i] != first_needed[i])
      bad = first_needed[i] + " is not needed library " + std::to_string(i + 1);
  if (!bad.empty()) {
    *err = "patchelf left " + file + " wrong: " + bad;
    return false;
  }
  return true;
}

bool isolate(const std::string &file, bool strip, std::string *err) {
  if (strip && !run_command({"patchelf", "--remove-rpath", file}, err)) return false;
  if (!set_nodeflib(file, err)) return false;
  elf_info info;
  if (!read_back(file, &info, err)) return false;
  if (strip && (info.rpath || info.runpath_present)) {
    *err = "patchelf left a search path in " + file;
    return false;
  }
  if (!info.nodeflib()) {
    *err = "patchelf left " + file + " without DF_1_NODEFLIB";
    return false;
  }
  return true;
}

bool replace_names(const std::string &file,
                   const std::vector<std::pair<std::string, std::string>> &renames,
                   std::string *err) {
  for (const auto &[from, to] : renames)
    if (!run_command({"patchelf", "--replace-needed", from, to, file}, err)) return false;
  elf_info info;
  if (!read_back(file, &info, err)) return false;
  for (const auto &[from, to] : renames) {
    bool old_left = false, new_there = false;
    for (const std::string &n : info.needed) old_left |= n == from, new_there |= n == to;
    if (old_left || !new_there) {
      *err = "patchelf left " + file + " wrong: it does not need " + to + " instead of " + from;
      return false;
    }
  }
  return true;
}

bool seal(const std::string &file, int *sealed, std::string *err) {
  result<std::string> read = read_file(file);
  if (!succeeded(read, err)) return false;
  std::string &bytes = *read;
  *sealed = 0;
  for (const char *name : {"/etc/ld.so.cache", "/etc/ld.so.preload"}) {
    // With both NULs: the whole string, not the tail or head of another.
    const std::string whole = std::string(1, '\0') + name + std::string(1, '\0');
    for (size_t at = bytes.find(whole); at != std::string::npos; at = bytes.find(whole, at + 1)) {
      bytes[at + 1] = '\0';
      ++*sealed;
    }
  }
  if (*sealed == 0) return true;
  return succeeded(write_file(file, bytes.data(), bytes.size(), 0755), err);
}

}  // namespace

result<void> patch_program_file(const std::string &file,
                                const std::vector<std::string> &first_needed) {
  std::string err;
  if (!patch_program(file, first_needed, &err)) return failure{err};
  return {};
}

result<void> isolate_library(const std::string &file, bool strip) {
  std::string err;
  if (!isolate(file, strip, &err)) return failure{err};
  return {};
}

result<void> replace_needed(const std::string &file,
                            const std::vector<std::pair<std::string, std::string>> &renames) {
  std::string err;
  if (!replace_names(file, renames, &err)) return failure{err};
  return {};
}

result<int> seal_loader(const std::string &file) {
  int sealed = 0;
  std::string err;
  if (!seal(file, &sealed, &err)) return failure{err};
  return sealed;
}

}  // namespace corvane

// The data trees stored with a bundle (--data): files and directories of the
// target system, kept at their own absolute paths below the bundle directory
// so that a program finding its data relative to itself finds it there.
//
// Symbolic links are kept when the path they name lies inside the stored
// trees (rewritten relative, so they never lead out of the bundle directory).
// A link that leads elsewhere is replaced by the file it names: the program
// reads a file there, and a link out of the bundle would reach the host's
// copy, or nothing. A link to a directory elsewhere is refused (storing a
// whole foreign tree under another name is seldom what was meant: give that
// tree its own --data), and a link to nothing is left out, as it would name
// nothing in the bundle either. With -v each replaced or left-out link is
// reported. A link into a part left out with --exclude leads elsewhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane {

struct data_entry {
  char kind = '-';     // 'd' directory, '-' regular file, 'l' symbolic link
  std::string target;  // absolute path in the target's view: where it is stored
  std::string real;    // for files, the target path of the file read (links resolved)
  std::string source;  // for files, the host path to read
  std::string link;    // for links, the (relative) link text
  unsigned mode = 0;
  int64_t mtime = 0;
};

// Walks every path (a host path, or with a sysroot a path of the target
// system, given as such or as a host path inside the sysroot) and lists what
// to store, directories before what they hold, each target once, leaving out
// what lies in excludes (paths named the same way, inside the trees). False
// with one line in err for a path that does not exist, a file or directory
// that cannot be read, a special file, or a link to a directory elsewhere.
// Notes on replaced and left-out links go to log when it is not null.
[[nodiscard]] bool collect_data(const std::string &sysroot, const std::vector<std::string> &paths,
                                const std::vector<std::string> &excludes, FILE *log,
                                std::vector<data_entry> *out, std::string *err);

// The target path a --data path names (the tree the program sees at that
// path): false with err as collect_data words it.
[[nodiscard]] bool data_target(const std::string &sysroot, const std::string &path,
                               std::string *target, std::string *err);

// The link text leading from directory from_dir to path to (both absolute,
// normalized).
std::string relative_link(const std::string &from_dir, const std::string &to);

}  // namespace corvane

#include "tools/corvane/cli_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/corvane/inspect/inspect.h"

namespace corvane::cli {

namespace {

// The first bytes of a regular file, without blocking on anything else;
// "" when it is no such file (bundling says what it is then).
std::string head_of(const std::string &path, size_t n) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string out;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(n);
    const ssize_t got = pread(fd, out.data(), n, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  return out;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// name's first match on PATH as execvp finds it, or "".
std::string on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t pos = 0; pos <= dirs.size();) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the current directory.
    std::string dir = end > pos ? dirs.substr(pos, end - pos) : std::string(1, '.');
    pos = end + 1;
    // Appended piece by piece: GCC 12 warns falsely on string + "literal".
    std::string full = dir;
    (full += '/') += name;
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
      return full;
  }
  return "";
}

// The machine an ELF header names, as corvane names it; "" for others.
std::string machine_of(const std::string &head) {
  if (head.size() < 20 || head.compare(0, 4,
                                       "\x7f"
                                       "ELF") != 0)
    return "";
  const unsigned m = static_cast<unsigned char>(head[18]) | static_cast<unsigned char>(head[19])
                                                                << 8;
  return m == 62 ? "x86_64" : m == 183 ? "aarch64" : "";
}

#if defined(__aarch64__)
constexpr char HOST_MACHINE[] = "aarch64";
#else
constexpr char HOST_MACHINE[] = "x86_64";
#endif

}  // namespace

std::string check_program(bundle_options *opt) {
  std::string &program = opt->program;
  // A bare name is a command, as for a shell; one that is no command but a
  // file here is still taken.
  if (program.find('/') == std::string::npos && access(program.c_str(), F_OK) != 0) {
    const std::string found = on_path(program);
    if (found.empty()) return program + ": no such file here, and no program of that name on PATH";
    program = found;
  }
  const std::string head = head_of(program, 256);
  if (head.compare(0, 2, "#!") == 0) {
    std::string line = head.substr(2, head.find('\n') - 2);
    while (!line.empty() && line[0] == ' ') line.erase(0, 1);
    const std::string interp = line.substr(0, line.find(' '));
    // The script by its absolute path: stored there, and named there by --args.
    char *real = realpath(program.c_str(), nullptr);
    const std::string script = real != nullptr ? real : program;
    free(real);
    return program + " is a script (#!" + line + "), not a program: bundle its interpreter and " +
           "store the script, as in corvane bundle " + interp + " --data " + script + " --args " +
           script;
  }
  if (!head.empty()) {
    archive_reader r;
    if (r.open(program))
      return program + " is already a corvane bundle (corvane info " + program +
             " shows what it holds)";
  }
  if (opt->output.empty()) {
    opt->output = base_name(program);
    if (same_file(opt->output, program)) opt->output += ".bundle";
  } else {
    const size_t slash = opt->output.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : opt->output.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
      return "cannot write " + opt->output + ": its directory " + dir +
             (errno == ENOENT ? " does not exist" : std::string(": ") + strerror(errno));
    if (!S_ISDIR(st.st_mode))
      return "cannot write " + opt->output + ": " + dir + " is not a directory";
  }
  return "";
}

std::string foreign_program_hint(const bundle_options &opt) {
  if (!opt.sysroot.empty()) return "";
  const std::string machine = machine_of(head_of(opt.program, 64));
  if (machine.empty() || machine == HOST_MACHINE) return "";
  return " (" + opt.program + " is an " + machine + " program and this is an " + HOST_MACHINE +
         " machine: give the root of an " + machine + " system with --sysroot)";
}

}  // namespace corvane::cli

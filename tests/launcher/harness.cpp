/*
 * Turns a compiled probe program into launchers with a bundle attached, and gives the tests what
 * they need to start them and judge their output, signals and unpacked files. A bundle goes
 * through a chain of shell commands, each working on the file the one before left in scratch():
 * staged directory, tar, section, launcher. The probe is compiled at first use and shared by the
 * bundles of a process, finished launchers are remembered by name, and compressed archives outlive
 * the process in the build tree. A step of make_bundle that fails makes it return an empty path,
 * so callers must check for one.
 */
#include "tests/launcher/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "launcher/elf.h"
#include "tests/common/files.h"

bool emulated() {
  return std::string(CORVANE_ARCH) == "aarch64" &&
         access("/proc/sys/fs/binfmt_misc/qemu-aarch64", F_OK) == 0;
}

// realpath allocates the result when given no buffer, so it is freed here; free accepts the null
// of a failure.
std::string real(const std::string &path) {
  char *r = realpath(path.c_str(), nullptr);
  std::string s = r != nullptr ? r : "";
  free(r);
  return s;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so "probe" comes back whole;
// "a/probe" gives "probe" and "a/" gives "".
std::string base_name(const std::string &path) {
  return path.substr(path.rfind('/') + 1);
}

bool become_subreaper() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

bool took_signal_and_waits(pid_t pid, int signo, int timeout_ms) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The masks in /proc hold signal n at bit n - 1: SIGTERM, 15, is 0x4000.
  const unsigned long long bit = 1ull << (signo - 1);
  // Polled: a signal taken and not passed on is announced by no event.
  return eventually(
      [&] {
        // Pending for the thread or for the process: neither may hold it.
        std::string status = read_file(proc + "/status");
        // The newline in front ties the match to the start of a line.
        for (const char *field : {"\nSigPnd:", "\nShdPnd:"}) {
          const size_t at = status.find(field);
          if (at == std::string::npos) return false;
          if (strtoull(status.c_str() + at + strlen(field), nullptr, 16) & bit) return false;
        }
        // Read after the masks, not before: a wait seen first could be the one the signal was
        // about to interrupt, with the handler still to run.
        return read_file(proc + "/wchan") == "do_wait";
      },
      timeout_ms);
}

pid_t start_on_terminal(const std::string &program, const std::vector<std::string> &env,
                        int *master) {
  *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return -1;
  const std::string slave_name = ptsname(*master);
  pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one, so this comes before
    // the open and TIOCSCTTY.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    // _exit, not exit: the child holds a copy of the test process, and running its exit handlers
    // could remove the scratch directory the parent still uses.
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // putenv keeps the pointer instead of copying; the child's copy of env lives until execl
    // replaces it.
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

// Compiled without REG_NEWLINE, so ^ and $ match only at the ends of the whole text, and a dot
// also matches a newline. line_re relies on the anchors to reject output before or after its line.
bool matches(const std::string &text, const std::string &re) {
  regex_t compiled;
  if (regcomp(&compiled, re.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "bad regular expression " << re;
    return false;
  }
  bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return found;
}

std::string line_re(const std::string &launcher, const std::string &message) {
  // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
  std::string re = "^";
  re += base_name(launcher);
  re += ": ";
  re += message;
  re += "\n$";
  return re;
}

// Single bytes, so that nothing after needle is consumed and the next call goes on from there. The
// timeout starts anew with each byte, so it limits silence and not the total time.
std::string read_until(int fd, const std::string &needle, int timeout_ms) {
  std::string all;
  char c;
  while (all.find(needle) == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    // End of file and a read error, such as a terminal whose other side has closed, end the loop
    // too; the caller gets what came before.
    if (poll(&p, 1, timeout_ms) <= 0 || read(fd, &c, 1) != 1) break;
    all += c;
  }
  return all;
}

// The search resumes after the inserted text, so a to that contains from is not replaced again:
// "aa" with "a" to "aa" gives "aaaa". An empty from would match for ever.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

std::map<std::string, std::string> parse_report(const std::string &out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first '=', so argv[1]=a=b gives "argv[1]" the value "a=b". Lines without one
    // are skipped, and a repeated name keeps its last value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

const std::string &scratch() {
  // Removed at exit, with every bundle and directory the tests made there.
  static const temp_dir dir;
  return dir.path();
}

std::string launcher_path() {
  return CORVANE_LAUNCHER;
}

std::string sha256sum(const std::string &path) {
  std::string out;
  // Read from standard input, so the file's name cannot alter the output; the digest ends at the
  // first space.
  if (!sh_ok("sha256sum < " + quote(path), &out)) return "";
  return out.substr(0, out.find(' '));
}

namespace {

std::string sha256_of_text(const std::string &text) {
  std::string out;
  if (!sh_ok("printf %s " + quote(text) + " | sha256sum", &out)) return "";
  return out.substr(0, out.find(' '));
}

}  // namespace

std::string fresh_dir(const std::string &name) {
  static int counter = 0;
  std::string d = scratch() + "/" + name + "." + std::to_string(counter++);
  sh_ok("mkdir -p " + quote(d));
  return d;
}

// The bundle must have a payload, since cksum fails without one.
std::string unpacked(const std::string &l, const std::string &threads, const std::string &name) {
  const std::string tmp = fresh_dir(name);
  run_result r =
      run({l}, {.env = {"TMPDIR=" + tmp, "CORVANE_KEEP_TEMPS=", "CORVANE_THREADS=" + threads}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  auto kept = list_dir(tmp);
  if (kept.size() != 1) {
    ADD_FAILURE() << "no bundle directory kept";
    return "";
  }
  std::string listing;
  // Paths are taken relative to the bundle directory and sorted, and times are left out, so that
  // listings of two runs can be compared as text.
  sh_ok("cd " + quote(tmp + "/" + kept[0]) +
            " && find . -printf '%p %y %m %s %l\\n' | sort && cksum payload",
        &listing);
  sh_ok("rm -rf " + quote(tmp));
  return listing;
}

namespace {

// The probe, compiled and given its placeholders, with its loader's name.
struct probe_build {
  std::string program, loader_name, loader_file, libc_file;
};

std::string compiler_file(const std::string &name) {
  std::string out;
  // The compiler prints the bare name back when it does not find the file.
  sh_ok(std::string(CORVANE_TEST_CC) + " -print-file-name=" + name, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const probe_build &probe() {
  static const probe_build p = [] {
    probe_build b;
    // Kept apart from b.program: the loader's name must be read before patchelf overwrites the
    // interpreter.
    const std::string orig = scratch() + "/probe.orig";
    b.program = scratch() + "/probe";
    const std::string src = std::string(CORVANE_SOURCE_DIR) + "/tests/launcher/data/probe.c";
    sh_ok(std::string(CORVANE_TEST_CC) + " -O1 -o " + quote(orig) + " " + quote(src));
    // The loader the compiler linked against, by the name in its PT_INTERP.
    mapped_file *m = mmap_file(orig.c_str(), true);
    Elf64_Phdr *ph = elf_get_proghdr_by_type(m, PT_INTERP);
    uint8_t *bytes = nullptr;
    if (ph != nullptr && elf_range(m, ph->p_offset, ph->p_filesz, &bytes)) {
      std::string interp(reinterpret_cast<const char *>(bytes));
      b.loader_name = interp.substr(interp.rfind('/') + 1);
    }
    unmap_file(m);
    EXPECT_FALSE(b.loader_name.empty());
    b.loader_file = compiler_file(b.loader_name);
    b.libc_file = compiler_file("libc.so.6");
    // From here on the program cannot be started directly, as its interpreter path names no real
    // file. --force-rpath writes DT_RPATH in place of DT_RUNPATH.
    sh_ok("cp " + quote(orig) + " " + quote(b.program) + " && patchelf --set-interpreter " +
          std::string(256, 'i') + " --force-rpath --set-rpath " + std::string(256, 'r') + " " +
          quote(b.program));
    return b;
  }();
  return p;
}

uint64_t section_table_offset(const std::string &path) {
  mapped_file *m = mmap_file(path.c_str(), true);
  uint64_t off = reinterpret_cast<const Elf64_Ehdr *>(m->data)->e_shoff;
  unmap_file(m);
  return off;
}

// Every header of a GNU-layout stream must hold 0 at offset 345, where the
// reader takes a POSIX prefix from.
void check_gnu_headers(const std::string &tar) {
  size_t pos = 0;
  while (pos + 512 <= tar.size() && tar[pos] != '\0') {
    EXPECT_EQ(tar[pos + 345], '\0') << "header at " << pos;
    // The size is octal text, 12 bytes at offset 124. Data is padded to whole blocks: 600 bytes
    // take 2, so the next header is 512 + 1024 = 1536 bytes on.
    size_t size = strtoul(tar.substr(pos + 124, 12).c_str(), nullptr, 8);
    pos += 512 + (size + 511) / 512 * 512;
  }
}

}  // namespace

// A name stands for one set of options: a second call with the same name returns the first
// launcher, whatever opts says.
std::string make_bundle(const std::string &name, const bundle_options &opts) {
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const probe_build &p = probe();
  const std::string stage = scratch() + "/" + name + ".stage";
  const std::string out = scratch() + "/" + name + ".launcher";
  const std::string tar = scratch() + "/" + name + ".tar";
  const std::string section = scratch() + "/" + name + ".section";

  // Members are listed one by one, which fixes their order in the tar and leaves out an entry for
  // the directory itself.
  std::string members = "probe libc.so.6";
  std::string cmd = "mkdir " + quote(stage) + " && cd " + quote(stage) + " && cp " +
                    quote(p.program) + " probe && cp -L " + quote(p.libc_file) + " libc.so.6";
  if (opts.loader) {
    cmd += " && cp -L " + quote(p.loader_file) + " " + quote(p.loader_name);
    members += " " + p.loader_name;
  }
  if (opts.prog_link) {
    cmd += " && ln -s " + quote(opts.prog_target) + " .corvane.prog";
    members += " .corvane.prog";
  }
  // Made even when opts.loader is false, and then points at nothing in the bundle.
  cmd += " && ln -s " + quote(p.loader_name) + " .corvane.interp";
  members += " .corvane.interp";
  if (!opts.view_record.empty()) members += " .corvane.view";
  if (!opts.payload.empty()) members += " payload";
  if (!sh_ok(cmd)) return "";
  if (!opts.view_record.empty()) write_file(stage + "/.corvane.view", opts.view_record);
  if (!opts.payload.empty()) write_file(stage + "/payload", opts.payload);
  if (opts.truncate_program) {
    // Ends the file 10 bytes into the table, within the first 64-byte section header.
    uint64_t shoff = section_table_offset(stage + "/probe");
    if (!sh_ok("truncate -s " + std::to_string(shoff + 10) + " " + quote(stage + "/probe")))
      return "";
  }
  // After the truncation, which needs write permission that prog_mode may take away.
  if (!sh_ok("chmod " + std::string(opts.prog_mode) + " " + quote(stage + "/probe"))) return "";
  // One fixed time for every member: the same bundle makes the same tar in
  // every process, whose compressed form can then be shared (see below).
  if (!sh_ok("tar --format=gnu --mtime=@1700000000 -cf " + quote(tar) + " -C " + quote(stage) +
             " " + members))
    return "";

  std::string stream = read_file(tar);
  check_gnu_headers(stream);
  if (!opts.end_blocks) {
    // Takes off every zero block at the end, including the padding of tar's last record, so a
    // payload used with this must not end in a whole block of zeros.
    while (stream.size() >= 512 &&
           stream.compare(stream.size() - 512, 512, std::string(512, '\0')) == 0)
      stream.resize(stream.size() - 512);
    // The XZ branch compresses the file, not stream, so the shortened form has to go back to it.
    write_file(tar, stream);
  }
  if (opts.encoding == bundle_options::XZ) {
    // Compressing is most of a bundle's making, and each case runs as a
    // process of its own: the .xz of a tar with given flags is kept in the
    // build tree, named by both, and published whole by a rename. Entries
    // made over a day ago go (a tar naming this process's scratch directory
    // is made anew by every process).
    const std::string kept = std::string(CORVANE_TEST_FIXTURE_CACHE) + "/" +
                             sha256sum(tar).substr(0, 32) + "-" +
                             sha256_of_text(opts.xz_flags).substr(0, 16) + ".xz";
    // The process id keeps parallel tests from writing the same temporary file; whichever renames
    // last replaces an equal archive.
    const std::string fresh = kept + ".new" + std::to_string(getpid());
    if (!path_exists(kept) &&
        !sh_ok("mkdir -p " + quote(CORVANE_TEST_FIXTURE_CACHE) + " && xz --check=crc32 " +
               opts.xz_flags + " -c " + quote(tar) + " > " + quote(section) + " && cp " +
               quote(section) + " " + quote(fresh) + " && mv " + quote(fresh) + " " + quote(kept) +
               " && find " + quote(CORVANE_TEST_FIXTURE_CACHE) + " -name '*.xz' -mtime +1 -delete"))
      return "";
    // A copy, because opts.damage rewrites section while the kept file serves other tests.
    if (!sh_ok("cp " + quote(kept) + " " + quote(section))) return "";
  } else {
    write_file(section, stream);
  }
  if (opts.damage) {
    // Done before the cache record is made, so the digest there is that of the damaged bytes and
    // still agrees with the attached section.
    std::string bytes = read_file(section);
    opts.damage(bytes);
    write_file(section, bytes);
  }
  std::string cache_flags;
  if (opts.cache) {
    const std::string record_file = scratch() + "/" + name + ".record";
    write_file(record_file, !opts.cache_record.empty()
                                ? opts.cache_record
                                : "corvane cache 1\nsha256 " + sha256sum(section) + "\nprogram " +
                                      opts.cache_program + "\n");
    cache_flags = " --add-section .corvane.cache=" + quote(record_file) +
                  " --set-section-flags .corvane.cache=noload,readonly";
  }
  // Just the bare launcher: opts.cache has no effect here, as cache_flags goes only to objcopy.
  if (opts.encoding == bundle_options::NO_SECTION) {
    if (!sh_ok("cp " + quote(launcher_path()) + " " + quote(out))) return "";
  } else if (!sh_ok(std::string(CORVANE_TEST_OBJCOPY) + " --add-section .corvane.archive=" +
                    quote(section) + " --set-section-flags .corvane.archive=noload,readonly" +
                    cache_flags + " " + quote(launcher_path()) + " " + quote(out))) {
    return "";
  }
  // Reached only on success, so a failed build is not remembered.
  made[name] = out;
  return out;
}

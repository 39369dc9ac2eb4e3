/*
 * Drives tracing from the setup to the finished lists: it builds a scope from the setup and the
 * resolver, runs the program once per argument string, merges what the runs recorded into one map
 * and has that map sorted once, after the last run. The resolver is both input and output: its
 * first object must already be the program, its objects tell what the bundle holds, and the
 * libraries found are added to it. The inner function reports failure through a bool and a string,
 * which the public entry point turns into a result.
 */
#include "tools/corvane/trace/trace.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "tools/corvane/resolve/resolve.h"
#include "tools/corvane/trace/internal/choose.h"
#include "tools/corvane/trace/internal/tracer.h"
#include "tools/corvane/trace/internal/words.h"

namespace corvane {
namespace {

#if defined(__x86_64__)
constexpr uint16_t HOST_MACHINE = ELF_MACHINE_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t HOST_MACHINE = ELF_MACHINE_AARCH64;
#endif

// A --data or --exclude path in the target's view, as collect_data reads it.
std::string target_path(const std::string &sysroot, const std::string &p) {
  std::string t = absolute_path(p);
  // The slash test keeps the match on a whole component: with sysroot /srv/root,
  // /srv/root/usr/share becomes /usr/share, while /srv/rootfs/usr stays as it is. The size test
  // comes first so that the index is in range.
  if (!sysroot.empty() && t.size() > sysroot.size() && t.compare(0, sysroot.size(), sysroot) == 0 &&
      t[sysroot.size()] == '/')
    return t.substr(sysroot.size());
  return t;
}

bool inside(const std::string &path, const std::string &dir) {
  // The directory itself counts as inside. /usr/lib holds /usr/lib/a but not /usr/lib32/a, since
  // the character after the prefix must be a slash.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

std::string how_it_ended(const trace_report &r) {
  // The timeout is tested first because the tracer ends such a run with SIGKILL, which would
  // otherwise read as "killed by signal 9".
  if (r.timed_out) return "stopped at the timeout";
  if (r.term_signal != 0) return "killed by signal " + std::to_string(r.term_signal);
  return "exit status " + std::to_string(r.exit_status);
}

}  // namespace

result<void> can_trace(const elf_info &target, const std::string &program) {
  if (target.machine == HOST_MACHINE) return {};
  return failure{"--trace runs the program on this machine (" + elf_machine_name(HOST_MACHINE) +
                 "), which cannot run the " + elf_machine_name(target.machine) + " program " +
                 program};
}

namespace {

bool run_traced(const trace_setup &setup, resolver *res, FILE *log, trace_added *out,
                std::string *err) {
  const elf_info target = res->objects()[0].info;
  if (result<void> r = can_trace(target, setup.program); !r) {
    *err = r.message();
    return false;
  }
  trace_scope scope;
  if (!setup.sysroot.empty()) {
    // Traced paths are the kernel's, with every link resolved.
    char *r = realpath(setup.sysroot.c_str(), nullptr);
    // This must be settled before the --data and --exclude paths are translated below, since both
    // are stripped of this prefix. When realpath fails, the path is only made absolute, and free
    // of null does nothing.
    scope.sysroot = r != nullptr ? r : absolute_path(setup.sysroot);
    free(r);
    // A sysroot of / is the host itself, which the scope writes as an empty string.
    if (scope.sysroot == "/") scope.sysroot.clear();
  }
  for (const std::string &d : setup.data) scope.data_roots.push_back(target_path(scope.sysroot, d));
  for (const std::string &x : setup.exclude)
    scope.excludes.push_back(target_path(scope.sysroot, x));
  // Directories given with -L count as library directories too, so a shared object loaded from one
  // is taken as a library and not as a module.
  scope.library_dirs = res->default_dirs();
  scope.library_dirs.insert(scope.library_dirs.end(), setup.lib_dirs.begin(), setup.lib_dirs.end());
  scope.target = target;
  scope.modules_only = setup.modules_only;
  std::vector<std::string> held = {setup.program};
  for (const resolved_object &o : res->objects()) held.push_back(res->host_path(o));
  for (const std::string &h : held) {
    struct stat st;
    // Device and inode identify a file whatever name or link the run reached it by. A file that
    // cannot be stat'ed is left out of the set.
    if (stat(h.c_str(), &st) == 0)
      scope.held.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }

  std::map<std::string, uint8_t> paths;
  for (const std::string &args : setup.runs) {
    trace_request req;
    req.program = setup.program;
    req.argv = {setup.program};
    // The words are appended after the program's name, so empty ARGS still leave a valid argv[0].
    if (!split_words(args, &req.argv, err)) {
      *err = "--trace '" + args + "': " + *err;
      return false;
    }
    req.timeout_ms = static_cast<int>(setup.timeout_s * 1000);
    trace_report rep;
    if (!trace_program(req, &rep, err)) {
      *err = "--trace: " + *err;
      return false;
    }
    // A new path starts at 0 and gathers bits over the runs: read in one (1) and looked up in
    // another (8) gives 9. A run that timed out still contributes what it recorded.
    for (const auto &[p, bits] : rep.paths) paths[p] |= bits;
    if (rep.timed_out)
      fprintf(log, "corvane: the traced run '%s' was stopped after %u s (--trace-timeout)\n",
              args.c_str(), setup.timeout_s);
    if (setup.verbose)
      fprintf(log, "  traced run '%s': %s after %.2f s; %zu %s, %llu calls%s\n", args.c_str(),
              how_it_ended(rep).c_str(), rep.seconds, rep.processes,
              rep.processes == 1 ? "process" : "processes and threads",
              static_cast<unsigned long long>(rep.calls),
              rep.filtered ? "" : " (no seccomp filter: stopped at every call)");
    if (setup.verbose)
      for (const trace_ended &e : rep.ended)
        fprintf(log, "  traced run '%s': ended %s (pid %d), left running by the program, with %s\n",
                args.c_str(), e.exe.c_str(), static_cast<int>(e.pid),
                e.killed ? "SIGKILL" : "SIGTERM");
  }

  trace_choice choice;
  choose_traced(paths, scope, &choice);
  for (const traced_path &l : choice.libraries) {
    if (!succeeded(res->add_library(l.path), err)) {
      *err = "--trace: " + l.path + ": " + *err;
      return false;
    }
    if (setup.verbose)
      fprintf(log, "  from the trace: %s (%s, added as --add)\n", l.path.c_str(), l.why.c_str());
  }
  for (const traced_path &d : choice.data) {
    out->data.push_back(d.path);
    // Modules added only for their directory are not logged one by one; the directory's own line
    // below stands for them.
    if (setup.verbose && d.module_dir.empty())
      fprintf(log, "  from the trace: %s (%s)\n", d.path.c_str(), d.why.c_str());
  }
  if (setup.verbose)
    for (const traced_path &m : choice.module_dirs)
      fprintf(log, "  from the trace: %s (%s)\n", m.path.c_str(), m.why.c_str());
  for (const std::string &l : choice.locales) {
    out->locales.push_back(l);
    if (setup.verbose)
      fprintf(log, "  from the trace: /usr/lib/locale/%s (a locale: carried as --locale %s)\n",
              l.c_str(), l.c_str());
  }
  std::vector<std::string> roots;
  for (const std::string &d : setup.data) roots.push_back(target_path(scope.sysroot, d));
  for (const std::string &d : out->data) roots.push_back(target_path(scope.sysroot, d));
  for (size_t i = 0; i < setup.exclude.size(); ++i) {
    // The scope's excludes were filled in the order of the setup's, so one index serves both: the
    // target path for comparing, the user's spelling for passing on.
    const std::string &x = scope.excludes[i];
    bool in_tree = false;
    for (const std::string &r : roots) in_tree = in_tree || inside(x, r);
    // An exclude inside a data tree must stay, or storing that tree would bring the file back.
    // Outside every tree it is dropped only if it left out a traced path.
    if (in_tree || choice.excludes_used.count(x) == 0) out->exclude.push_back(setup.exclude[i]);
  }
  // Without roots, an exclude still here matched nothing in the runs either, so it is refused.
  if (roots.empty() && !out->exclude.empty()) {
    *err = "--exclude " + out->exclude.front() + ": not inside a --data tree (there is none)";
    return false;
  }
  if (setup.verbose)
    for (const std::string &n : choice.notes) fprintf(log, "  not from the trace: %s\n", n.c_str());
  for (const std::string &w : choice.warnings) fprintf(log, "corvane: --trace: %s\n", w.c_str());
  if (!choice.host.empty()) {
    fprintf(log, "corvane: the traced run%s read these files of the host, which stay the host's:\n",
            setup.runs.size() > 1 ? "s" : "");
    for (const std::string &h : choice.host) fprintf(log, "  %s\n", h.c_str());
  }
  return true;
}

}  // namespace

result<trace_added> add_traced(const trace_setup &setup, resolver *res, FILE *log) {
  trace_added out;
  std::string err;
  if (!run_traced(setup, res, log, &out, &err)) return failure{err};
  return out;
}

}  // namespace corvane

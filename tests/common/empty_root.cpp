#include "tests/common/empty_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "tests/common/temp_dir.h"

bool can_unshare_mount(std::string *why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  if (run({"/usr/bin/unshare", "-m", "true"}).exit_status != 0) {
    *why = "no private mount namespace here";
    return false;
  }
  return true;
}

bool can_make_empty_root(std::string *why) {
  if (!can_unshare_mount(why)) return false;
  if (access("/usr/sbin/chroot", X_OK) != 0) {
    *why = "no /usr/sbin/chroot";
    return false;
  }
  return true;
}

run_result run_in_empty_root(const empty_root &root_in, const std::vector<std::string> &args) {
  empty_root root = root_in;
  std::optional<temp_dir> scratch;
  if (root.dir.empty()) {
    scratch.emplace();
    root.dir = *scratch / "root";
  }
  const std::string name =
      root.name.empty() ? root.program.substr(root.program.rfind('/') + 1) : root.name;
  const std::string exec_as = root.exec_as.empty() ? "/" + name : root.exec_as;
  std::string make = "mkdir -p " + quote(root.dir + "/tmp") + " " + quote(root.dir + "/proc") +
                     " && chmod 1777 " + quote(root.dir + "/tmp") + " && cp " +
                     quote(root.program) + " " + quote(root.dir + "/" + name);
  for (const auto &[path, text] : root.files) {
    const std::string at = root.dir + path;
    make += " && mkdir -p " + quote(at.substr(0, at.rfind('/')));
  }
  run_result made = sh(make);
  if (made.exit_status != 0) return made;
  for (const auto &[path, text] : root.files) {
    const std::string at = root.dir + path;
    FILE *f = fopen(at.c_str(), "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
      if (f != nullptr) fclose(f);
      made.exit_status = 1;
      made.err = "cannot write " + at;
      return made;
    }
    fclose(f);
    chmod(at.c_str(), 0644);
  }
  // The proc mount stays in the namespace, so it ends with the run.
  std::string mount = root.proc ? "mount -t proc proc \"$0/proc\" && " : "";
  for (const std::string &dev : root.devices)
    mount += "mkdir -p \"$0" + dev.substr(0, dev.rfind('/')) + "\" && touch \"$0" + dev +
             "\" && mount --bind " + quote(dev) + " \"$0" + dev + "\" && ";
  if (root.ptys)
    mount +=
        "mkdir -p \"$0/dev/pts\" && touch \"$0/dev/ptmx\" && mount -t devpts -o "
        "newinstance,ptmxmode=0666 devpts \"$0/dev/pts\" && mount --bind \"$0/dev/pts/ptmx\" "
        "\"$0/dev/ptmx\" && ";
  std::string chroot = "exec /usr/sbin/chroot \"$0\" " + quote(exec_as) + " \"$@\"";
  // The listing follows the run's own standard error after a marker line.
  static const std::string kLeft = "--- /tmp after the run ---\n";
  if (root.locked) {
    mount = "mount --bind \"$0\" \"$0\" && " + mount +
            "mount -t tmpfs -o rw,noexec,nosuid,nodev tmpfs \"$0/tmp\" && "
            "mount -o remount,bind,ro \"$0\" && ";
    chroot = "/usr/sbin/chroot \"$0\" " + quote(exec_as) + " \"$@\"; rc=$?; echo >&2; echo " +
             quote(kLeft.substr(0, kLeft.size() - 1)) + " >&2; ls -A \"$0/tmp\" >&2; exit $rc";
  }
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "-m",
                                   "/bin/sh",
                                   "-c",
                                   "mount --make-rprivate / && " + mount + chroot,
                                   root.dir};
  argv.insert(argv.end(), args.begin(), args.end());
  run_result r = run(argv, {.env = root.env, .input = root.input});
  if (root.locked) {
    const size_t at = r.err.rfind(kLeft);
    if (at == std::string::npos) {
      if (root.tmp_left != nullptr) *root.tmp_left = "(not listed)";
    } else {
      if (root.tmp_left != nullptr) *root.tmp_left = r.err.substr(at + kLeft.size());
      // And the newline put before the marker.
      r.err.erase(at > 0 ? at - 1 : at);
    }
  }
  return r;
}

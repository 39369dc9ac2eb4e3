// A program that mounts something below its bundle directory (here a bind
// mount of a directory or a file of the same file system, which only the
// kernel's mount-root mark tells apart): neither the launcher's clean-up nor the
// watcher's, after the launcher is killed, enters the mount; the rest goes
// and the mount point is named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

// Every entry below dir with its kind, mode, size and contents' checksum.
std::string tree_listing(const std::string &dir) {
  std::string out;
  sh_ok("cd " + quote(dir) +
            " && find . -printf '%p %y %m %s\\n' | sort && find . -type f -exec cksum {} + | sort",
        &out);
  return out;
}

// The entries below dir, relative, sorted.
std::string relative_entries(const std::string &dir) {
  std::string out;
  sh_ok("cd " + quote(dir) + " && find . -mindepth 1 -printf '%P\\n' | sort", &out);
  return out;
}

// What clean-up leaves of the bundle directory when the mount is at rel:
// the directories down to it.
std::string left_for(const std::string &rel) {
  std::string lines;
  for (size_t slash = 0; (slash = rel.find('/', slash)) != std::string::npos; slash++)
    lines += rel.substr(0, slash) + "\n";
  return lines + rel + "\n";
}

// Whether a process is still in the mount namespace ns (what the link
// /proc/PID/ns/mnt reads).
bool namespace_in_use(const std::string &ns) {
  for (const std::string &name : list_dir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[256];
    const ssize_t n = readlink(("/proc/" + name + "/ns/mnt").c_str(), target, sizeof target - 1);
    if (n > 0 && ns.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) return true;
  }
  return false;
}

TEST(Mounts, CleanupNeverEntersAMount) {
  std::string why;
  if (!can_unshare_mount(&why)) GTEST_SKIP() << why;
  const std::string launcher = make_bundle("default");
  ASSERT_FALSE(launcher.empty());
  // The victim: files, a subdirectory, a link, what cleanup would remove.
  const std::string victim = fresh_dir("victim");
  ASSERT_TRUE(sh_ok("cd " + quote(victim) +
                    " && echo one > a && mkdir -p sub/deeper && echo two > sub/b && echo three > "
                    "sub/deeper/c && ln -s a link && chmod 500 sub"));
  const std::string before = tree_listing(victim);
  const bool reaper = become_subreaper();
  struct {
    const char *at;  // below the bundle directory; "": the directory itself
    bool kill_launcher;
    bool file = false;  // the victim's file a over a file, whose unlink the kernel refuses
  } const rows[] = {
      {"m", false},       {"sub/deeper/m", false},       {"", false},
      {"m", true},        {"sub/deeper/m", true},        {"", true},
      {"f", false, true}, {"sub/deeper/f", false, true}, {"sub/f", true, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.at) + (row.kill_launcher ? ", launcher killed" : "") +
                 (row.file ? ", a file" : ""));
    const std::string tmp = fresh_dir("mounted");
    const std::string outside = row.file ? victim + "/a" : victim;
    const env_edits env = {
        "TMPDIR=" + tmp, "CORVANE_TEST_OUTSIDE=" + outside,
        std::string("CORVANE_TEST_AT=") + row.at,
        std::string("CORVANE_TEST_ACTION=") + (row.kill_launcher ? "bind-wait" : "bind")};
    // unshare execs the launcher: its pid is the launcher's, and the mount
    // lasts until the last process of the namespace (the watcher) ends.
    const std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                           launcher};
    std::string err, ns;
    if (row.kill_launcher) {
      process p = start(argv, {.env = env});
      ASSERT_EQ(p.read_line(60000).rfind("ready ", 0), 0u);
      char link[256];
      const ssize_t n =
          readlink(("/proc/" + std::to_string(p.pid) + "/ns/mnt").c_str(), link, sizeof link);
      ASSERT_GT(n, 0) << "the launcher's mount namespace";
      ns.assign(link, static_cast<size_t>(n));
      ASSERT_EQ(kill(p.pid, SIGKILL), 0);
      run_result r = p.finish();
      EXPECT_EQ(r.term_signal, SIGKILL);
      err = r.err;
    } else {
      run_result r = run(argv, {.env = env});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      err = r.err;
    }
    auto made = list_dir(tmp);
    ASSERT_EQ(made.size(), 1u);
    const std::string bundle = tmp + "/" + made[0];
    const std::string left = *row.at != '\0' ? left_for(row.at) : "";
    // Once the namespace has ended, its mount with it: its last process is
    // the watcher, whose clean-up is then done. A launcher that was not
    // killed waited for its watcher.
    if (reaper) {
      EXPECT_TRUE(no_children_left(10000));
    }
    if (!ns.empty()) {
      // Polled: a namespace's end is announced by no event.
      EXPECT_TRUE(eventually([&] { return !namespace_in_use(ns); }, 10000)) << ns << " lasts";
    }
    EXPECT_EQ(tree_listing(victim), before) << "the mounted directory was changed";
    if (*row.at != '\0') {
      EXPECT_EQ(relative_entries(bundle), left) << "the rest is removed";
    } else {
      // Left whole, as it was under the mount.
      EXPECT_NE(list_dir(bundle), std::vector<std::string>{});
    }
    if (!row.kill_launcher) {
      const std::string mount_point = *row.at != '\0' ? bundle + "/" + row.at : bundle;
      EXPECT_EQ(err, base_name(launcher) + ": Failed to cleanup " + bundle + ": " + mount_point +
                         " is a mount point\n");
    } else {
      EXPECT_EQ(err, "");
    }
    ASSERT_TRUE(sh_ok("rm -rf " + quote(tmp)));
  }
}

}  // namespace

// The bundle in an empty root: a private mount namespace and a chroot that
// holds only the launcher, /tmp and /proc, so nothing of the host's libraries
// is there to be found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/harness.h"

namespace {

// The sanitizer build's launcher is dynamic: an empty root has no loader for it.
#ifdef CORVANE_LAUNCHER_DYNAMIC
constexpr bool kStaticLauncher = false;
#else
constexpr bool kStaticLauncher = true;
#endif

// Runs the launcher as /launcher (or by the path as_path) inside a new
// empty root made from launcher, with /proc mounted there or not.
run_result run_launcher_in(const std::string &root, const std::string &launcher,
                           const std::vector<std::string> &args, const env_edits &env,
                           bool with_proc = true, const std::string &as_path = "") {
  return run_in_empty_root({.dir = root,
                            .program = launcher,
                            .name = "launcher",
                            .exec_as = as_path,
                            .proc = with_proc,
                            .env = env},
                           args);
}

TEST(EmptyRoot, ProbeRunsWithOnlyTheBundle) {
  if (!kStaticLauncher) GTEST_SKIP() << "the sanitizer build's launcher is not static";
  SKIP_UNLESS_EMPTY_ROOT();
  const std::string launcher = make_bundle("default");
  const std::string root = fresh_dir("root");
  run_result r = run_launcher_in(root, launcher, {"a", "", "c"}, {"-TMPDIR"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto rep = parse_report(r.out);
  EXPECT_EQ(rep["argc"], "4");
  EXPECT_EQ(rep["argv[2]"], "");
  EXPECT_EQ(rep["argv[3]"], "c");
  EXPECT_TRUE(matches(rep["CORVANE_BUNDLE_DIR"], "^/tmp/corvane-[A-Za-z0-9]{6}$"));
  EXPECT_EQ(rep["CORVANE_PROG_PATH"], "/launcher");
  EXPECT_EQ(list_dir(root + "/tmp"), std::vector<std::string>{});

  // An empty TMPDIR puts the bundle at the root of the file system.
  r = run_launcher_in(root, launcher, {}, {"TMPDIR="});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(matches(parse_report(r.out)["CORVANE_BUNDLE_DIR"], "^/corvane-[A-Za-z0-9]{6}$"));
  EXPECT_EQ(list_dir(root), (std::vector<std::string>{"launcher", "proc", "tmp"}));
}

// Without /proc the launcher finds its own file by the path the kernel was
// given at exec, made absolute against the directory it started in.
TEST(EmptyRoot, RunsWithoutProc) {
  if (!kStaticLauncher) GTEST_SKIP() << "the sanitizer build's launcher is not static";
  SKIP_UNLESS_EMPTY_ROOT();
  const std::string launcher = make_bundle("default");
  for (const char *as : {"/launcher", "./launcher"}) {
    SCOPED_TRACE(as);
    const std::string root = fresh_dir("no-proc");
    run_result r = run_launcher_in(root, launcher, {"x"}, {"-TMPDIR"}, false, as);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto rep = parse_report(r.out);
    EXPECT_EQ(rep["argv[1]"], "x");
    EXPECT_EQ(rep["CORVANE_PROG_PATH"], "/launcher");
    EXPECT_TRUE(matches(rep["CORVANE_BUNDLE_DIR"], "^/tmp/corvane-[A-Za-z0-9]{6}$"));
    EXPECT_EQ(list_dir(root + "/proc"), std::vector<std::string>{}) << "/proc was there";
    EXPECT_EQ(list_dir(root + "/tmp"), std::vector<std::string>{});
  }
}

// Debian's arm64 sqlite3 with the libraries it needs, from the sysroot that
// scripts/arm64-sysroot.sh unpacks.
TEST(EmptyRoot, RealDebianProgram) {
  if (std::string(CORVANE_ARCH) != "aarch64") GTEST_SKIP() << "aarch64 programs only";
  if (!kStaticLauncher) GTEST_SKIP() << "the sanitizer build's launcher is not static";
  SKIP_UNLESS_EMPTY_ROOT();
  const char *env_dir = getenv("CORVANE_ARM64_SYSROOT");
  const std::string sysroot =
      env_dir != nullptr ? env_dir : std::string(CORVANE_SOURCE_DIR) + "/build/sysroot-aarch64";
  if (access((sysroot + "/.complete").c_str(), F_OK) != 0) {
    if (getenv("CI") == nullptr && getenv("CORVANE_MAKE_SYSROOT") == nullptr)
      GTEST_SKIP() << "no sysroot at " << sysroot
                   << " (set CORVANE_MAKE_SYSROOT=1 to have it made)";
    if (run({"/bin/bash", CORVANE_SYSROOT_SCRIPT, sysroot}).exit_status != 0)
      GTEST_SKIP() << "could not make the sysroot at " << sysroot;
  }
  const std::string stage = fresh_dir("sqlite-stage");
  // The program, its loader and the closure of its DT_NEEDED libraries.
  const std::string script = R"SH(
    set -e
    sys=$1 stage=$2 prog=$sys/usr/bin/sqlite3
    libs="$sys/lib/aarch64-linux-gnu $sys/usr/lib/aarch64-linux-gnu"
    cp "$prog" "$stage/sqlite3"
    cp -L "$sys/lib/ld-linux-aarch64.so.1" "$stage/ld-linux-aarch64.so.1"
    todo=$(readelf -d "$prog" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
    while [ -n "$todo" ]; do
      set -- $todo; lib=$1; shift; todo="$*"
      [ -e "$stage/$lib" ] && continue
      for d in $libs; do [ -e "$d/$lib" ] && { cp -L "$d/$lib" "$stage/$lib"; break; }; done
      [ -e "$stage/$lib" ] || { echo "missing $lib" >&2; exit 1; }
      todo="$todo $(readelf -d "$stage/$lib" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')"
    done
    cd "$stage"
    patchelf --set-interpreter $(printf 'i%.0s' $(seq 256)) \
      --force-rpath --set-rpath $(printf 'r%.0s' $(seq 256)) sqlite3
    ln -s sqlite3 .corvane.prog
    ln -s ld-linux-aarch64.so.1 .corvane.interp
    tar --format=gnu -cf ../sqlite.tar $(ls -A)
    xz --check=crc32 -c ../sqlite.tar > ../sqlite.tar.xz
  )SH";
  ASSERT_TRUE(sh_ok("bash -c " + quote(script) + " bundle " + quote(sysroot) + " " + quote(stage)));
  const std::string launcher = scratch() + "/sqlite.launcher";
  ASSERT_TRUE(sh_ok(std::string(CORVANE_TEST_OBJCOPY) +
                    " --add-section .corvane.archive=" + quote(stage + "/../sqlite.tar.xz") +
                    " --set-section-flags .corvane.archive=noload,readonly " +
                    quote(launcher_path()) + " " + quote(launcher)));
  const std::string root = fresh_dir("sqlite-root");
  run_result r = run_launcher_in(root, launcher, {":memory:", "select 1+1"}, {"-TMPDIR"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  EXPECT_EQ(list_dir(root + "/tmp"), std::vector<std::string>{});
}

}  // namespace

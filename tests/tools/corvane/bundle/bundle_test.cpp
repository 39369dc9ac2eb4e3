// End to end: real Debian programs bundled for x86_64 (from the host) and
// aarch64 (from Debian's arm64 packages in a sysroot, run under qemu-user),
// each run as the only program of an empty root; list and extract on the
// same bundles.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace {

const char PASSWD[] = "root:x:0:0:root:/root:/bin/bash\nsvc:x:42:42::/nonexistent:/bin/false\n";
// A host configuration that would break every lookup; the bundled
// configuration library must override it.
const char NSSWITCH[] = "passwd: nonexistent\ngroup: nonexistent\nhosts: nonexistent\n";
const char LUA_SCRIPT[] =
    "local t = {}\nfor i = 1, 10 do t[#t + 1] = i * i end\n"
    "print('squares ' .. table.concat(t, ','))\nprint(string.format('%s', _VERSION))\nos.exit(7)\n";

struct program_case {
  const char *name;  // the program's path below the root (host or sysroot)
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> files;  // extra files in the empty root
  int exit_status;
  std::string out_prefix;  // expected start of standard output
  std::string out_has;     // expected somewhere in standard output
};

std::vector<program_case> cases() {
  return {
      {"/usr/bin/sqlite3", {":memory:", "select 1+1"}, {}, 0, "2\n", ""},
      {"/usr/bin/sqlite3", {":memory:", "select nosuchcolumn"}, {}, 1, "", ""},
      {"/usr/bin/curl", {"--version"}, {}, 0, "curl 7.", "Protocols:"},
      {"/usr/bin/lua5.4",
       {"/script.lua"},
       {{"/script.lua", LUA_SCRIPT}},
       7,
       "squares 1,4,9,16,25,36,49,64,81,100\nLua 5.4\n",
       ""},
      {"/usr/bin/getent",
       {"passwd", "root"},
       {{"/etc/passwd", PASSWD}, {"/etc/nsswitch.conf", NSSWITCH}},
       0,
       "root:x:0:0:root:/root:/bin/bash\n",
       ""},
      {"/usr/bin/getent",
       {"hosts", "corvane-test-host"},
       {{"/etc/hosts", "127.0.0.9 corvane-test-host\n"}, {"/etc/nsswitch.conf", NSSWITCH}},
       0,
       "127.0.0.9       corvane-test-host\n",
       ""},
      {"/usr/bin/getent", {"passwd", "nobody-here"}, {{"/etc/passwd", PASSWD}}, 2, "", ""},
  };
}

std::string aarch64_sysroot() {
  const char *env = getenv("CORVANE_SYSROOT_AARCH64");
  return env != nullptr ? env : ptest::source_dir() + "/build/sysroot-aarch64";
}

std::string launcher_for(const std::string &arch) {
  std::string bin = ptest::bin_dir();
  return arch == CORVANE_ARCH ? bin + "/corvane-launcher"
                              : bin + "/../" + arch + "/bin/corvane-launcher";
}

class BundleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    arch_ = GetParam();
    SKIP_UNLESS_EMPTY_ROOT();
    std::string launcher = launcher_for(arch_);
    if (!ptest::exists(launcher)) {
      if (arch_ == CORVANE_ARCH) FAIL() << "no launcher at " << launcher;
      GTEST_SKIP() << "no " << arch_ << " launcher at " << launcher << " (make builds it)";
    }
    // A launcher built with sanitizers is dynamic and cannot run in an
    // empty root.
    corvane::file_map m;
    corvane::elf_info info;
    std::string err;
    ASSERT_TRUE(succeeded(m.open(launcher), &err) &&
                corvane::take(corvane::elf_read_info(m.view()), &info, &err))
        << err;
    if (info.interp) GTEST_SKIP() << "the launcher is dynamically linked in this build";
    if (arch_ != "x86_64") {
      sysroot_ = aarch64_sysroot();
      if (!ptest::exists(sysroot_ + "/.complete")) {
        run_result r = run({"bash", ptest::source_dir() + "/scripts/arm64-sysroot.sh", sysroot_});
        ASSERT_EQ(r.exit_status, 0) << "cannot make the arm64 sysroot: " << r.err;
      }
    }
  }

  // Bundles program (a path on the target) into dir; returns the bundle.
  std::string bundle(const temp_dir &dir, const std::string &program) {
    std::string out = dir / (program.substr(program.rfind('/') + 1) + "-" + arch_);
    std::vector<std::string> argv = {ptest::corvane(), "bundle", sysroot_ + program, "-o", out};
    if (!sysroot_.empty()) {
      argv.push_back("--sysroot");
      argv.push_back(sysroot_);
    }
    run_result r = run(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("(" + arch_ + ")"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" s"), std::string::npos) << r.out;
    return out;
  }

  std::string arch_;
  std::string sysroot_;  // "" for the host's programs
};

TEST_P(BundleTest, RunsInAnEmptyRoot) {
  temp_dir d;
  std::map<std::string, std::string> made;
  for (const program_case &c : cases()) {
    std::string trace = std::string(c.name);
    for (const std::string &a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    if (made.count(c.name) == 0) made[c.name] = bundle(d, c.name);
    const std::string &b = made[c.name];
    struct stat st;
    ASSERT_EQ(stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    run_result r = run_in_empty_root({.program = b, .files = c.files}, c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    // Only the application speaks; getent's "not found" is silent.
    if (c.exit_status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_P(BundleTest, ListAndExtractShowTheContract) {
  temp_dir d;
  std::string b = bundle(d, "/usr/bin/curl");
  run_result r = run({ptest::corvane(), "list", b});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 10u);  // curl's tree is deep
  EXPECT_EQ(lines[lines.size() - 2], "l 0777          0 .corvane.prog -> curl");
  std::string interp = arch_ == "x86_64" ? "ld-linux-x86-64.so.2" : "ld-linux-aarch64.so.1";
  EXPECT_EQ(lines.back(), "l 0777          0 .corvane.interp -> " + interp);
  EXPECT_NE(r.out.find("- 0700"), std::string::npos);  // the NSS library
  EXPECT_NE(r.out.find(" libnss_files.so.2\n"), std::string::npos);
  EXPECT_NE(r.out.find(" libnss_dns.so.2\n"), std::string::npos);
  EXPECT_NE(r.out.find(" libresolv.so.2\n"), std::string::npos);
  // Every soname link comes right before the file it names.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    size_t arrow = lines[i].find(" -> ");
    if (lines[i][0] != 'l' || lines[i].find(".corvane.") != std::string::npos) continue;
    std::string target = lines[i].substr(arrow + 4);
    size_t j = i + 1;
    while (j < lines.size() && lines[j][0] == 'l') ++j;
    ASSERT_LT(j, lines.size());
    EXPECT_EQ(lines[j].substr(lines[j].rfind(' ') + 1), target) << lines[i];
  }

  r = run({ptest::corvane(), "extract", b, d / "x"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The program carries the placeholders and the NSS library first.
  corvane::file_map m;
  corvane::elf_info info;
  std::string err;
  ASSERT_TRUE(succeeded(m.open(d / "x/.corvane.prog"), &err) &&
              corvane::take(corvane::elf_read_info(m.view()), &info, &err))
      << err;
  EXPECT_EQ(info.interp.value_or(""), std::string(256, 'i'));
  EXPECT_EQ(info.rpath.value_or(""), std::string(256, 'r'));
  EXPECT_FALSE(info.runpath_present);
  EXPECT_TRUE(info.nodeflib());
  ASSERT_FALSE(info.needed.empty());
  EXPECT_EQ(info.needed[0], "libcorvane-nss.so");
  // No bundled library keeps a search path of its own.
  r = sh("cd " + quote(d / "x") +
         " && for f in *.so*; do if [ ! -L \"$f\" ] && readelf -d \"$f\" | grep -qE "
         "'RPATH|RUNPATH'; then echo \"$f\"; fi; done");
  EXPECT_EQ(r.out, "");
  // GNU tar agrees with the project's reader on the members.
  std::string raw = d / "raw";
  r = run({ptest::corvane(), "bundle", sysroot_ + "/usr/bin/curl", "--raw", "-o", raw, "--sysroot",
           sysroot_.empty() ? "/" : sysroot_});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(run({arch_ == "x86_64" ? "objcopy" : "aarch64-linux-gnu-objcopy", "--dump-section",
                 ".corvane.archive=" + d / "t", raw, d / "t2"})
                .exit_status,
            0);
  r = run({"tar", "-tf", d / "t"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 30), ".corvane.prog\n.corvane.interp\n");
}

INSTANTIATE_TEST_SUITE_P(Arch, BundleTest, ::testing::Values("x86_64", "aarch64"),
                         [](const auto &p) { return p.param; });

}  // namespace

// Inputs and outputs that are not what they should be: outputs that are no
// regular file, inputs that would block (FIFOs) or are not files at all, and
// odd programs and libraries, each refused with one line naming the cause.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

void expect_one_line_refusal(const run_result &r, const std::string &error) {
  EXPECT_FALSE(r.timed_out) << "hung";
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.rfind("corvane: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Nothing named like a temporary output stays in dir.
void expect_no_temporaries(const std::string &dir) {
  run_result ls = sh("ls -a " + quote(dir) + " | grep corvane-; true");
  EXPECT_EQ(ls.out, "");
}

std::string kind_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISCHR(st.st_mode)) return "chr";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) return "link";
  return "other";
}

// An output that exists and is no regular file is refused and left as it
// is; an absent or regular one is written whole.
TEST(OddOutputs, OnlyAbsentOrRegular) {
  temp_dir d;
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "plain", {});
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("fifo", (d / "to-fifo").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  struct row {
    const char *output;
    const char *kind;  // what it is, before and after
    const char *error;
  } rows[] = {
      {"fifo", "fifo", "is not a regular file (a FIFO)"},
      {"dir", "dir", "is not a regular file (a directory)"},
      {"to-fifo", "link", "is not a regular file (a FIFO)"},
      {"null", "chr", "is not a regular file (a character device)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.output);
    if (!root && strcmp(r.output, "null") == 0) {
      fprintf(stderr, "not root: no device node to write over\n");
      continue;
    }
    run_result res =
        run({ptest::corvane(), "bundle", d / "plain", "-o", d / r.output}, {.timeout_ms = 60000});
    expect_one_line_refusal(res, "the output " + d / r.output + " " + r.error);
    EXPECT_EQ(kind_of(d / r.output), r.kind);
  }
  EXPECT_EQ(kind_of(d / "fifo"), "fifo");
  // Absent and regular outputs are written.
  ptest::write_file(d / "old", "old contents\n");
  for (const char *out : {"new", "old"}) {
    SCOPED_TRACE(out);
    run_result res = run({ptest::corvane(), "bundle", d / "plain", "-o", d / out});
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_EQ(kind_of(d / out), "file");
    EXPECT_EQ(run({d / out}).exit_status, 0);
  }
  expect_no_temporaries(d.path());
}

// A FIFO (or a device, or a directory) where a file is read never blocks
// a command: it is refused at once, with one line.
TEST(OddInputs, NoCommandBlocksOnAFifo) {
  temp_dir d;
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "plain", {});
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "libs").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((d / "libs/libc.so.6").c_str(), 0644), 0);
  ASSERT_EQ(run({ptest::corvane(), "bundle", d / "plain", "-o", d / "good"}).exit_status, 0);
  const std::string fifo = d / "fifo";
  struct row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"bundle", fifo, "-o", d / "o1"}, fifo + ": not a regular file (a FIFO)"},
      {{"list", fifo}, fifo + ": not a regular file (a FIFO)"},
      {{"info", fifo}, fifo + ": not a regular file (a FIFO)"},
      {{"verify", fifo}, fifo + ": not a regular file (a FIFO)"},
      {{"extract", fifo, d / "x"}, fifo + ": not a regular file (a FIFO)"},
      {{"bundle", d / "plain", "-o", d / "o1", "--add", fifo},
       fifo + ", asked for with --add: not a regular file (a FIFO)"},
      {{"bundle", d / "plain", "-o", d / "o1", "--launcher", fifo},
       fifo + ": not a regular file (a FIFO)"},
      {{"list", d / "dir"}, d / "dir" + ": not a regular file (a directory)"},
      {{"info", "/dev/zero"}, "/dev/zero: not a regular file (a character device)"},
      {{"bundle", "/dev/zero", "-o", d / "o1"},
       "/dev/zero: not a regular file (a character device)"},
      {{"extract", d / "good", fifo}, fifo + ": Not a directory"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    std::vector<std::string> argv = {ptest::corvane()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    expect_one_line_refusal(run(argv, {.timeout_ms = 20000}), r.error);
  }
  // A FIFO among the library candidates is passed over, as the loader
  // passes over what it cannot use, and the next directory serves.
  run_result res = run({ptest::corvane(), "bundle", d / "plain", "-o", d / "o2", "-L", d / "libs"},
                       {.timeout_ms = 60000});
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.exit_status, 0) << res.err;
  EXPECT_FALSE(ptest::exists(d / "o1"));
  EXPECT_FALSE(ptest::exists(d / "x/.corvane.prog"));
}

// Odd programs and libraries: each line names what is really wrong.
TEST(OddInputs, MessagesNameTheCause) {
  temp_dir d;
  // A shared library that needs nothing (no DT_NEEDED, no loader): not a
  // program at all, with or without a soname.
  ptest::compile("gcc", "int f(void) { return 0; }\n", d / "libbare.so",
                 {"-shared", "-fPIC", "-nostdlib"});
  ptest::compile("gcc", "int f(void) { return 0; }\n", d / "libnamed.so",
                 {"-shared", "-fPIC", "-Wl,-soname,libnamed.so"});
  // A program whose DT_NEEDED names a file that exists but is no library.
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "needs-passwd", {});
  ASSERT_EQ(run({"patchelf", "--add-needed", "/etc/passwd", d / "needs-passwd"}).exit_status, 0);
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "needs-fifo", {});
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(run({"patchelf", "--add-needed", d / "fifo", d / "needs-fifo"}).exit_status, 0);
  // Links in a loop, as the program and as a library to add.
  ASSERT_EQ(symlink("loop-b", (d / "loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (d / "loop-b").c_str()), 0);
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "plain", {});
  ptest::compile("gcc", "int f(void) { return 0; }\n", d / "object.o", {"-c"});
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "static", {"-static"});
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "static-pie", {"-static-pie"});

  struct row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"bundle", d / "libbare.so", "-o", d / "o1"},
       d / "libbare.so" + ": not an executable (a shared library)"},
      {{"bundle", d / "libnamed.so", "-o", d / "o1"},
       d / "libnamed.so" + ": not an executable (a shared library)"},
      {{"bundle", d / "static", "-o", d / "o1"}, "statically linked, it needs no bundle"},
      {{"bundle", d / "static-pie", "-o", d / "o1"}, "statically linked, it needs no bundle"},
      {{"bundle", d / "needs-passwd", "-o", d / "o1"},
       "/etc/passwd, needed by needs-passwd: not a shared library (not an ELF file)"},
      {{"bundle", d / "needs-fifo", "-o", d / "o1"},
       d / "fifo" + ", needed by needs-fifo: not a regular file (a FIFO)"},
      {{"bundle", d / "loop-a", "-o", d / "o1"}, "loop-a: a link loop"},
      {{"bundle", d / "plain", "-o", d / "o1", "--add", d / "loop-a"},
       d / "loop-a" + ", asked for with --add: a link loop"},
      {{"bundle", d / "plain", "-o", d / "o1", "--data", d / "loop-a"},
       "--data " + d / "loop-a" + ": a link loop"},
      {{"bundle", d / "plain", "-o", d / "o1", "--sysroot", d / "plain"},
       "--sysroot " + d / "plain" + ": not a directory (a regular file)"},
      {{"bundle", d / "plain", "-o", d / "o1", "--sysroot", d / "nowhere"},
       "--sysroot " + d / "nowhere" + ": No such file or directory"},
      // The object's fault comes first, before the default output (its own
      // name here) is looked at.
      {{"bundle", "object.o"}, "object.o: not an executable (a relocatable object)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[1]);
    std::vector<std::string> argv = {ptest::corvane()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    expect_one_line_refusal(run(argv, {.cwd = d.path(), .timeout_ms = 60000}), r.error);
  }
  EXPECT_FALSE(ptest::exists(d / "o1"));

  // A link loop in a data tree is left out, and -v calls it a loop.
  ASSERT_EQ(mkdir((d / "data").c_str(), 0755), 0);
  ptest::write_file(d / "data/file", "x\n");
  ASSERT_EQ(symlink("loop2", (d / "data/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (d / "data/loop2").c_str()), 0);
  ASSERT_EQ(symlink("nothing", (d / "data/dangling").c_str()), 0);
  run_result res =
      run({ptest::corvane(), "bundle", d / "plain", "-o", d / "o3", "-v", "--data", d / "data"});
  ASSERT_EQ(res.exit_status, 0) << res.err;
  EXPECT_NE(res.out.find("left out " + d / "data/loop1" + ": it links to loop2, a link loop"),
            std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("left out " + d / "data/dangling" +
                         ": it links to nothing, which does not exist"),
            std::string::npos)
      << res.out;
}

}  // namespace

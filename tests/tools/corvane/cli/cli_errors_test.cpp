// What corvane says when it cannot do what it is asked: one line on
// standard error, exit status 1, and nothing written.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"

namespace {

// Runs the corvane binary as a child process and judges it by exit status, by its two output
// streams and by the files it leaves. The first test builds a set of broken and valid inputs, then
// drives a table of bad command lines over them in one loop; the later tests cover help and
// version, the default output name, lookup on PATH and the JSON listing. Each test that writes
// files has a temp_dir of its own, so no test depends on another. Inside a test the order matters:
// inputs are built before the runs that name them, and the checks for leftover files come after
// the whole table.
TEST(CliErrors, OneLineAndNonZero) {
  temp_dir d;
  // Serves several rows: as the program and its own output, where the message must quote the
  // interpreter from the #! line, as a -L argument that is no directory, and as a text file given
  // to list.
  ptest::write_file(d / "script", "#!/bin/sh\necho hi\n", 0755);
  ptest::write_file(d / "notelf", "plain text\n", 0755);
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "static", {"-static"});
  // The library has to exist while needs_gone is linked. The linker copies its soname,
  // libgone.so.1, into the program as the name to load at run time.
  ptest::compile("gcc", "int f(void) { return 0; }\n", d / "libgone.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libgone.so.1"});
  // Nothing in main uses the library, so a linker that defaults to --as-needed would drop the
  // dependency and the program would have nothing missing; --no-as-needed keeps it. The colon in
  // -l: asks for that exact file name instead of the usual lib*.so pattern.
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "needs_gone",
                 {"-Wl,--no-as-needed", "-L" + d.path(), "-l:libgone.so.1"});
  // Deleted only after the link. From here on needs_gone names a library that is no longer there,
  // which the "missing library" row relies on.
  ASSERT_EQ(unlink((d / "libgone.so.1").c_str()), 0);
  // A sound program: rows that bundle it must fail because of their options, output or launcher,
  // not because of the input.
  ptest::compile("gcc", "int main(void) { return 0; }\n", d / "plain", {});
  ptest::compile("aarch64-linux-gnu-gcc", "int main(void) { return 0; }\n", d / "arm", {});
  // A loader that no host has, arm64 libraries installed or not.
  ptest::compile("aarch64-linux-gnu-gcc", "int main(void) { return 0; }\n", d / "arm-no-loader",
                 {"-Wl,--dynamic-linker=/lib/ld-corvane-none-aarch64.so.1"});
  // A bundle whose section is not a readable archive.
  ptest::write_file(d / "junk", std::string(2000, 'j'));
  // objcopy writes a changed copy and leaves /bin/true as it was. The copy has a section of the
  // right name, so list gets past the "no .corvane.archive section" error and must refuse the
  // contents, 2000 letters j.
  ASSERT_EQ(run({"objcopy", "--add-section", ".corvane.archive=" + d / "junk", "/bin/true",
                 d / "junkbundle"})
                .exit_status,
            0);
  // A relocatable object, and an ELF file that carries a launcher section
  // with another contract's mark.
  ptest::compile("gcc", "int f(void) { return 0; }\n", d / "object.o", {"-c"});
  // The NUL is appended by hand because a std::string built from a literal stops before the
  // literal's own terminator. The matching row expects the 0 of "contract 0" to be repeated in the
  // error.
  ptest::write_file(d / "old-mark", std::string("corvane launcher, contract 0") + '\0');
  // The section is what sets this file apart from plain /bin/true, which another row passes as a
  // launcher and which is refused as no launcher at all.
  ASSERT_EQ(run({"objcopy", "--add-section", ".corvane.launcher=" + d / "old-mark", "/bin/true",
                 d / "old-launcher"})
                .exit_status,
            0);
  // A bundle, and an aarch64 program needing a library no sysroot gives.
  ASSERT_EQ(run({ptest::corvane(), "bundle", d / "plain", "-o", d / "bundle", "--level", "0"})
                .exit_status,
            0);
  // The same build, link and delete steps as for libgone.so.1, now for aarch64. Here the error
  // must go on to suggest --sysroot.
  ptest::compile("aarch64-linux-gnu-gcc", "int f(void) { return 0; }\n", d / "libarmgone.so.1",
                 {"-shared", "-fPIC", "-Wl,-soname,libarmgone.so.1"});
  ptest::compile("aarch64-linux-gnu-gcc", "int main(void) { return 0; }\n", d / "arm-needs-gone",
                 {"-Wl,--no-as-needed", "-L" + d.path(), "-l:libarmgone.so.1"});
  ASSERT_EQ(unlink((d / "libarmgone.so.1").c_str()), 0);
  // An ELF identification and nothing of the header behind it.
  ptest::write_file(d / "short", std::string("\x7f"
                                             "ELF\x02\x01\x01",
                                             7) +
                                     std::string(13, '\0'));

  // One bad command line. args leaves out the binary itself, and error is matched as a substring
  // of standard error. A row whose text starts with "corvane: " and ends in a newline therefore
  // fixes the whole line, as "corvane: --output needs a file\n" does; a shorter text leaves the
  // rest of the wording free.
  struct row {
    const char *what;
    std::vector<std::string> args;
    std::string error;  // part of the one line
  } rows[] = {
      {"no command", {}, "no command given"},
      {"unknown command", {"bundel"}, "unknown command bundel"},
      {"unknown option", {"bundle", d / "plain", "--fast"}, "unknown option --fast"},
      {"bad level", {"bundle", d / "plain", "--level", "9"}, "--level needs a number from 0 to 6"},
      {"zstd level for xz",
       {"bundle", d / "plain", "--level", "19"},
       "--level needs a number from 0 to 6"},
      {"bad zstd level",
       {"bundle", d / "plain", "--level", "20", "--codec", "zstd"},
       "--level needs a number from 1 to 19 for zstd"},
      {"zstd level 0",
       {"bundle", d / "plain", "--codec", "zstd", "--level", "0"},
       "--level needs a number from 1 to 19 for zstd"},
      {"level missing", {"bundle", d / "plain", "--level"}, "--level needs a number from 0 to 6"},
      {"unknown codec", {"bundle", d / "plain", "--codec", "gzip"}, "--codec needs xz or zstd"},
      {"bad thread count",
       {"bundle", d / "plain", "--threads", "-2"},
       "--threads needs a number from 0 to 1024"},
      {"thread count too large",
       {"bundle", d / "plain", "--threads", "100000"},
       "--threads needs a number from 0 to 1024"},
      {"thread count missing", {"bundle", d / "plain", "--threads"}, "--threads needs a number"},
      {"thread count with a sign",
       {"bundle", d / "plain", "--threads", "+2"},
       "--threads needs a number from 0 to 1024"},
      {"trace timeout of 0",
       {"bundle", d / "plain", "--trace-timeout", "0"},
       "--trace-timeout needs a number of seconds from 1 to 86400"},
      {"level of three digits",
       {"bundle", d / "plain", "--level", "100"},
       "--level needs a number from 0 to 6"},
      {"output by its long name, missing",
       {"bundle", d / "plain", "--output"},
       "corvane: --output needs a file\n"},
      {"empty locale", {"bundle", d / "plain", "--locale", ""}, "--locale needs a locale name"},
      {"an option of another command", {"bundle", d / "plain", "--json"}, "unknown option --json"},
      {"missing program", {"bundle", d / "nothing"}, "No such file or directory"},
      {"not an ELF file", {"bundle", d / "notelf", "-o", d / "o1"}, "not an ELF file"},
      {"truncated ELF file", {"bundle", d / "short", "-o", d / "o1"}, "truncated"},
      {"static program",
       {"bundle", d / "static", "-o", d / "o1"},
       "statically linked, it needs no bundle"},
      {"missing library",
       {"bundle", d / "needs_gone", "-o", d / "o1"},
       "cannot find libgone.so.1 needed by needs_gone"},
      {"unwritable output", {"bundle", d / "plain", "-o", d / "no/such/dir/out"}, "cannot write"},
      {"output is the program",
       {"bundle", d / "plain", "-o", d / "plain"},
       "is the program itself"},
      // The input's own fault comes before anything about the output.
      {"a script, even as its own output",
       {"bundle", d / "script", "-o", d / "script"},
       "corvane: " + (d / "script") +
           " is a script (#!/bin/sh), not a program: bundle its interpreter and store the "
           "script, as in corvane bundle /bin/sh --data " +
           (d / "script") + " --args " + (d / "script") + "\n"},
      {"a bundle as the program",
       {"bundle", d / "bundle", "-o", d / "o1"},
       "corvane: " + (d / "bundle") + " is already a corvane bundle (corvane info " +
           (d / "bundle") + " shows what it holds)\n"},
      {"an aarch64 program without --sysroot",
       {"bundle", d / "arm-needs-gone", "-o", d / "o1"},
       " is an aarch64 program and this is an x86_64 machine: give the root of an aarch64 "
       "system with --sysroot)\n"},
      {"a path as the command",
       {"/usr/bin/sqlite3"},
       "corvane: unknown command /usr/bin/sqlite3 (to bundle a program: corvane bundle "
       "/usr/bin/sqlite3)\n"},
      {"output into a missing directory",
       {"bundle", d / "plain", "-o", d / "nodir/out"},
       "corvane: cannot write " + (d / "nodir/out") + ": its directory " + (d / "nodir") +
           " does not exist\n"},
      {"output below a file",
       {"bundle", d / "plain", "-o", d / "plain/out"},
       ": " + (d / "plain") + " is not a directory\n"},
      {"launcher of the wrong machine",
       {"bundle", d / "plain", "-o", d / "o1", "--launcher", d / "arm"},
       "is for aarch64, the program for x86_64"},
      {"missing launcher",
       {"bundle", d / "plain", "-o", d / "o1", "--launcher", d / "nolauncher"},
       "no launcher for x86_64"},
      {"aarch64 program whose loader is nowhere",
       {"bundle", d / "arm-no-loader", "-o", d / "o1"},
       "cannot find the loader /lib/ld-corvane-none-aarch64.so.1"},
      {"a program as the launcher",
       {"bundle", d / "plain", "-o", d / "o1", "--launcher", "/bin/true"},
       "/bin/true is not a corvane launcher"},
      {"a launcher of another contract",
       {"bundle", d / "plain", "-o", d / "o1", "--launcher", d / "old-launcher"},
       "old-launcher is a launcher of contract 0, and this corvane writes bundles of contract"},
      {"an object file as the program",
       {"bundle", d / "object.o", "-o", d / "o1"},
       "object.o: not an executable (a relocatable object)"},
      {"a text file added as a library",
       {"bundle", d / "plain", "-o", d / "o1", "--add", "/etc/passwd"},
       "--add /etc/passwd: not a shared library (not an ELF file)"},
      {"an object added as a library",
       {"bundle", d / "plain", "-o", d / "o1", "--add", d / "object.o"},
       "object.o: not a shared library (a relocatable object)"},
      // Options that would otherwise be silently ignored.
      {"a codec for a raw archive",
       {"bundle", d / "plain", "-o", d / "o1", "--codec", "zstd", "--raw"},
       "--raw stores the tar uncompressed: it takes no --codec"},
      {"a level for a raw archive",
       {"bundle", d / "plain", "-o", d / "o1", "--raw", "--level", "3"},
       "--raw stores the tar uncompressed: it takes no --level"},
      {"an exclude without any data",
       {"bundle", d / "plain", "-o", d / "o1", "--exclude", d.path()},
       "not inside a --data tree"},
      {"a missing library directory",
       {"bundle", d / "plain", "-o", d / "o1", "-L", d / "nodir"},
       std::string("-L ") + (d / "nodir") + ": No such file or directory"},
      {"a file as library directory",
       {"bundle", d / "plain", "-o", d / "o1", std::string("-L") + (d / "script")},
       "script: not a directory"},
      {"an added library nowhere to be found",
       {"bundle", d / "plain", "-o", d / "o1", "--add", "libnope.so.4"},
       "cannot find libnope.so.4, asked for with --add"},
      {"an added path that is not there",
       {"bundle", d / "plain", "-o", d / "o1", "--add", d / "libnope.so"},
       "libnope.so, asked for with --add: No such file or directory"},
      {"list of a program without archive", {"list", "/bin/true"}, "no .corvane.archive section"},
      {"extract of a program without archive",
       {"extract", "/bin/true", d / "x"},
       "corvane: /bin/true: not a corvane bundle: no .corvane.archive section\n"},
      {"list of a text file", {"list", d / "script"}, "not an ELF file"},
      {"list of junk", {"list", d / "junkbundle"}, "not a tar, xz or zstd archive"},
      {"extract without a directory",
       {"extract", d / "junkbundle"},
       "extract takes a bundle and a directory"},
  };
  // The rows share one directory and one set of inputs, so no run may alter a file that a later
  // row uses. The "output is the program" row, for one, must leave plain intact for the rows after
  // it.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The binary goes in front of the row's arguments. For the "no command" row it stays the only
    // element.
    std::vector<std::string> argv = {ptest::corvane()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    run_result res = run(argv);
    EXPECT_EQ(res.exit_status, 1);
    // With a start position of 0, rfind can match only at index 0, so this tests for a prefix
    // without searching the rest of the text.
    EXPECT_EQ(res.err.rfind("corvane: ", 0), 0u) << res.err;
    EXPECT_NE(res.err.find(r.error), std::string::npos) << res.err;
    // Counts line ends, not lines: an error with its usage hint gives 2, an error alone gives 1.
    size_t lines = std::count(res.err.begin(), res.err.end(), '\n');
    EXPECT_LE(lines, 2u) << res.err;  // the line, and for usage errors a hint
    // Standard output stays empty on failure, so a script reading it never takes an error for a
    // result.
    EXPECT_EQ(res.out, "");
  }
  // The rows that name an output they could have written use o1, so one check after the loop
  // covers them together. A failure here does not tell which row wrote it.
  EXPECT_FALSE(ptest::exists(d / "o1"));
  // No temporary output is left beside the target either.
  run_result ls = sh("ls -a " + quote(d.path()) + " | grep corvane-; true");
  // The grep looks for names containing "corvane-", so no input built above may have that in its
  // name.
  EXPECT_EQ(ls.out, "");
}

// Help that was asked for goes to standard output with status 0, while running with no command at
// all is an error with status 1, as the table above has it.
TEST(Cli, HelpAndVersion) {
  run_result r = run({ptest::corvane(), "--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("corvane bundle PROGRAM"), std::string::npos);
  r = run({ptest::corvane(), "--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.rfind("corvane ", 0), 0u);
}

// Two cases of bundling without -o. A program from another directory gives a bundle of the same
// name in the current one; a program already in the current directory gets .bundle appended, since
// the plain name would overwrite it. The cd happens in the child shell, so the test process keeps
// its own directory.
TEST(Cli, DefaultOutputIsTheProgramNameHere) {
  temp_dir d;
  run_result r = sh("cd " + quote(d.path()) + " && " + quote(ptest::corvane()) +
                    " bundle /usr/bin/sqlite3 --level 0 -v");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("libsqlite3.so.0"), std::string::npos) << r.out;  // -v lists files
  EXPECT_NE(r.out.find("corvane: sqlite3 (x86_64)"), std::string::npos) << r.out;
  struct stat st;
  ASSERT_EQ(stat((d / "sqlite3").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries: 0100755 for a regular file
  // becomes 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // From the program's own directory the default is never the program: it
  // is left as it was, and the bundle goes beside it.
  ptest::compile("gcc", "int main(void) { return 7; }\n", d / "here", {});
  // Read before the run, so that the comparison afterwards shows any change to the program's
  // bytes.
  const std::string before = ptest::read_file(d / "here");
  r = sh("cd " + quote(d.path()) + " && " + quote(ptest::corvane()) + " bundle here --level 0");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("corvane: here.bundle (x86_64)"), std::string::npos) << r.out;
  EXPECT_EQ(ptest::read_file(d / "here"), before);
  // The 7 is the program's own return value, so it shows that the bundled program ran and that its
  // status came through.
  EXPECT_EQ(run({d / "here.bundle"}).exit_status, 7);
}

// A bare name is a command, found on PATH as a shell finds it; a file of
// that name here is still taken when PATH has none.
TEST(Cli, BareNameFoundOnPath) {
  temp_dir d;
  ASSERT_TRUE(sh_ok("mkdir -p " + quote(d / "bin") + " " + quote(d / "work")));
  // The two programs return different values, 5 and 6, so the status of a bundle tells which of
  // them was packed.
  ptest::compile("gcc", "int main(void) { return 5; }\n", d / "bin/only-on-path", {});
  ptest::compile("gcc", "int main(void) { return 6; }\n", d / "work/only-here", {});
  // The work directory is not on this PATH, so only-here can be found only as a file in the
  // current directory. /usr/bin is kept for the sqlite3 row.
  const run_options in_work{.env = {"PATH=" + (d / "bin") + ":/usr/bin:/bin"}, .cwd = d / "work"};
  // output is where the default name must put the bundle: the plain name for a program found on
  // PATH in another directory, and only-here.bundle for the one that lies in the work directory
  // itself.
  struct row {
    const char *name;
    std::string output;
    int status;
  } rows[] = {
      {"only-on-path", d / "work/only-on-path", 5},
      {"only-here", d / "work/only-here.bundle", 6},
      {"sqlite3", d / "work/sqlite3", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_result b = run({ptest::corvane(), "bundle", r.name, "--level", "0"}, in_work);
    ASSERT_EQ(b.exit_status, 0) << b.err;
    std::vector<std::string> call = {r.output};
    // Status 0 doubles as the mark of the sqlite3 row, which needs a database and a query to
    // finish without reading standard input. A new row with status 0 would be given these
    // arguments too.
    if (r.status == 0) call = {r.output, ":memory:", "select 1"};
    EXPECT_EQ(run(call).exit_status, r.status);
  }
  run_result b = run({ptest::corvane(), "bundle", "no-such-program-x"}, in_work);
  EXPECT_EQ(b.exit_status, 1);
  // Compared whole, so no usage hint may follow. The message differs from the "No such file or
  // directory" of a missing path because a bare name was also looked up on PATH.
  EXPECT_EQ(b.err,
            "corvane: no-such-program-x: no such file here, and no program of that name on PATH\n");
}

// list --json: the members as list prints them, one object each, in order.
TEST(Cli, ListJson) {
  temp_dir d;
  ASSERT_EQ(run({ptest::corvane(), "bundle", "/usr/bin/sqlite3", "-o", d / "s", "--level", "0"})
                .exit_status,
            0);
  // Both listings come from the same bundle, so any difference between them is one of format.
  run_result plain = run({ptest::corvane(), "list", d / "s"});
  run_result json = run({ptest::corvane(), "list", "--json", d / "s"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "]\n");
  // Parsed by Python's json, each object matches its line of the plain list.
  ptest::write_file(d / "list.json", json.out);
  ptest::write_file(d / "list.txt", plain.out);
  // The lengths are compared first because zip stops at the shorter list and would hide missing
  // members. Each object is then formatted back into a plain line, its size right-aligned in ten
  // columns, so a size of 4 is nine blanks and the digit; the arrow is added only when the object
  // has a link. A failed assert ends Python with a nonzero status and puts both values on standard
  // error, which the check below prints.
  run_result check =
      run({"python3", "-c",
           "import json, sys\n"
           "objs = json.load(open(sys.argv[1]))\n"
           "lines = open(sys.argv[2]).read().splitlines()\n"
           "assert len(objs) == len(lines), (len(objs), len(lines))\n"
           "for o, l in zip(objs, lines):\n"
           "    want = '%s %s %10d %s' % (o['kind'], o['mode'], o['size'], o['name'])\n"
           "    if 'link' in o: want += ' -> ' + o['link']\n"
           "    assert want == l, (want, l)\n",
           d / "list.json", d / "list.txt"});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  // A misspelt option must be refused by name, not ignored or taken for the bundle's path.
  run_result bad = run({ptest::corvane(), "list", "--jsn", d / "s"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("unknown option --jsn"), std::string::npos);
}

}  // namespace

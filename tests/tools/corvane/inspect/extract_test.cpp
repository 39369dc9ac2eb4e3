// `corvane extract` on untrusted archives: members and links that would
// land outside the directory are refused before anything is created there.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/inspect/inspect.h"
#include "tools/corvane/inspect/internal/safe_extract.h"

namespace {

// The splitter works on the string alone, with nothing on disk. The return value tells acceptance
// from refusal; the components are compared only for accepted paths.
TEST(MemberPath, Rules) {
  struct row {
    const char *path;
    bool ok;
    std::vector<std::string> parts;
  } rows[] = {
      {"a", true, {"a"}},
      {"a/b/c", true, {"a", "b", "c"}},
      {"./a//b/", true, {"a", "b"}},  // "." and empty components drop out
      {"", false, {}},                // nothing to create
      {".", false, {}},               // the directory itself
      {"/etc/passwd", false, {}},     // absolute
      {"../x", false, {}},            // climbs out
      {"a/../../x", false, {}},       // climbs out after descending
      {"a/../b", false, {}},          // any ".." is refused
      {"a/..", false, {}},
  };
  // parts is a fresh vector in each pass, so components of an earlier row cannot make a later one
  // match.
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    std::vector<std::string> parts;
    EXPECT_EQ(corvane::split_member_path(r.path, &parts), r.ok);
    // What a refused path leaves in parts is not part of the contract tested here.
    if (r.ok) {
      EXPECT_EQ(parts, r.parts);
    }
  }
}

// Each leading ".." uses up one level of depth. With depth 1, "../file" lands in the root and
// passes, while "../../file" needs two levels and is refused. The verdict comes from the target's
// text and the depth, without looking at the file system.
TEST(LinkTarget, Rules) {
  struct row {
    const char *target;
    size_t depth;  // directories above the link
    bool ok;
  } rows[] = {
      {"libc.so.6", 0, true},    {"sub/file", 0, true},
      {"../file", 1, true},      {"../../file", 1, false},  // above the root
      {"..", 0, false},                                     // the root's parent
      {"/etc/passwd", 3, false},                            // absolute
      {"x/..", 2, false},  // ".." after a component that may be a link
      {"./a/./b", 0, true},      {"", 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(corvane::link_target_confined(r.target, r.depth), r.ok);
  }
}

// Makes a bundle-like file: /bin/true with a tar (built by Python's tarfile
// from the given script body, which adds members to tf) attached.
std::string make_bundle(const temp_dir &d, const std::string &name, const std::string &body) {
  // body is pasted in at the script's top level, so its lines must start without indentation. Each
  // call of f, l or dev appends one member at once, so the order of calls is the order in the
  // archive; rows about earlier links and replaced members depend on that. f sets size itself
  // because tarfile copies just that many bytes from the stream.
  std::string py =
      "import io, tarfile\n"
      "tf = tarfile.open('" +
      d / (name + ".tar") +
      "', 'w', format=tarfile.GNU_FORMAT)\n"
      "def f(n, data=b'x', mode=0o644):\n"
      "    i = tarfile.TarInfo(n); i.size = len(data); i.mode = mode\n"
      "    tf.addfile(i, io.BytesIO(data))\n"
      "def l(n, target, kind=tarfile.SYMTYPE):\n"
      "    i = tarfile.TarInfo(n); i.type = kind; i.linkname = target; tf.addfile(i)\n"
      "def dev(n):\n"
      "    i = tarfile.TarInfo(n); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; "
      "tf.addfile(i)\n" +
      body + "\ntf.close()\n";
  ptest::write_file(d / (name + ".py"), py);
  run_result r = run({"python3", d / (name + ".py")});
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
  // string. After a failure the path still comes back and the caller goes on.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string out = d / name;
  // A separate output name makes objcopy write a new file and leave /bin/true as it is. The .tar
  // stays next to the bundle, and CorruptAndTruncatedArchives reads it from there.
  r = run(
      {"objcopy", "--add-section", ".corvane.archive=" + d / (name + ".tar"), "/bin/true", out});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return out;
}

// Each archive is tried twice, through extract_bundle into "out" and through the command into
// "cli". Each row has its own temp_dir, so a stray file can only come from that row.
TEST(Extract, RefusesEscapes) {
  struct row {
    const char *what;
    const char *members;  // Python: calls of f, l, dev
    const char *error;    // part of the message
    // Relative to the temp_dir, which is the parent of "out": "../evil" unpacked in d/out would
    // appear as d/evil. An empty string skips the check.
    const char *outside;  // a path next to the target directory that must not appear
  } rows[] = {
      {"parent path", "f('ok')\nf('../evil')", "refusing member \"../evil\"", "evil"},
      {"climb after descending", "f('a/../../evil')", "path leads outside", "evil"},
      {"absolute path", "f('/tmp/corvane-evil-abs')", "refusing member \"/tmp/corvane-evil-abs\"",
       ""},
      {"absolute link", "l('etc', '/etc')", "refusing link \"etc\" -> \"/etc\"", ""},
      {"link to the parent", "l('up', '..')", "target leads outside", ""},
      {"deep link climbing out", "l('a/b/up', '../../../evil')", "target leads outside", ""},
      {"write through an earlier link", "l('d', 'sub')\nf('sub/keep')\nf('d/x')",
       "refusing member \"d/x\": a link stands in its path", ""},
      {"hard link out", "f('x')\nl('h', '../x', tarfile.LNKTYPE)", "refusing hard link", ""},
      {"device node", "dev('null')", "device nodes and FIFOs are not extracted", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir d;
    std::string bundle = make_bundle(d, "b", r.members);
    std::string dir = d / "out";
    size_t count = 0;
    std::string err;
    EXPECT_FALSE(corvane::take(corvane::extract_bundle(bundle, dir), &count, &err));
    EXPECT_NE(err.find(r.error), std::string::npos) << err;
    if (*r.outside) {
      EXPECT_FALSE(ptest::exists(d / r.outside));
    }
    // This path does not depend on the temp_dir, so it is looked for after each row; a file left
    // there by anything else fails them all.
    EXPECT_FALSE(ptest::exists("/tmp/corvane-evil-abs"));
    // The CLI says the same in one line and fails.
    run_result c = run({ptest::corvane(), "extract", bundle, d / "cli"});
    EXPECT_EQ(c.exit_status, 1);
    EXPECT_NE(c.err.find(r.error), std::string::npos) << c.err;
  }
}

// The members come in an order that matters: lib/up is made while its target does not exist yet,
// and the hard link follows the second "top", so it must share the later content.
TEST(Extract, RecreatesTheTree) {
  temp_dir d;
  std::string bundle = make_bundle(d, "b",
                                   "f('lib/libx.so.1.0', b'hello', 0o4755)\n"
                                   "l('lib/libx.so.1', 'libx.so.1.0')\n"
                                   "l('lib/up', '../top')\n"
                                   "f('top', b'', 0o600)\n"
                                   "f('top', b'again', 0o640)\n"  // a later member replaces it
                                   "l('hard', 'top', tarfile.LNKTYPE)\n");
  size_t count = 0;
  std::string err;
  ASSERT_TRUE(corvane::take(corvane::extract_bundle(bundle, d / "out"), &count, &err)) << err;
  // Members are counted, not resulting paths: three files and three links make 6, although the two
  // "top" members leave one file.
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(ptest::read_file(d / "out/lib/libx.so.1"), "hello");
  EXPECT_EQ(ptest::read_file(d / "out/lib/up"), "again");
  EXPECT_EQ(ptest::read_file(d / "out/hard"), "again");
  struct stat st;
  ASSERT_EQ(stat((d / "out/lib/libx.so.1.0").c_str(), &st), 0);
  // The mask 07777 includes the set-id bits, so a kept 04000 would show up as 04755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-id bits are not kept
  ASSERT_EQ(stat((d / "out/top").c_str(), &st), 0);
  // The mode of the second "top"; 0600 would mean the first one's mode survived the replacement.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // "top" and "hard" are two names of one inode. A copy would read the same but leave the count at
  // 1.
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST(Extract, CorruptAndTruncatedArchives) {
  temp_dir d;
  // The cuts further down follow from these sizes. The header of "a" takes 512 bytes and its 5000
  // bytes are padded to 5120, so the header of "b" starts at 5632. A cut at 3000 falls in the data
  // of "a", one at 5732 in the header of "b".
  std::string good = make_bundle(d, "g", "f('a', b'a' * 5000)\nf('b', b'b' * 100000)");
  // -k keeps g.tar, which the raw rows still need.
  ASSERT_EQ(sh("xz --check=crc32 -k " + quote(d / "g.tar")).exit_status, 0);
  std::string tarx = ptest::read_file(d / "g.tar.xz");
  struct row {
    const char *what;
    std::string section;
    const char *error;
  } rows[] = {
      // Byte 22 lies in the CRC32 of the first block header.
      {"xz block header damaged",
       tarx.substr(0, 22) + std::string(1, static_cast<char>(tarx[22] ^ 0x55)) + tarx.substr(23),
       "cannot be decoded: XZ_DATA_ERROR"},
      {"xz cut short", tarx.substr(0, tarx.size() / 3), "archive"},
      {"raw tar cut in a member", ptest::read_file(d / "g.tar").substr(0, 3000), "ends early"},
      {"raw tar cut in a header", ptest::read_file(d / "g.tar").substr(0, 5632 + 100),
       "ends early"},
      {"bad checksum", std::string(512, '7'), "not a tar, xz or zstd archive"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ptest::write_file(d / "sec", r.section);
    std::string bundle = d / "bundle";
    // Removes the previous row's bundle, so that only this row's section can be under test. In the
    // first row there is nothing to remove, and the result is ignored.
    unlink(bundle.c_str());
    ASSERT_EQ(
        run({"objcopy", "--add-section", ".corvane.archive=" + d / "sec", "/bin/true", bundle})
            .exit_status,
        0);
    size_t count = 0;
    std::string err;
    EXPECT_FALSE(corvane::take(corvane::extract_bundle(bundle, d / "out"), &count, &err));
    EXPECT_NE(err.find(r.error), std::string::npos) << err;
    run_result c = run({ptest::corvane(), "list", bundle});
    EXPECT_EQ(c.exit_status, 1);
    // One newline in all: the command reports the fault once, on a single line.
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << c.err;
  }
}

}  // namespace

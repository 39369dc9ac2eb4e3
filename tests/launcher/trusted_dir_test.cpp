// check_trusted_dir over small trees made for each case: which component
// it stops at and why. Cases that hand a file to another user need root.
#include "launcher/trusted_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/common/temp_dir.h"

namespace {

constexpr uid_t kOther = 65534;  // nobody

// One row of the table: a tree to build, the path to check in it, and the verdict and stopping
// place expected.
struct trusted_case {
  const char *what;
  // Shell-free setup below the scratch directory D: each step is
  // "d NAME MODE" (directory), "l NAME TARGET" (link, $D for D),
  // "f NAME" (file) or "o NAME" (hand NAME to kOther, needs root).
  std::vector<std::string> setup;
  const char *path;  // checked, below D ("" for D itself); absolute when it starts with '/'
  trusted_status want;
  const char *component;  // where it stops, below D; null: not compared
};

// Puts the scratch directory into a link target, since its path is known only at run time: with d
// "/tmp/s/3", "$D/a" becomes "/tmp/s/3/a", while a relative "../w" passes unchanged.
std::string expand(const std::string &s, const std::string &d) {
  std::string out = s;
  for (size_t at; (at = out.find("$D")) != std::string::npos;) out.replace(at, 2, d);
  return out;
}

// Carries out the steps in order, so a parent must be listed before what goes into it. False means
// a step failed and has already been reported as a test failure. When *needs_root is set and the
// caller is not root, true comes back with the tree only partly built.
bool make(const std::string &d, const std::vector<std::string> &steps, bool *needs_root) {
  *needs_root = false;
  for (const std::string &step : steps) {
    const char op = step[0];
    const std::string rest = step.substr(2);
    // Without a second space find gives npos and the name is all of the rest, so "f f" yields name
    // "f" and an empty arg; "d t/x 700" yields "t/x" and "700".
    const std::string name = rest.substr(0, rest.find(' '));
    const std::string arg =
        rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    const std::string at = d + "/" + name;
    int rc = 0;
    if (op == 'd') {
      rc = mkdir(at.c_str(), 0700);
      // mkdir's mode is cut by the umask, so chmod sets the exact bits, read as octal: "1777"
      // gives the sticky bit and write access for all.
      if (rc == 0) rc = chmod(at.c_str(), static_cast<mode_t>(std::stoul(arg, nullptr, 8)));
    } else if (op == 'l') {
      rc = symlink(expand(arg, d).c_str(), at.c_str());
    } else if (op == 'f') {
      FILE *f = fopen(at.c_str(), "w");
      rc = f == nullptr ? -1 : fclose(f);
    } else if (op == 'o') {
      *needs_root = true;
      if (geteuid() != 0) return true;
      // lchown changes a link itself and not its target, so the case of another user's link keeps
      // a target that is still ours.
      rc = lchown(at.c_str(), kOther, kOther);
    }
    if (rc != 0) {
      ADD_FAILURE() << step << ": " << strerror(errno);
      return false;
    }
  }
  return true;
}

TEST(TrustedDir, TableOfTrees) {
  temp_dir scratch;
  const std::string base = scratch.path();
  // Every case lies below this directory, so a fault in it or above it would stop each check
  // before the tree under test is reached.
  if (check_trusted_dir(base.c_str(), geteuid(), nullptr) != TRUSTED_OK)
    GTEST_SKIP() << "the scratch place " << base << " is not trusted itself";
  // Where a link is followed, the expected component is the place reached and not the link: path
  // "l" pointing to $D/w stops at "w".
  const trusted_case cases[] = {
      {"a private directory", {"d a 700"}, "a", TRUSTED_OK, nullptr},
      {"a shared sticky directory like /tmp",
       {"d t 1777", "d t/x 700"},
       "t/x",
       TRUSTED_OK,
       nullptr},
      {"writable by others", {"d w 777", "d w/x 700"}, "w/x", TRUSTED_WRITABLE, "w"},
      {"writable by the group", {"d g 770"}, "g", TRUSTED_WRITABLE, "g"},
      {"owned by another user", {"d n 755", "o n", "d n/x 700"}, "n/x", TRUSTED_OTHER_OWNER, "n"},
      {"another user's directory in a sticky one",
       {"d t 1777", "d t/x 700", "o t/x"},
       "t/x",
       TRUSTED_OTHER_OWNER,
       "t/x"},
      {"another user's link in a sticky one",
       {"d t 1777", "d a 700", "l t/l $D/a", "o t/l"},
       "t/l",
       TRUSTED_OTHER_OWNER,
       "t/l"},
      {"our link in a sticky one to a private directory",
       {"d t 1777", "d a 700", "l t/l $D/a"},
       "t/l",
       TRUSTED_OK,
       nullptr},
      {"a link to a directory writable by others",
       {"d w 777", "l l $D/w"},
       "l",
       TRUSTED_WRITABLE,
       "w"},
      {"a relative link climbing to a bad directory",
       {"d a 700", "d w 777", "l a/l ../w"},
       "a/l/.",
       TRUSTED_WRITABLE,
       "w"},
      {"dot-dot after a link climbs from its target, not from the link",
       {"d a 700", "d a/b 700", "d a/c 700", "l l $D/a/c"},
       "l/../b",
       TRUSTED_OK,
       nullptr},
      {"dot and dot-dot in the path",
       {"d a 700", "d a/b 700"},
       "a/./b/../b//",
       TRUSTED_OK,
       nullptr},
      {"a file on the way", {"f f"}, "f/x", TRUSTED_NOT_DIR, "f"},
      {"a missing component", {}, "missing/x", TRUSTED_SYSTEM, "missing"},
      {"a loop of links", {"l p $D/q", "l q $D/p"}, "p", TRUSTED_LOOP, nullptr},
      {"a relative path", {}, "relative", TRUSTED_NOT_ABSOLUTE, nullptr},
  };
  int n = 0;
  for (const trusted_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A numbered directory for each case lets rows reuse names such as "t" and "a" without
    // clashing.
    const std::string d = base + "/" + std::to_string(n++);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    bool needs_root = false;
    if (!make(d, c.setup, &needs_root)) continue;
    // The tree is incomplete here. Going on to the next row, instead of GTEST_SKIP, which would
    // leave the whole test, keeps the other cases running.
    if (needs_root && geteuid() != 0) continue;
    // The one row for a relative path must reach the check without the scratch prefix.
    const std::string path = std::string(c.path) == "relative" ? "relative" : d + "/" + c.path;
    trusted_report rep;
    const trusted_status s = check_trusted_dir(path.c_str(), geteuid(), &rep);
    EXPECT_EQ(s, c.want) << trusted_status_name(s) << " at " << rep.component;
    if (c.component != nullptr) {
      EXPECT_EQ(rep.component, d + "/" + c.component);
    }
    if (s == TRUSTED_SYSTEM) {
      EXPECT_EQ(rep.sys_errno, ENOENT);
    } else if (s == TRUSTED_OTHER_OWNER) {
      EXPECT_EQ(rep.owner, kOther);
    } else if (s == TRUSTED_WRITABLE) {
      // 022 holds the write bits of group and others: mode 0770 leaves 020, mode 0777 leaves 022.
      EXPECT_NE(rep.mode & 022, 0u);
    }
  }
}

// The running user's own directories pass wherever they are; another user's
// do not, whatever their mode.
TEST(TrustedDir, TheUserIsTheOneGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  temp_dir scratch;
  const std::string d = scratch / "mine";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0);
  EXPECT_EQ(check_trusted_dir(d.c_str(), kOther, nullptr), TRUSTED_OK);
  // The owner is compared with the uid passed in, not with the process's own: 65533 is refused
  // although mode 0755 lets only the owner write.
  EXPECT_EQ(check_trusted_dir(d.c_str(), kOther - 1, nullptr), TRUSTED_OTHER_OWNER);
  EXPECT_EQ(check_trusted_dir("/", kOther, nullptr), TRUSTED_OK);  // root's directories pass
}

TEST(TrustedDir, EveryStatusHasAName) {
  // Walks the enumerators as consecutive integers, so TRUSTED_SYSTEM has to stay the last one for
  // a new status to be covered.
  for (int s = TRUSTED_OK; s <= TRUSTED_SYSTEM; s++) {
    const std::string name = trusted_status_name(static_cast<trusted_status>(s));
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find("unknown"), std::string::npos) << s;
  }
  const std::string big(5000, 'a');
  // With the slash the path has 5001 characters, above Linux's PATH_MAX of 4096, and must get its
  // own status instead of TRUSTED_SYSTEM.
  EXPECT_EQ(check_trusted_dir(("/" + big).c_str(), 0, nullptr), TRUSTED_TOO_LONG);
}

}  // namespace

/*
 * Runs stock command-line tools over generated files, then unpacks an archive and records how that
 * went. The bytes make_tar returns are what tool compresses, and extract takes any resulting
 * section through the archive source and the tar extractor. A shell command that fails is reported
 * as a test expectation, and the helper carries on.
 */
#include "tests/archive/source_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "contract/bundle_contract.h"

namespace sourcetest {

std::string make_tar(const temp_dir &dir) {
  const std::string src = dir / "src";
  EXPECT_TRUE(sh_ok("mkdir -p " + quote(src + "/sub")));
  // At 3 MiB this file alone spans more than ten blocks of 300 KiB.
  write_file(src + "/big", text_data(3 << 20, 1), 0755);
  write_file(src + "/sub/small", "x", 0600);
  write_file(src + "/sub/empty", "", 0644);
  write_file(src + "/medium", text_data(300000, 2), 0644);
  EXPECT_TRUE(sh_ok("ln -s big " + quote(src + "/link")));
  const std::string tar = dir / "a.tar";
  EXPECT_TRUE(
      sh_ok("tar --format=gnu -cf " + quote(tar) + " -C " + quote(src) + " big medium sub link"));
  return read_file(tar);
}

std::string tool(const temp_dir &dir, const std::string &program, const std::string &flags,
                 const std::string &tar) {
  write_file(dir / "in.tar", tar);
  EXPECT_TRUE(
      sh_ok(program + " " + flags + " -c " + quote(dir / "in.tar") + " > " + quote(dir / "out")));
  return read_file(dir / "out");
}

outcome extract(const std::string &section, unsigned threads) {
  outcome o;
  temp_dir out;
  archive_options opt;
  opt.threads = threads;
  opt.dict_limit = contract::DICT_LIMIT;
  archive_source *src = nullptr;
  o.open =
      archive_open(reinterpret_cast<const uint8_t *>(section.data()), section.size(), opt, &src);
  // Nothing was opened, so the layout and tree keep their defaults.
  if (o.open != ARCHIVE_OK) return o;
  o.layout = archive_get_layout(src);
  tar_handle *t = tar_new(src, archive_tar_ops(src), 0);
  const int dir = open(out.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  o.extract = tar_extract_all(t, dir, nullptr);
  close(dir);
  // Has to run before archive_close, because the failure name is read from src.
  if (archive_finish(src) != ARCHIVE_OK) o.failure = archive_failure_name(src);
  tar_close(t);
  archive_close(src);
  o.tree = tartest::snapshot(out.path());
  return o;
}

void start_runtime_threads() {
  std::thread([] {}).join();
}

}  // namespace sourcetest

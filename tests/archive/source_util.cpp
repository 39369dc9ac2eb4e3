#include "tests/archive/source_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "contract/bundle_contract.h"

namespace sourcetest {

std::string words(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char *w[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta\t", "eta "};
  std::string s;
  while (s.size() < size) s += w[rng() % 7];
  s.resize(size);
  return s;
}

std::string make_tar(const temp_dir &dir) {
  const std::string src = dir / "src";
  EXPECT_TRUE(sh_ok("mkdir -p " + quote(src + "/sub")));
  tartest::write_file(src + "/big", words(3 << 20, 1), 0755);
  tartest::write_file(src + "/sub/small", "x", 0600);
  tartest::write_file(src + "/sub/empty", "", 0644);
  tartest::write_file(src + "/medium", words(300000, 2), 0644);
  EXPECT_TRUE(sh_ok("ln -s big " + quote(src + "/link")));
  const std::string tar = dir / "a.tar";
  EXPECT_TRUE(
      sh_ok("tar --format=gnu -cf " + quote(tar) + " -C " + quote(src) + " big medium sub link"));
  return tartest::read_file(tar);
}

std::string tool(const temp_dir &dir, const std::string &program, const std::string &flags,
                 const std::string &tar) {
  tartest::write_file(dir / "in.tar", tar);
  EXPECT_TRUE(
      sh_ok(program + " " + flags + " -c " + quote(dir / "in.tar") + " > " + quote(dir / "out")));
  return tartest::read_file(dir / "out");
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
  if (o.open != ARCHIVE_OK) return o;
  o.layout = archive_get_layout(src);
  tar_handle *t = tar_new(src, archive_tar_ops(src), 0);
  const int dir = open(out.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  o.extract = tar_extract_all(t, dir, nullptr);
  close(dir);
  if (archive_finish(src) != ARCHIVE_OK) o.failure = archive_failure_name(src);
  tar_close(t);
  archive_close(src);
  o.tree = tartest::snapshot(out.path());
  return o;
}

}  // namespace sourcetest

/*
 * Unpacks a bundle's archive below a directory, one member per turn of a loop. Each member's path
 * is first checked as text, then the tar library writes the member relative to one open directory
 * descriptor. Its status becomes a message naming the member, and the first failure ends the run.
 */
#include "tools/corvane/inspect/internal/safe_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/fd.h"
#include "tools/corvane/inspect/inspect.h"
#include "tools/corvane/resolve/resolve.h"

namespace corvane {
namespace {

std::string sys_error(const std::string &what) {
  return what + ": " + strerror(errno);
}

// The tar library's extractor does the work and applies the rules; this
// adds the stricter options for an archive nobody vouches for and words
// each refusal.
bool extract_member(archive_reader &r, const archive_member &m, int root, std::string *err) {
  std::vector<std::string> parts;
  // Only the verdict counts here; the components go unused.
  if (!split_member_path(m.name, &parts)) {
    *err = "refusing member \"" + m.name + "\": path leads outside the directory";
    return false;
  }
  tar_extract_options strict;
  strict.confine_links = true;
  strict.refuse_special = true;
  strict.drop_special_bits = true;
  strict.owner_rwx_dirs = true;
  const tar_status s = r.extract_current(root, strict);
  switch (s) {
    case TAR_OK:
      return true;
    // A hard link's error may stem from either name, so both are given.
    case TAR_SYSTEM:
      *err = sys_error(m.kind == 'h' ? m.name + " -> " + m.link : m.name);
      return false;
    case TAR_OUTSIDE:
      // One status covers two cases: checking the hard link's target again tells a bad target from
      // a link standing in the path.
      if (m.kind == 'h' && !tar_member_path_safe(m.link.c_str()))
        *err = "refusing hard link \"" + m.name + "\" -> \"" + m.link +
               "\": target outside the directory";
      else
        *err = "refusing member \"" + m.name + "\": a link stands in its path";
      return false;
    case TAR_LINK_OUTSIDE:
      *err = "refusing link \"" + m.name + "\" -> \"" + m.link +
             "\": target leads outside the directory";
      return false;
    case TAR_SPECIAL:
      *err = "refusing member \"" + m.name + "\": " + tar_status_name(s);
      return false;
    default:
      *err = m.name + ": " + r.failure(tar_status_name(s));
      return false;
  }
}

}  // namespace

bool split_member_path(const std::string &path, std::vector<std::string> *out) {
  out->clear();
  if (!tar_member_path_safe(path.c_str())) return false;
  // "a/./b" gives {a, b}; "." gives nothing and is refused.
  for (std::string &part : split_nonempty(path, '/')) {
    if (part != ".") out->push_back(std::move(part));
  }
  return !out->empty();
}

bool link_target_confined(const std::string &target, size_t link_depth) {
  return tar_link_target_confined(target.c_str(), link_depth);
}

result<size_t> extract_bundle(const std::string &bundle, const std::string &dir) {
  archive_reader r;
  if (auto opened = r.open(bundle); !opened) return failure{opened.message()};
  // An existing path is accepted here; O_DIRECTORY below then fails if it is not a directory.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failure{sys_error(dir)};
  unique_fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return failure{sys_error(dir)};
  size_t count = 0;
  for (;;) {
    archive_member m;
    auto n = r.next(&m);
    // A result that tests false is a failure; one that holds false is the end of the archive.
    if (!n) return failure{n.message()};
    if (!*n) return count;
    std::string err;
    if (!extract_member(r, m, root.get(), &err)) return failure{err};
    ++count;
  }
}

}  // namespace corvane

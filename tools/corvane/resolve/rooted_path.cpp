/*
 * Splits, joins and resolves slash-separated paths, either as plain text or by asking the file
 * system under a root. Both kinds of resolution cut the path into components, keep the accepted
 * ones as a stack that ".." pops, and join them again, so a result starts with a slash and ends in
 * one only when it is "/" itself. Only rooted_realpath follows links.
 */
#include "tools/corvane/resolve/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> split(const std::string &path) {
  return split_nonempty(path, '/');
}

std::string join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::vector<std::string> split_nonempty(const std::string &text, char sep) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(sep, i);
    if (j == std::string::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string absolute_path(const std::string &path) {
  if (!path.empty() && path[0] == '/') return lexical_normalize(path);
  char *cwd = getcwd(nullptr, 0);
  std::string base = cwd != nullptr ? cwd : ".";
  free(cwd);
  return lexical_normalize(base + "/" + path);
}

// Asks nothing of the file system, so after a link ".." may lead elsewhere than the kernel would
// go. With nothing left to pop, ".." is dropped: "/../a/./b" gives "/a/b".
std::string lexical_normalize(const std::string &path) {
  std::vector<std::string> out;
  for (const std::string &p : split(path)) {
    if (p == ".") continue;
    if (p == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return join(out);
}

std::string path_dirname(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string path_basename(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

result<std::string> rooted_realpath(const std::string &root, const std::string &target_path) {
  std::vector<std::string> done;
  std::vector<std::string> todo = split(target_path);
  // Pending components are consumed from the back.
  std::vector<std::string> pending(todo.rbegin(), todo.rend());
  int links = 0;
  // A link's target goes back on the pending stack: with /lib a link to usr/lib, "/lib/x" leaves
  // x, lib, usr pending and ends as "/usr/lib/x".
  while (!pending.empty()) {
    std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    std::string host = root + join(done);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      // Building the message may change errno, so it is put back before returning.
      const int saved = errno;
      failure f{target_path + ": " + strerror(errno)};
      errno = saved;
      return f;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 40) {
      failure f{target_path + ": a link loop"};
      errno = ELOOP;
      return f;
    }
    char buf[4096];
    ssize_t n = readlink(host.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a full buffer counts as too long.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
      const int saved = n < 0 ? errno : ENAMETOOLONG;
      failure f{target_path + ": cannot read link " + host};
      errno = saved;
      return f;
    }
    std::string link(buf, static_cast<size_t>(n));
    // A relative target starts from the link's own directory, so the link's name is dropped first.
    done.pop_back();
    if (!link.empty() && link[0] == '/') done.clear();
    std::vector<std::string> lparts = split(link);
    for (auto it = lparts.rbegin(); it != lparts.rend(); ++it) pending.push_back(*it);
  }
  return join(done);
}

}  // namespace corvane

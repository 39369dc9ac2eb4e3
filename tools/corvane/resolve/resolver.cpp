#include "tools/corvane/resolve/resolve.h"

#include <glob.h>

#include <cstring>

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/internal/ld_cache.h"

namespace corvane {
namespace {

constexpr uint16_t ET_DYN = 3;

// An empty result means no multiarch directory is known; default_dirs() then leaves those entries
// out.
std::string triplet(uint16_t machine) {
  switch (machine) {
    case ELF_MACHINE_X86_64:
      return "x86_64-linux-gnu";
    case ELF_MACHINE_AARCH64:
      return "aarch64-linux-gnu";
    default:
      return "";
  }
}

// The search resumes behind the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Directories listed by a loader configuration file and the files it
// includes, as the cache is built from them.
void read_ld_conf(const std::string &root, const std::string &file, int depth,
                  std::vector<std::string> *dirs) {
  if (depth > 8) return;
  result<std::string> read = read_file(root + file);
  if (!read) return;
  const std::string &text = *read;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty() || line.rfind("hwcap", 0) == 0) continue;
    if (line.rfind("include", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      std::string pattern = trim(line.substr(8));
      if (pattern.empty()) continue;
      if (pattern[0] != '/') pattern = path_dirname(file) + "/" + pattern;
      glob_t g;
      if (glob((root + pattern).c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
          read_ld_conf(root, std::string(g.gl_pathv[i]).substr(root.size()), depth + 1, dirs);
      }
      globfree(&g);
      continue;
    }
    dirs->push_back(line);
  }
}

}  // namespace

// Reads the new-format table, whether it stands alone or behind an old one; a file with only the
// old table gives false. Every offset and count is bounds-checked through byte_view, and *out is
// written only on success, so a damaged file leaves no partial list.
bool parse_ld_cache(byte_view f, std::vector<std::pair<std::string, std::string>> *out) {
  static const char old_magic[] = "ld.so-1.7.0";
  static const char new_magic[] = "glibc-ld.so.cache1.1";
  uint64_t base = 0;
  if (f.size >= 11 && memcmp(f.data, old_magic, 11) == 0) {
    // The old table comes first; the new one follows it, 8-byte aligned.
    uint32_t nold;
    if (!read_le(f, 12, &nold)) return false;
    // The old table is a 16-byte header and 12 bytes per entry, rounded up to a multiple of 8.
    // With 3 entries it ends at 16 + 36 = 52, so the new header starts at 56. The sum is done in
    // 64 bits so that a huge count cannot wrap.
    base = (16 + uint64_t{nold} * 12 + 7) & ~uint64_t{7};
  }
  byte_view hdr;
  if (!f.sub(base, 48, &hdr) || memcmp(hdr.data, new_magic, 20) != 0) return false;
  uint32_t nlibs;
  if (!read_le(hdr, 20, &nlibs)) return false;
  byte_view entries;
  // Each entry takes 24 bytes, with the name's offset at byte 4 and the path's at byte 8.
  if (!f.sub(base + 48, uint64_t{nlibs} * 24, &entries)) return false;
  std::vector<std::pair<std::string, std::string>> result;
  for (uint32_t i = 0; i < nlibs; ++i) {
    uint32_t key, value;
    std::string_view k, v;
    if (!read_le(entries, uint64_t{i} * 24 + 4, &key) ||
        !read_le(entries, uint64_t{i} * 24 + 8, &value))
      return false;
    // String offsets count from the start of the new-format header.
    if (!read_cstr(f, base + key, &k) || !read_cstr(f, base + value, &v)) return false;
    // The views point into the file's bytes, which read_cache() unmaps when it returns, so the
    // strings are copied.
    result.emplace_back(std::string(k), std::string(v));
  }
  *out = std::move(result);
  return true;
}

// Without trailing slashes, the sysroot can be put straight before an absolute target path. A
// sysroot of "/" becomes empty and so means the host.
resolver::resolver(resolver_options opt) : opt_(std::move(opt)) {
  while (!opt_.sysroot.empty() && opt_.sysroot.back() == '/') opt_.sysroot.pop_back();
}

std::string resolver::host_path(const resolved_object &o) const {
  return o.on_host ? o.real_path : opt_.sysroot + o.real_path;
}

// Matches the exact text of a name. Data objects are listed by full path, so a plain library name
// does not find them.
int resolver::find_name(const std::string &name) const {
  for (size_t i = 0; i < objects_.size(); ++i)
    for (const std::string &n : objects_[i].names)
      if (n == name) return static_cast<int>(i);
  return -1;
}

void resolver::read_cache() const {
  if (cache_read_) return;
  cache_read_ = true;
  file_map m;
  if (m.open(opt_.sysroot + "/etc/ld.so.cache") && parse_ld_cache(m.view(), &cache_)) return;
  // No cache (a sysroot unpacked from packages has none): the directories it
  // would have been built from stand in for it.
  cache_.clear();
  read_ld_conf(opt_.sysroot, "/etc/ld.so.conf", 0, &conf_dirs_);
}

// One name can have several entries, for instance for different architectures. All are returned in
// cache order, and load() later skips those that do not fit.
std::vector<std::string> resolver::cache_lookup(const std::string &name) const {
  read_cache();
  std::vector<std::string> paths;
  for (const auto &[key, value] : cache_)
    if (key == name) paths.push_back(value);
  for (const std::string &d : conf_dirs_) paths.push_back(d + "/" + name);
  return paths;
}

std::vector<std::string> resolver::default_dirs() const {
  std::vector<std::string> dirs;
  // The conditional yields a temporary copy, which the reference keeps alive to the end of the
  // function.
  const elf_info &t = objects_.empty() ? elf_info{} : objects_[0].info;
  std::string tri = triplet(t.machine);
  if (!tri.empty()) {
    dirs.push_back("/lib/" + tri);
    dirs.push_back("/usr/lib/" + tri);
  }
  if (t.elf_class == 2) {
    dirs.push_back("/lib64");
    dirs.push_back("/usr/lib64");
  }
  dirs.push_back("/lib");
  dirs.push_back("/usr/lib");
  return dirs;
}

std::vector<std::string> resolver::expand(const std::string &list, const resolved_object &o) const {
  std::vector<std::string> dirs;
  // For a library, $ORIGIN is the directory it was found in, not that of the file its link leads
  // to. If /a/libx.so links to /b/libx.so.1, then $ORIGIN/sub means /a/sub.
  std::string origin = path_dirname(o.is_program ? o.real_path : o.found_path);
  std::string tri = triplet(objects_[0].info.machine);
  // Empty list elements are dropped, so none of them stands for the current directory.
  for (std::string d : split_nonempty(list, ':')) {
    d = replace_all(d, "${ORIGIN}", origin);
    d = replace_all(d, "$ORIGIN", origin);
    d = replace_all(d, "${LIB}", "lib/" + tri);
    d = replace_all(d, "$LIB", "lib/" + tri);
    d = replace_all(d, "${PLATFORM}", elf_machine_name(objects_[0].info.machine));
    d = replace_all(d, "$PLATFORM", elf_machine_name(objects_[0].info.machine));
    dirs.push_back(d);
  }
  return dirs;
}

result<bool> resolver::load(int requester, const std::string &name, const std::string &target_path,
                            const std::string &host_override) {
  std::string host = host_override;
  bool rooted = host.empty() && !target_path.empty() && target_path[0] == '/';
  if (host.empty()) host = rooted ? opt_.sysroot + target_path : target_path;
  file_map m;
  std::string ignored;
  if (!m.open(host)) return false;
  elf_info info;
  if (!take(elf_read_info(m.view()), &info, &ignored)) return false;
  // The loader passes over objects built for another target.
  if (!objects_.empty() && (!info.same_target(objects_[0].info) || info.type != ET_DYN))
    return false;
  std::string real;
  if (rooted) {
    auto rr = rooted_realpath(opt_.sysroot, target_path);
    if (!rr) return failure{rr.message()};
    real = std::move(*rr);
  } else {
    char *r = realpath(host.c_str(), nullptr);
    if (r == nullptr) return false;
    real = r;
    free(r);
  }
  for (resolved_object &o : objects_) {
    if (!o.in_data && o.real_path == real && o.on_host == !rooted) {
      o.names.push_back(name);
      return true;
    }
  }
  resolved_object o;
  o.names.push_back(name);
  if (info.soname && *info.soname != name) o.names.push_back(*info.soname);
  o.found_path = rooted ? target_path : real;
  o.real_path = real;
  o.on_host = !rooted;
  o.info = std::move(info);
  o.loader = requester;
  objects_.push_back(std::move(o));
  return true;
}

std::string resolver::unusable(const std::string &host) const {
  file_map m;
  std::string message;
  if (result<void> r = m.open(host); !r) return r.reason();
  elf_info info;
  if (!take(elf_read_info(m.view()), &info, &message))
    return "not a shared library (not an ELF file)";
  if (!info.same_target(objects_[0].info))
    return "not a library for " + elf_machine_name(objects_[0].info.machine) + " (it is for " +
           elf_machine_name(info.machine) + ")";
  if (info.type != ET_DYN)
    return std::string("not a shared library (") + elf_type_name(info.type) + ")";
  return "not usable";
}

result<void> resolver::need(int requester, const std::string &name, bool added) {
  if (find_name(name) >= 0) return {};
  const resolved_object &r = objects_[static_cast<size_t>(requester)];
  std::string who = added ? "asked for with --add"
                          : "needed by " + (r.is_program ? path_basename(r.real_path) : r.names[0]);
  if (name.find('/') != std::string::npos) {
    // A path is opened as it is, never searched: its one file's fault is
    // the cause.
    const auto found = load(requester, name, name, "");
    if (!found) return failure{found.message()};
    if (!*found)
      return failure{name + ", " + who + ": " +
                     unusable(name[0] == '/' ? opt_.sysroot + name : name)};
    return {};
  }
  std::vector<std::string> candidates;
  auto add_dirs = [&](const std::vector<std::string> &dirs) {
    for (const std::string &d : dirs) candidates.push_back(d + "/" + name);
  };
  if (!r.info.runpath_present) {
    // DT_RPATH of the requester, then of the objects that loaded it, up to
    // the program (an object with DT_RUNPATH has no DT_RPATH for the loader).
    for (int l = requester; l >= 0; l = objects_[static_cast<size_t>(l)].loader) {
      const resolved_object &o = objects_[static_cast<size_t>(l)];
      if (!o.info.runpath_present && o.info.rpath) add_dirs(expand(*o.info.rpath, o));
      if (o.is_program) break;
    }
  }
  add_dirs(opt_.lib_dirs);
  if (r.info.runpath) add_dirs(expand(*r.info.runpath, r));
  if (!r.info.nodeflib()) {
    for (const std::string &p : cache_lookup(name)) candidates.push_back(p);
    add_dirs(default_dirs());
  }
  for (const std::string &c : candidates) {
    const auto found = load(requester, name, c, "");
    if (!found) return failure{found.message()};
    if (*found) return {};
  }
  return failure{"cannot find " + name + (added ? ", " : " ") + who};
}

result<void> resolver::resolve_queue() {
  for (; next_ < objects_.size(); ++next_) {
    // need() may grow objects_, so the needed list is copied first.
    std::vector<std::string> needed = objects_[next_].info.needed;
    for (const std::string &n : needed)
      if (auto r = need(static_cast<int>(next_), n); !r) return r;
  }
  return {};
}

result<void> resolver::resolve_program(const std::string &program) {
  file_map m;
  if (auto r = m.open(program); !r) return failure{r.message()};
  auto read = elf_read_info(m.view());
  if (!read) return failure{program + ": " + read.message()};
  const elf_info info = std::move(*read);
  if (info.elf_class != 2 || info.data != 1)
    return failure{program + ": only 64-bit little-endian programs can be bundled"};
  if (!info.interp) {
    // A static PIE is ET_DYN too, but marked DF_1_PIE; a library is not.
    constexpr uint64_t DF_1_PIE = 0x08000000;
    if (info.type == ET_DYN && (info.flags_1 & DF_1_PIE) == 0)
      return failure{program + ": not an executable (a shared library)"};
    return failure{program + ": statically linked, it needs no bundle"};
  }
  char *r = realpath(program.c_str(), nullptr);
  if (r == nullptr) return failure{program + ": " + strerror(errno)};
  resolved_object prog;
  prog.real_path = r;
  free(r);
  prog.found_path = prog.real_path;
  prog.is_program = true;
  prog.on_host = true;
  prog.names.push_back(path_basename(prog.real_path));
  prog.info = info;
  objects_.push_back(std::move(prog));

  // The loader, named by PT_INTERP and looked up under the sysroot.
  const auto found = load(0, path_basename(*info.interp), *info.interp, "");
  if (!found) return failure{found.message()};
  if (!*found)
    return failure{"cannot find the loader " + *info.interp + " of " + program +
                   (opt_.sysroot.empty() ? "" : " under " + opt_.sysroot)};
  // A found loader carries the name it was loaded under.
  const int li = find_name(path_basename(*info.interp));
  if (li >= 0) objects_[static_cast<size_t>(li)].is_interp = true;
  return resolve_queue();
}

result<void> resolver::add_library(const std::string &name_or_path) {
  if (name_or_path.find('/') != std::string::npos && name_or_path[0] != '/') {
    // A relative path names a host file.
    const auto found = load(0, path_basename(name_or_path), name_or_path, name_or_path);
    if (!found) return failure{found.message()};
    if (!*found) return failure{name_or_path + ", asked for with --add: " + unusable(name_or_path)};
    return resolve_queue();
  }
  if (auto r = need(0, name_or_path, true); !r) return r;
  if (name_or_path.find('/') != std::string::npos) {
    int i = static_cast<int>(objects_.size()) - 1;
    std::string base = path_basename(name_or_path);
    if (i > 0 && find_name(base) < 0) objects_[static_cast<size_t>(i)].names.push_back(base);
  }
  return resolve_queue();
}

result<void> resolver::add_data_object(const std::string &target_path, const std::string &real_path,
                                       elf_info info) {
  resolved_object o;
  // A path, so that no needed name matches it but that very path.
  o.names.push_back(target_path);
  o.found_path = target_path;
  o.real_path = real_path;
  o.on_host = opt_.sysroot.empty();
  o.in_data = true;
  o.info = std::move(info);
  o.loader = 0;
  objects_.push_back(std::move(o));
  return resolve_queue();
}

result<void> resolver::add_foreign(const std::string &host, const std::string &name) {
  const auto found = load(0, name, host, host);
  if (!found) return failure{found.message()};
  if (!*found)
    return failure{host + ": not a library for " + elf_machine_name(objects_[0].info.machine)};
  return resolve_queue();
}

}  // namespace corvane

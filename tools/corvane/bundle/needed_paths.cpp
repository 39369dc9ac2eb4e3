/*
 * Points dependencies recorded as paths at the names the bundle stores. needed_renames asks the
 * resolver which object each such path became and pairs it with stored_name, then
 * rename_needed_paths writes the pairs into the patched copy.
 */
#include "tools/corvane/bundle/internal/needed_paths.h"

#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/resolve/resolve.h"

namespace corvane {

std::string stored_name(const resolved_object &o) {
  // plan_libraries names the stored member with this too, so a rewritten dependency and the file
  // it means always agree.
  return o.names[0] == NSS_LIB_NAME ? NSS_LIB_NAME : path_basename(o.real_path);
}

std::vector<std::pair<std::string, std::string>> needed_renames(const resolver &res,
                                                                const resolved_object &o) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string &n : o.info.needed) {
    if (n.find('/') == std::string::npos) continue;
    const int i = res.find_name(n);
    // Below 0 nothing was found, and 0 is the program itself.
    if (i <= 0) continue;
    const resolved_object &lib = res.objects()[static_cast<size_t>(i)];
    if (lib.in_data || lib.is_program) continue;
    out.emplace_back(n, stored_name(lib));
  }
  return out;
}

bool rename_needed_paths(const resolver &res, const resolved_object &o, const std::string &copy,
                         const std::string &who, FILE *log, std::string *err) {
  const auto renames = needed_renames(res, o);
  if (renames.empty()) return true;
  if (!succeeded(replace_needed(copy, renames), err)) return false;
  if (log != nullptr)
    for (const auto &[from, to] : renames)
      fprintf(log, "  %s: needs %s, now the bundled %s\n", who.c_str(), from.c_str(), to.c_str());
  return true;
}

}  // namespace corvane

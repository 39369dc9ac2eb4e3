/*
 * Works out which trees and locales a bundle shows its program, and writes the outcome as the
 * record's text. plan_trees and plan_locales add to one view_plan owned by the caller; they look
 * for files under the sysroot but keep target paths without it. view_record_text only formats that
 * plan, so it has to run last, once the caller has filled in execs too.
 */
#include "tools/corvane/bundle/internal/view.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "contract/view_record.h"

namespace corvane {
namespace {

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// glibc's short form of a locale name's codeset: lower case, letters and
// digits only ("UTF-8" -> "utf8"); digits alone get "iso" in front.
std::string short_codeset_name(const std::string &name) {
  // "de_DE.ISO-8859-1@euro" splits at the dot and the @ into codeset "ISO-8859-1", and gives
  // "de_DE.iso88591@euro". A codeset of "8859-1" has no letter, so it gets the prefix and ends up
  // the same.
  size_t dot = name.find('.');
  if (dot == std::string::npos) return name;
  size_t at = name.find('@', dot);
  std::string codeset =
      name.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
  std::string out;
  bool digits_only = true;
  for (char c : codeset) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) digits_only = false;
    }
  }
  if (digits_only) out = "iso" + out;
  return name.substr(0, dot + 1) + out + (at == std::string::npos ? "" : name.substr(at));
}

const char LOCALE_ROOT[] = "/usr/lib/locale";

// The locale's directory as a target path, or "".
std::string find_locale(const std::string &sysroot, const std::string &name) {
  // The spelling given wins over the short one. Names with a slash, "." and ".." are skipped, so
  // the result is always a direct child of LOCALE_ROOT.
  for (const std::string &n : {name, short_codeset_name(name)}) {
    if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") continue;
    const std::string target = std::string(LOCALE_ROOT) + "/" + n;
    if (is_file(sysroot + target + "/LC_CTYPE")) return target;
  }
  return "";
}

}  // namespace

bool plan_trees(const std::string &sysroot, const std::vector<std::string> &data, view_plan *out,
                std::string *err) {
  for (const std::string &p : data) {
    std::string target;
    if (!take(data_target(sysroot, p), &target, err)) return false;
    if (std::find(out->trees.begin(), out->trees.end(), target) != out->trees.end()) continue;
    out->trees.push_back(target);
    const std::string root = sysroot.empty() || sysroot == "/" ? "" : sysroot;
    // The first tree with either form of the module list is kept; later ones don't replace it.
    if (out->gconv.empty() &&
        (is_file(root + target + "/gconv-modules") || is_dir(root + target + "/gconv-modules.d")))
      out->gconv = target;
  }
  return true;
}

bool plan_locales(const std::string &sysroot_in, const std::vector<std::string> &names, FILE *log,
                  view_plan *out, std::string *err) {
  const std::string sysroot = sysroot_in == "/" ? "" : sysroot_in;
  std::vector<std::string> dirs;
  const std::string c_utf8 = find_locale(sysroot, "C.UTF-8");
  if (!c_utf8.empty())
    dirs.push_back(c_utf8);
  else if (log != nullptr)
    fprintf(log, "  no C.UTF-8 locale in %s%s to carry\n", sysroot.c_str(), LOCALE_ROOT);
  for (const std::string &n : names) {
    const std::string dir = find_locale(sysroot, n);
    if (dir.empty()) {
      *err = "--locale " + n + ": no locale directory " + sysroot + LOCALE_ROOT + "/" + n +
             (short_codeset_name(n) != n ? " or " + short_codeset_name(n) : "") +
             " (locales compiled into the locale archive only cannot be carried; "
             "localedef --no-archive makes a directory)";
      return false;
    }
    // Asking for C.UTF-8 by name, or for one locale in both spellings, can find a directory
    // already listed.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  // Leaves out->locales empty, without even the top directory: plan_bundle takes a non-empty list
  // as a reason to add the view library.
  if (dirs.empty()) return true;
  std::vector<data_entry> entries;
  if (!take(collect_data(sysroot, dirs, {}, log), &entries, err)) return false;
  // Below the bundle's own locale directory rather than at their paths: the
  // C library reads them through LOCPATH, and the host's other locales
  // stay visible at /usr/lib/locale.
  data_entry top;
  top.kind = 'd';
  top.target = std::string("/") + CORVANE_LOCALE_DIR;
  top.mode = 0755;
  out->locales.push_back(top);
  const size_t root_len = sizeof LOCALE_ROOT - 1;
  for (data_entry e : entries) {
    // root_len is 15, so "/usr/lib/locale/C.utf8/LC_CTYPE" keeps "/C.utf8/LC_CTYPE" and lands
    // below top.target.
    e.target = top.target + e.target.substr(root_len);
    out->locales.push_back(std::move(e));
  }
  return true;
}

std::string view_record_text(const view_plan &plan) {
  std::string text = CORVANE_VIEW_MAGIC;
  for (const std::string &t : plan.trees) text += CORVANE_VIEW_TREE " " + t + "\n";
  if (!plan.gconv.empty()) text += CORVANE_VIEW_GCONV " " + plan.gconv + "\n";
  // A bare flag with no path, since the locales go to one fixed directory.
  if (!plan.locales.empty()) text += CORVANE_VIEW_LOCALES "\n";
  for (const std::string &e : plan.execs) text += CORVANE_VIEW_EXEC " " + e + "\n";
  return text;
}

}  // namespace corvane

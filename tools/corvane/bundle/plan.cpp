#include "tools/corvane/bundle/internal/plan.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cache/cache.h"
#include "contract/bundle_contract.h"
#include "tools/corvane/bundle/internal/needed_paths.h"
#include "tools/corvane/bundle/internal/output_file.h"
#include "tools/corvane/elfedit/elfedit.h"

namespace corvane {
namespace {

bool read_machine(const std::string &path, uint16_t *machine, std::string *err) {
  file_map m;
  elf_info info;
  // The mapping's own error names the path already.
  if (!succeeded(m.open(path), err)) return false;
  if (!take(elf_read_info(m.view()), &info, err)) {
    *err = path + ": " + *err;
    return false;
  }
  *machine = info.machine;
  return true;
}

// Adds what the program needs besides its DT_NEEDED closure: the
// name-service setup when the bundled C library can be told its lookup
// order (our library then points it at the bundled modules only), and the
// libraries asked for with --add.
bool complete_closure(const bundle_options &opt, const support_files &support,
                      const std::string &arch, resolver *res, bool *with_nss, std::string *err) {
  *with_nss = false;
  int libc = res->find_name("libc.so.6");
  if (libc >= 0) {
    file_map m;
    std::string ignored;  // an unreadable C library simply gets no NSS setup
    if (m.open(res->host_path(res->objects()[static_cast<size_t>(libc)])) &&
        elf_defines_symbol(m.view(), "__nss_configure_lookup"))
      *with_nss = true;
  }
  if (*with_nss) {
    if (support.nss_lib.empty()) {
      *err = std::string("no ") + NSS_LIB_NAME + " for " + arch + " beside the launcher " +
             support.launcher;
      return false;
    }
    if (!succeeded(res->add_foreign(support.nss_lib, NSS_LIB_NAME), err)) return false;
    for (const char *lib : {"libnss_files.so.2", "libnss_dns.so.2", "libresolv.so.2"})
      if (!succeeded(res->add_library(lib), err)) return false;
  }
  for (const std::string &a : opt.add)
    if (!succeeded(res->add_library(a), err)) return false;
  return true;
}

// The program's path as the target system sees it.
std::string target_view(const std::string &sysroot, const std::string &host_real) {
  if (sysroot.empty()) return host_real;
  char *r = realpath(sysroot.c_str(), nullptr);
  std::string root = r != nullptr ? r : sysroot;
  free(r);
  if (root != "/" && host_real.size() > root.size() &&
      host_real.compare(0, root.size(), root) == 0 && host_real[root.size()] == '/')
    return host_real.substr(root.size());
  return host_real;
}

// Lists the data trees and resolves what their ELF objects (extension
// modules, plugins) need, so that nothing they load comes from the host.
bool add_data(const bundle_options &opt, const std::vector<std::string> &paths,
              const std::vector<std::string> &exclude, bool with_view, resolver *res, FILE *log,
              std::vector<data_entry> *data, std::vector<std::string> *execs, std::string *err) {
  if (paths.empty()) return true;
  if (!take(collect_data(opt.sysroot, paths, exclude, opt.verbose ? log : nullptr), data, err))
    return false;
  const elf_info target = res->objects()[0].info;
  for (const data_entry &e : *data) {
    if (e.kind != '-') continue;
    file_map m;
    elf_info info;
    std::string ignored;
    if (!succeeded(m.open(e.source), err)) return false;
    // Objects of other targets are stored as they are, and so are
    // executables when the bundle cannot show them the trees.
    if (!take(elf_read_info(m.view()), &info, &ignored) || !info.same_target(target) ||
        !info.has_dynamic)
      continue;
    if (info.interp) {
      if (!with_view || (info.type != ET_EXEC && info.type != ET_DYN)) continue;
      execs->push_back(e.target);
    } else if (info.type != ET_DYN) {
      continue;
    }
    if (!succeeded(res->add_data_object(e.target, e.real, std::move(info)), err)) return false;
  }
  return true;
}

// What the program and the files given by path to --add are, said before
// the resolver looks for anything: a program must be an executable and an
// added file a shared library. Files that cannot be read are left to the
// resolver, which words those failures.
bool check_inputs(const bundle_options &opt, std::string *err) {
  if (!opt.sysroot.empty()) {
    result<opened_input> in = open_input(opt.sysroot, input_kind::directory);
    if (!in) {
      *err = "--sysroot " + in.message();
      return false;
    }
    close(in->fd);
  }
  for (const std::string &dir : opt.lib_dirs) {
    // Searched under the sysroot, as the resolver does.
    const std::string host =
        !opt.sysroot.empty() && !dir.empty() && dir[0] == '/' ? opt.sysroot + dir : dir;
    result<opened_input> in = open_input(host, input_kind::directory);
    if (!in) {
      *err = "-L " + in.message();
      return false;
    }
    close(in->fd);
  }
  if (opt.data.empty() && opt.trace.empty() && !opt.exclude.empty()) {
    *err = "--exclude " + opt.exclude[0] + ": not inside a --data tree (there is none)";
    return false;
  }
  file_map m;
  elf_info info;
  std::string ignored;
  if (m.open(opt.program) && take(elf_read_info(m.view()), &info, &ignored) &&
      info.type != ET_EXEC && info.type != ET_DYN) {
    *err = opt.program + ": not an executable (" + elf_type_name(info.type) + ")";
    return false;
  }
  for (const std::string &a : opt.add) {
    file_map lib;
    if (a.find('/') == std::string::npos || !lib.open(a)) continue;
    elf_info li;
    if (!take(elf_read_info(lib.view()), &li, &ignored)) {
      *err = "--add " + a + ": not a shared library (not an ELF file)";
      return false;
    }
    if (li.type != ET_DYN) {
      *err = "--add " + a + ": not a shared library (" + elf_type_name(li.type) + ")";
      return false;
    }
  }
  return true;
}

// Names every library's member and links, refusing two files of one name
// (the program's, the data's, the links the launcher reads included).
bool plan_libraries(bundle_plan *p, std::string *err) {
  std::map<std::string, std::string> taken;  // member name -> what it is
  auto claim = [&](const std::string &name, const std::string &what) {
    auto [it, fresh] = taken.emplace(name, what);
    if (fresh || it->second == what) return true;
    *err = "two files would be named " + name + " in the bundle: " + it->second + " and " + what;
    return false;
  };
  const resolver &res = *p->res;
  const auto &objs = res.objects();
  if (!claim(p->prog_name, objs[0].real_path) || !claim(contract::PROG_LINK, "") ||
      !claim(contract::INTERP_LINK, ""))
    return false;
  for (const data_entry &e : p->entries)
    if (!claim(e.target.substr(1), e.kind == '-' ? e.source : e.link)) return false;
  for (size_t i = 1; i < objs.size(); ++i) {
    const resolved_object &o = objs[i];
    if (o.in_data) continue;  // patched in place, in its tree
    member_plan m;
    m.object = i;
    m.source = res.host_path(o);
    m.origin = m.source;
    m.name = stored_name(o);
    m.mode = o.names[0] == NSS_LIB_NAME ? 0700 : 0755;
    if (!claim(m.name, m.source)) return false;
    std::vector<std::string> names = o.names;
    if (o.is_interp) names.push_back(p->interp_name);
    for (const std::string &n : names) {
      std::string base = path_basename(n);
      if (base == m.name || taken.count(base) != 0) {
        if (!claim(base, m.source)) return false;
        continue;
      }
      taken.emplace(base, m.source);
      m.links.push_back(base);
    }
    p->libraries.push_back(std::move(m));
  }
  if (taken.count(p->interp_name) == 0) {
    *err = "the loader " + *objs[0].info.interp + " is not in the bundle";
    return false;
  }
  return true;
}

size_t count_kind(const std::vector<data_entry> &entries, char kind) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                           [kind](const data_entry &e) { return e.kind == kind; }));
}

}  // namespace

size_t bundle_plan::files() const {
  return (view_record.empty() ? 0 : 1) + count_kind(entries, '-') + libraries.size() + 1;
}

size_t bundle_plan::directories() const {
  return count_kind(entries, 'd');
}

size_t bundle_plan::links() const {
  size_t n = count_kind(entries, 'l') + 2;  // PROG_LINK and INTERP_LINK
  for (const member_plan &m : libraries) n += m.links.size();
  return n;
}

bool plan_bundle(const bundle_options &opt, const trace_step &trace, FILE *log, bundle_plan *out,
                 std::string *err) {
  bundle_plan &p = *out;
  p.output = opt.output.empty() ? path_basename(opt.program) : opt.output;
  struct stat ps, os;
  if (stat(opt.program.c_str(), &ps) != 0) {
    *err = opt.program + ": " + (errno == ELOOP ? "a link loop" : strerror(errno));
    return false;
  }
  // What is wrong with the inputs is said before anything about the output.
  if (!check_inputs(opt, err)) return false;
  if (stat(p.output.c_str(), &os) == 0 && os.st_dev == ps.st_dev && os.st_ino == ps.st_ino) {
    *err = "the output " + p.output + " is the program itself; choose another with -o";
    return false;
  }
  if (!check_output(p.output, err)) return false;

  p.res = std::make_unique<resolver>(resolver_options{opt.sysroot, opt.lib_dirs});
  resolver &res = *p.res;
  if (!succeeded(res.resolve_program(opt.program), err)) return false;
  const elf_info pinfo = res.objects()[0].info;  // a copy: objects() grows below
  p.arch = elf_machine_name(pinfo.machine);
  if (pinfo.machine != ELF_MACHINE_X86_64 && pinfo.machine != ELF_MACHINE_AARCH64) {
    *err = opt.program + ": no launcher for " + p.arch;
    return false;
  }
  if (trace) {
    if (result<void> r = can_trace(pinfo, opt.program); !r) {
      *err = r.message();
      return false;
    }
  }
  if (!take(locate_support(p.arch, opt.launcher), &p.support, err)) return false;
  uint16_t lm = 0;
  if (!read_machine(p.support.launcher, &lm, err)) return false;
  if (lm != pinfo.machine) {
    *err = "the launcher " + p.support.launcher + " is for " + elf_machine_name(lm) +
           ", the program for " + p.arch;
    return false;
  }
  if (!succeeded(check_launcher(p.support.launcher), err)) return false;
  if (!complete_closure(opt, p.support, p.arch, &res, &p.with_nss, err)) return false;
  p.data = opt.data;
  p.exclude = opt.exclude;
  p.locales = opt.locales;
  // What traced runs show the program needs joins its --data paths.
  if (trace) {
    trace_added added;
    if (!trace(&res, &added, err)) return false;
    p.data.insert(p.data.end(), added.data.begin(), added.data.end());
    p.exclude = added.exclude;
    for (const std::string &l : added.locales)
      if (std::find(p.locales.begin(), p.locales.end(), l) == p.locales.end())
        p.locales.push_back(l);
  }
  // The view needs a C library it can interpose (the one that takes the
  // NSS setup): there the stored trees are seen at their own paths and the
  // locales are carried. Every data path is a stored tree (files added by
  // a trace go in there too). Without opt.view (CORVANE_VIEW=0, for
  // measuring) the bundle is that of before: the trees below the bundle
  // directory only, no library, no locales.
  if (p.with_nss && opt.view &&
      (!plan_trees(opt.sysroot, p.data, &p.view, err) ||
       !plan_locales(opt.sysroot, p.locales, opt.verbose ? log : nullptr, &p.view, err)))
    return false;
  if (!p.with_nss && !p.locales.empty()) {
    *err = "--locale needs a program of the GNU C library";
    return false;
  }
  p.with_view = !p.view.trees.empty() || !p.view.locales.empty();
  if (p.with_nss) p.first_needed.push_back(NSS_LIB_NAME);
  if (p.with_view) {
    if (p.support.view_lib.empty()) {
      *err = std::string("no ") + VIEW_LIB_NAME + " for " + p.arch + " beside the launcher " +
             p.support.launcher;
      return false;
    }
    if (!succeeded(res.add_foreign(p.support.view_lib, VIEW_LIB_NAME), err)) return false;
    p.first_needed.push_back(VIEW_LIB_NAME);
  }
  if (!add_data(opt, p.data, p.exclude, p.with_view, &res, log, &p.entries, &p.view.execs, err))
    return false;

  p.prog_real = res.objects()[0].real_path;
  p.prog_source = p.prog_real;
  p.prog_mtime = ps.st_mtime;
  p.interp_name = path_basename(*pinfo.interp);
  // The program keeps the name it was given by, also through a symbolic
  // link (unxz is xz under another name, and acts on it); with data it also
  // keeps its file's directory, so that what it finds relative to itself is
  // found in the bundle.
  p.prog_name = path_basename(opt.program);
  if (!p.entries.empty()) {
    const std::string dir = path_dirname(target_view(opt.sysroot, p.prog_real)).substr(1);
    if (!dir.empty()) p.prog_name = dir + "/" + p.prog_name;
  }
  if (opt.cache) {
    if (cache_record_status rs = cache_program_check(p.prog_name.data(), p.prog_name.size());
        rs != CACHE_RECORD_OK) {
      *err = "--cache: the program " + p.prog_name +
             " cannot be run from the cache: " + cache_record_status_text(rs);
      return false;
    }
    p.cache_program = p.prog_name;
  }
  // Data holding the program itself, or a link by its name: the patched copy
  // stands in for it.
  for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
    if (it->kind != 'd' && it->target == "/" + p.prog_name) {
      p.entries.erase(it);
      break;
    }
  }
  if (!plan_libraries(&p, err)) return false;
  p.entries.insert(p.entries.end(), p.view.locales.begin(), p.view.locales.end());
  p.view_record = p.with_view ? view_record_text(p.view) : "";
  return true;
}

}  // namespace corvane

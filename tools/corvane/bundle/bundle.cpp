#include "tools/corvane/bundle/bundle.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cache/cache.h"
#include "contract/bundle_contract.h"
#include "tools/corvane/bundle/internal/needed_paths.h"
#include "tools/corvane/bundle/internal/output_file.h"
#include "tools/corvane/bundle/internal/progress.h"
#include "tools/corvane/bundle/internal/scratch_dir.h"
#include "tools/corvane/bundle/internal/view.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/pack/pack.h"
#include "tools/corvane/resolve/resolve.h"
#include "tools/corvane/trace/trace.h"

namespace corvane {
namespace {

bool copy_to(const std::string &from, const std::string &to, std::string *err) {
  file_map m;
  if (!m.open(from, err) || !write_file(to, m.view().data, m.view().size, 0755, err)) return false;
  interrupt_test_pause("copies");
  return true;
}

int64_t mtime_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

bool read_machine(const std::string &path, uint16_t *machine, std::string *err) {
  file_map m;
  elf_info info;
  // The mapping's own error names the path already.
  if (!m.open(path, err)) return false;
  if (!elf_read_info(m.view(), &info, err)) {
    *err = path + ": " + *err;
    return false;
  }
  *machine = info.machine;
  return true;
}

struct member_plan {
  std::string name;
  std::string source;  // file to read: origin, or a scratch copy of it
  std::string origin;  // host file it came from, whose time the member takes
  unsigned mode = 0755;
  std::vector<std::string> links;
};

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
    if (m.open(res->host_path(res->objects()[static_cast<size_t>(libc)]), &ignored) &&
        elf_defines_symbol(m.view(), "__nss_configure_lookup"))
      *with_nss = true;
  }
  if (*with_nss) {
    if (support.nss_lib.empty()) {
      *err = std::string("no ") + NSS_LIB_NAME + " for " + arch + " beside the launcher " +
             support.launcher;
      return false;
    }
    if (!res->add_foreign(support.nss_lib, NSS_LIB_NAME, err)) return false;
    for (const char *lib : {"libnss_files.so.2", "libnss_dns.so.2", "libresolv.so.2"})
      if (!res->add_library(lib, err)) return false;
  }
  for (const std::string &a : opt.add)
    if (!res->add_library(a, err)) return false;
  return true;
}

// One member per library, named by its file, with a link for every other
// name it is needed by. Each is a copy with DF_1_NODEFLIB and without search
// paths of its own, so that what it asks for at run time (its needed
// libraries, dlopen) is looked up in the bundle directory only. The data
// trees' ELF objects get the same treatment in place.
bool plan_members(const resolver &res, const bundle_options &opt, const std::string &prog_member,
                  const std::vector<std::string> &first_needed, std::vector<data_entry> *data,
                  scratch_dir *scratch, FILE *log, std::vector<member_plan> *plan,
                  std::string *err) {
  std::map<std::string, std::string> taken;  // member name -> what it is
  auto claim = [&](const std::string &name, const std::string &what) {
    auto [it, fresh] = taken.emplace(name, what);
    if (fresh || it->second == what) return true;
    *err = "two files would be named " + name + " in the bundle: " + it->second + " and " + what;
    return false;
  };
  const auto &objs = res.objects();
  std::string interp_name = path_basename(*objs[0].info.interp);
  if (!claim(prog_member, objs[0].real_path) || !claim(contract::PROG_LINK, "") ||
      !claim(contract::INTERP_LINK, ""))
    return false;
  for (const data_entry &e : *data)
    if (!claim(e.target.substr(1), e.kind == '-' ? e.source : e.link)) return false;
  size_t copies = 0;
  for (size_t i = 1; i < objs.size(); ++i) {
    const resolved_object &o = objs[i];
    if (o.in_data) {
      for (data_entry &e : *data) {
        if (e.kind != '-' || e.target != o.found_path) continue;
        std::string copy = scratch->file("data-" + std::to_string(copies++));
        bool strip = o.info.rpath || o.info.runpath_present;
        if (!copy_to(e.source, copy, err) ||
            !rename_needed_paths(res, o, copy, e.target, opt.verbose ? log : nullptr, err))
          return false;
        // A stored executable gets the program's placeholders, which the
        // launcher fills in: it then runs under the bundled loader.
        if (o.info.interp ? !patch_program_file(copy, first_needed, err)
                          : !isolate_library(copy, strip, err))
          return false;
        if (opt.verbose && strip)
          fprintf(log, "  removed the search path of %s\n", e.target.c_str());
        e.source = copy;
      }
      continue;
    }
    member_plan p;
    p.source = res.host_path(o);
    p.origin = p.source;
    bool ours = o.names[0] == NSS_LIB_NAME;
    p.name = stored_name(o);
    p.mode = ours ? 0700 : 0755;
    if (!claim(p.name, p.source)) return false;
    std::vector<std::string> names = o.names;
    if (o.is_interp) names.push_back(interp_name);
    for (const std::string &n : names) {
      std::string base = path_basename(n);
      if (base == p.name || taken.count(base) != 0) {
        if (!claim(base, p.source)) return false;
        continue;
      }
      taken.emplace(base, p.source);
      p.links.push_back(base);
    }
    // Every object lets the program's search path decide each lookup; the
    // loader consults no list of the host's.
    std::string copy = scratch->file(p.name);
    if (!copy_to(p.source, copy, err) ||
        !rename_needed_paths(res, o, copy, p.name, opt.verbose ? log : nullptr, err))
      return false;
    if (o.is_interp) {
      int sealed = 0;
      if (!seal_loader(copy, &sealed, err)) return false;
      if (opt.verbose)
        fprintf(log, "  %s: %s\n", p.name.c_str(),
                sealed ? "reads neither the host's ld.so.cache nor its ld.so.preload"
                       : "no ld.so.cache or ld.so.preload names to remove");
    } else {
      bool strip = !ours && (o.info.rpath || o.info.runpath_present);
      if (!isolate_library(copy, strip, err)) return false;
      if (opt.verbose && strip) fprintf(log, "  removed the search path of %s\n", p.name.c_str());
    }
    p.source = copy;
    plan->push_back(std::move(p));
  }
  if (taken.count(interp_name) == 0) {
    *err = "the loader " + *objs[0].info.interp + " is not in the bundle";
    return false;
  }
  return true;
}

// The tar stream: the data trees, the libraries in resolution order, then
// the program and the two links the launcher relies on.
bool write_tar(const std::vector<data_entry> &data, const std::vector<member_plan> &plan,
               const std::string &prog_name, const std::string &prog_file,
               const std::string &prog_origin, int64_t prog_mtime, const std::string &interp_name,
               const std::string &record, const bundle_options &opt, FILE *log, tar_writer *tar,
               std::string *err) {
  if (!record.empty() &&
      !tar->add_file(contract::VIEW_RECORD, 0644, record.data(), record.size(), 0, err))
    return false;
  for (const data_entry &e : data) {
    const std::string name = e.target.substr(1);
    if (e.kind == 'd') {
      if (!tar->add_directory(name, e.mode, e.mtime, err)) return false;
    } else if (e.kind == 'l') {
      if (!tar->add_symlink(name, e.link, e.mtime, err)) return false;
    } else if (!tar->add_file_from(name, e.mode, e.source, e.mtime, err)) {
      return false;
    }
  }
  if (opt.verbose && !data.empty()) fprintf(log, "  %zu data entries\n", data.size());
  for (const member_plan &p : plan) {
    for (const std::string &l : p.links)
      if (!tar->add_symlink(l, p.name, mtime_of(p.origin), err)) return false;
    if (!tar->add_file_from(p.name, p.mode, p.source, mtime_of(p.origin), err)) return false;
    if (opt.verbose) {
      std::string links;
      for (const std::string &l : p.links) links += " " + l;
      fprintf(log, "  %-28s %s%s%s\n", p.name.c_str(), p.origin.c_str(),
              links.empty() ? "" : "  links:", links.c_str());
    }
  }
  if (!tar->add_file_from(prog_name, 0755, prog_file, prog_mtime, err)) return false;
  if (opt.verbose)
    fprintf(log, "  %-28s %s (the program)\n", prog_name.c_str(), prog_origin.c_str());
  if (!tar->add_symlink(contract::PROG_LINK, prog_name, 0, err) ||
      !tar->add_symlink(contract::INTERP_LINK, interp_name, 0, err))
    return false;
  tar->finish();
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
bool add_data(const bundle_options &opt, bool with_view, resolver *res, FILE *log,
              std::vector<data_entry> *data, size_t *files, std::vector<std::string> *execs,
              std::string *err) {
  if (opt.data.empty()) return true;
  if (!collect_data(opt.sysroot, opt.data, opt.exclude, opt.verbose ? log : nullptr, data, err))
    return false;
  const elf_info target = res->objects()[0].info;
  for (const data_entry &e : *data) {
    if (e.kind != '-') continue;
    ++*files;
    file_map m;
    elf_info info;
    std::string ignored;
    if (!m.open(e.source, err)) return false;
    // Objects of other targets are stored as they are, and so are
    // executables when the bundle cannot show them the trees.
    if (!elf_read_info(m.view(), &info, &ignored) || !info.same_target(target) || !info.has_dynamic)
      continue;
    if (info.interp) {
      if (!with_view || (info.type != ET_EXEC && info.type != ET_DYN)) continue;
      execs->push_back(e.target);
    } else if (info.type != ET_DYN) {
      continue;
    }
    if (!res->add_data_object(e.target, e.real, std::move(info), err)) return false;
  }
  return true;
}

// What the program and the files given by path to --add are, said before
// the resolver looks for anything: a program must be an executable and an
// added file a shared library. Files that cannot be read are left to the
// resolver, which words those failures.
bool check_inputs(const bundle_options &opt, std::string *err) {
  if (!opt.sysroot.empty()) {
    int fd = -1;
    struct stat st;
    if (!open_input(opt.sysroot, input_kind::directory, &fd, &st, err)) {
      *err = "--sysroot " + *err;
      return false;
    }
    close(fd);
  }
  for (const std::string &dir : opt.lib_dirs) {
    // Searched under the sysroot, as the resolver does.
    const std::string host =
        !opt.sysroot.empty() && !dir.empty() && dir[0] == '/' ? opt.sysroot + dir : dir;
    int fd = -1;
    struct stat st;
    if (!open_input(host, input_kind::directory, &fd, &st, err)) {
      *err = "-L " + *err;
      return false;
    }
    close(fd);
  }
  if (opt.data.empty() && opt.trace.empty() && !opt.exclude.empty()) {
    *err = "--exclude " + opt.exclude[0] + ": not inside a --data tree (there is none)";
    return false;
  }
  file_map m;
  elf_info info;
  std::string ignored;
  if (m.open(opt.program, &ignored) && elf_read_info(m.view(), &info, &ignored) &&
      info.type != ET_EXEC && info.type != ET_DYN) {
    *err = opt.program + ": not an executable (" + elf_type_name(info.type) + ")";
    return false;
  }
  for (const std::string &a : opt.add) {
    file_map lib;
    if (a.find('/') == std::string::npos || !lib.open(a, &ignored)) continue;
    elf_info li;
    if (!elf_read_info(lib.view(), &li, &ignored)) {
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

// Streams the tar through enc into the bundle; the archive's size in *bytes.
bool compress_tar(encoder &enc, const compress_options &co, tar_writer &tar, byte_sink to_file,
                  compress_stats *cs, uint64_t *bytes, std::string *err) {
  byte_sink sink = [begun = false, to_file = std::move(to_file)](const uint8_t *b, size_t n,
                                                                 std::string *e) mutable {
    if (!to_file(b, n, e)) return false;
    if (!begun) interrupt_test_pause("compressing");
    begun = true;
    return true;
  };
  if (!enc.start(co, tar.size(), std::move(sink), cs, err)) return false;
  auto to_encoder = [&enc](const uint8_t *piece, size_t n, std::string *e) {
    return enc.write(piece, n, e);
  };
  if (!tar.write(to_encoder, err) || !enc.finish(err)) return false;
  *bytes = enc.written();
  return true;
}

// The --args section: each word ended by a NUL. False with err when the
// launcher would refuse it.
bool args_fit(const std::vector<std::string> &args, std::string *err) {
  size_t bytes = 0;
  for (const std::string &a : args) bytes += a.size() + 1;
  if (args.size() > contract::ARGS_MAX_COUNT)
    *err = "--args: " + std::to_string(args.size()) + " arguments, at most " +
           std::to_string(contract::ARGS_MAX_COUNT);
  else if (bytes > contract::ARGS_MAX_BYTES)
    *err = "--args: the arguments take " + std::to_string(bytes) + " bytes, at most " +
           std::to_string(contract::ARGS_MAX_BYTES);
  else
    return true;
  return false;
}

std::vector<uint8_t> stored_args_section(const std::vector<std::string> &args) {
  std::vector<uint8_t> out;
  for (const std::string &a : args) {
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
  }
  return out;
}

trace_setup trace_setup_of(const bundle_options &opt) {
  return {opt.program, opt.sysroot, opt.trace,    opt.trace_timeout,
          opt.data,    opt.exclude, opt.lib_dirs, opt.trace_modules_only,
          opt.verbose};
}

}  // namespace

const char *codec_name(archive_codec_choice c) {
  return c == archive_codec_choice::zstd ? "zstd" : "xz";
}

uint32_t default_level(archive_codec_choice c) {
  return c == archive_codec_choice::zstd ? ZSTD_DEFAULT_LEVEL : 6;
}

bool make_bundle(const bundle_options &given, bundle_summary *out, FILE *log, std::string *err) {
  bundle_options opt = given;  // --trace adds to its data
  auto start = std::chrono::steady_clock::now();
  if (!args_fit(opt.args, err)) return false;
  interrupt_install();
  progress_line progress(opt.progress);
  progress.phase("resolving");
  std::string output = opt.output.empty() ? path_basename(opt.program) : opt.output;
  struct stat ps, os;
  if (stat(opt.program.c_str(), &ps) != 0) {
    *err = opt.program + ": " + (errno == ELOOP ? "a link loop" : strerror(errno));
    return false;
  }
  // What is wrong with the inputs is said before anything about the output.
  if (!check_inputs(opt, err)) return false;
  if (stat(output.c_str(), &os) == 0 && os.st_dev == ps.st_dev && os.st_ino == ps.st_ino) {
    *err = "the output " + output + " is the program itself; choose another with -o";
    return false;
  }
  if (!check_output(output, err)) return false;

  resolver res(resolver_options{opt.sysroot, opt.lib_dirs});
  if (!res.resolve_program(opt.program, err)) return false;
  const elf_info pinfo = res.objects()[0].info;  // a copy: objects() grows below
  std::string arch = elf_machine_name(pinfo.machine);
  if (pinfo.machine != ELF_MACHINE_X86_64 && pinfo.machine != ELF_MACHINE_AARCH64) {
    *err = opt.program + ": no launcher for " + arch;
    return false;
  }
  if (!opt.trace.empty() && !can_trace(pinfo, opt.program, err)) return false;
  support_files support;
  if (!locate_support(arch, opt.launcher, &support, err)) return false;
  uint16_t lm = 0;
  if (!read_machine(support.launcher, &lm, err)) return false;
  if (lm != pinfo.machine) {
    *err = "the launcher " + support.launcher + " is for " + elf_machine_name(lm) +
           ", the program for " + arch;
    return false;
  }
  if (!check_launcher(support.launcher, err)) return false;
  bool with_nss = false;
  if (!complete_closure(opt, support, arch, &res, &with_nss, err)) return false;
  // What traced runs show the program needs joins its --data paths.
  if (!opt.trace.empty()) {
    trace_added added;
    if (!add_traced(trace_setup_of(opt), &res, log, &added, err)) return false;
    opt.data.insert(opt.data.end(), added.data.begin(), added.data.end());
    opt.exclude = added.exclude;
    for (const std::string &l : added.locales)
      if (std::find(opt.locales.begin(), opt.locales.end(), l) == opt.locales.end())
        opt.locales.push_back(l);
  }
  // The view needs a C library it can interpose (the one that takes the
  // NSS setup): there the stored trees are seen at their own paths and the
  // locales are carried.
  // Every path of opt.data is a stored tree (files added by a trace go in
  // there too). CORVANE_VIEW=0, read by the producer only for measuring,
  // makes the bundle of before: the trees below the bundle directory only,
  // no library, no locales.
  view_plan view;
  const char *view_env = getenv("CORVANE_VIEW");
  const bool view_off = view_env != nullptr && strcmp(view_env, "0") == 0;
  if (with_nss && !view_off &&
      (!plan_trees(opt.sysroot, opt.data, &view, err) ||
       !plan_locales(opt.sysroot, opt.locales, opt.verbose ? log : nullptr, &view, err)))
    return false;
  if (!with_nss && !opt.locales.empty()) {
    *err = "--locale needs a program of the GNU C library";
    return false;
  }
  const bool with_view = !view.trees.empty() || !view.locales.empty();
  std::vector<std::string> first_needed;
  if (with_nss) first_needed.push_back(NSS_LIB_NAME);
  if (with_view) {
    if (support.view_lib.empty()) {
      *err = std::string("no ") + VIEW_LIB_NAME + " for " + arch + " beside the launcher " +
             support.launcher;
      return false;
    }
    if (!res.add_foreign(support.view_lib, VIEW_LIB_NAME, err)) return false;
    first_needed.push_back(VIEW_LIB_NAME);
  }
  std::vector<data_entry> data;
  size_t data_files = 0;
  if (!add_data(opt, with_view, &res, log, &data, &data_files, &view.execs, err)) return false;

  std::string prog_real = res.objects()[0].real_path;
  // The program keeps the name it was given by, also through a symbolic
  // link (unxz is xz under another name, and acts on it); with data it also
  // keeps its file's directory, so that what it finds relative to itself is
  // found in the bundle.
  std::string prog_name = path_basename(opt.program);
  if (!data.empty()) {
    const std::string dir = path_dirname(target_view(opt.sysroot, prog_real)).substr(1);
    if (!dir.empty()) prog_name = dir + "/" + prog_name;
  }
  if (opt.cache) {
    if (cache_record_status rs = cache_program_check(prog_name.data(), prog_name.size());
        rs != CACHE_RECORD_OK) {
      *err = "--cache: the program " + prog_name +
             " cannot be run from the cache: " + cache_record_status_text(rs);
      return false;
    }
  }
  // Data holding the program itself, or a link by its name: the patched copy
  // stands in for it.
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (it->kind != 'd' && it->target == "/" + prog_name) {
      if (it->kind == '-') --data_files;
      data.erase(it);
      break;
    }
  }
  scratch_dir scratch;
  std::vector<member_plan> plan;
  progress.phase("patching");
  if (!scratch.create(err) ||
      !plan_members(res, opt, prog_name, first_needed, &data, &scratch, log, &plan, err))
    return false;
  std::string prog_copy = scratch.file("program");
  if (!copy_to(prog_real, prog_copy, err) ||
      !rename_needed_paths(res, res.objects()[0], prog_copy, path_basename(prog_real),
                           opt.verbose ? log : nullptr, err) ||
      !patch_program_file(prog_copy, first_needed, err))
    return false;
  tar_writer tar;
  data.insert(data.end(), view.locales.begin(), view.locales.end());
  data_files += static_cast<size_t>(std::count_if(
      view.locales.begin(), view.locales.end(), [](const data_entry &e) { return e.kind == '-'; }));
  const std::string view_record = with_view ? view_record_text(view) : "";
  if (!view_record.empty()) ++data_files;
  if (!write_tar(data, plan, prog_name, prog_copy, prog_real, mtime_of(opt.program),
                 path_basename(*pinfo.interp), view_record, opt, log, &tar, err))
    return false;

  file_map launcher;
  section_appender appender;
  if (!launcher.open(support.launcher, err)) return false;
  if (!appender.open(launcher.view(), contract::ARCHIVE_SECTION, err)) {
    *err = "cannot use the launcher " + support.launcher + ": " + *err;
    return false;
  }
  // The launcher's bytes, then the archive as it is made, then the new
  // section table; the ELF header goes in last, once the archive's size is
  // known. Nothing is held whole on the way.
  output_file file;
  const byte_view lv = launcher.view();
  if (!file.create(output, err) || !file.write(lv.data, lv.size, err)) return false;
  // The cache key is the digest of the section's bytes as they go out.
  sha256_ctx digest;
  sha256_init(&digest);
  byte_sink to_file = [&file, &digest](const uint8_t *bytes, size_t n, std::string *e) {
    sha256_update(&digest, bytes, n);
    return file.write(bytes, n, e);
  };
  compress_stats cs;
  uint64_t archive_bytes = tar.size();
  out->tar_bytes = tar.size();
  if (opt.raw) {
    progress.phase("writing");
    if (!tar.write(to_file, err)) return false;
  } else {
    compress_options co;
    co.level = opt.level;
    co.threads = opt.threads;
    progress.phase("compressing");
    if (opt.progress)
      co.progress = [&progress](uint64_t done, uint64_t all) { progress.fraction(done, all); };
    std::unique_ptr<encoder> enc = make_encoder(
        opt.codec == archive_codec_choice::zstd ? encoder_codec::zstd : encoder_codec::xz);
    if (!compress_tar(*enc, co, tar, to_file, &cs, &archive_bytes, err)) return false;
  }
  progress.clear();
  if (opt.cache) {
    uint8_t key[SHA256_DIGEST_LEN];
    sha256_final(&digest, key);
    char record[contract::CACHE_PROGRAM_MAX + 256];
    const size_t n = cache_record_format(key, prog_name.c_str(), record, sizeof record);
    if (!appender.add_after(contract::CACHE_SECTION, std::vector<uint8_t>(record, record + n), err))
      return false;
  }
  if (!opt.args.empty() &&
      !appender.add_after(contract::ARGS_SECTION, stored_args_section(opt.args), err))
    return false;
  std::vector<uint8_t> tail = appender.tail(archive_bytes);
  std::array<uint8_t, 64> head = appender.header(archive_bytes);
  if (!file.write(tail.data(), tail.size(), err) || !file.commit(head.data(), head.size(), err))
    return false;

  out->output = output;
  out->arch = arch;
  out->members = tar.members();
  out->files = plan.size() + 1 + data_files;
  out->directories = static_cast<size_t>(
      std::count_if(data.begin(), data.end(), [](const data_entry &e) { return e.kind == 'd'; }));
  out->archive_bytes = archive_bytes;
  out->bundle_bytes = lv.size + archive_bytes + tail.size();
  out->threads = opt.raw ? 0 : cs.threads;
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

}  // namespace corvane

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
#include "tools/corvane/bundle/internal/plan.h"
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
  if (!succeeded(m.open(from), err) ||
      !succeeded(write_file(to, m.view().data, m.view().size, 0755), err))
    return false;
  interrupt_test_pause("copies");
  return true;
}

int64_t mtime_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

// Makes the patched copies the members are read from. Each library is a
// copy with DF_1_NODEFLIB and without search paths of its own, so that what
// it asks for at run time (its needed libraries, dlopen) is looked up in the
// bundle directory only; the loader's copy reads no list of the host's. The
// data trees' ELF objects get the same treatment in place, and the program
// gets the placeholders the launcher fills in.
bool patch_members(const bundle_options &opt, scratch_dir *scratch, FILE *log, bundle_plan *p,
                   std::string *err) {
  const resolver &res = *p->res;
  const auto &objs = res.objects();
  FILE *vlog = opt.verbose ? log : nullptr;
  size_t copies = 0;
  auto lib = p->libraries.begin();
  for (size_t i = 1; i < objs.size(); ++i) {
    const resolved_object &o = objs[i];
    if (o.in_data) {
      for (data_entry &e : p->entries) {
        if (e.kind != '-' || e.target != o.found_path) continue;
        std::string copy = scratch->file("data-" + std::to_string(copies++));
        bool strip = o.info.rpath || o.info.runpath_present;
        if (!copy_to(e.source, copy, err) ||
            !rename_needed_paths(res, o, copy, e.target, vlog, err))
          return false;
        // A stored executable gets the program's placeholders, which the
        // launcher fills in: it then runs under the bundled loader.
        if (o.info.interp ? !succeeded(patch_program_file(copy, p->first_needed), err)
                          : !succeeded(isolate_library(copy, strip), err))
          return false;
        if (opt.verbose && strip)
          fprintf(log, "  removed the search path of %s\n", e.target.c_str());
        e.source = copy;
      }
      continue;
    }
    if (lib == p->libraries.end() || lib->object != i) {
      *err = "internal error: no member planned for " + o.real_path;
      return false;
    }
    member_plan &m = *lib++;
    std::string copy = scratch->file(m.name);
    if (!copy_to(m.origin, copy, err) || !rename_needed_paths(res, o, copy, m.name, vlog, err))
      return false;
    if (o.is_interp) {
      int sealed = 0;
      if (!take(seal_loader(copy), &sealed, err)) return false;
      if (opt.verbose)
        fprintf(log, "  %s: %s\n", m.name.c_str(),
                sealed ? "reads neither the host's ld.so.cache nor its ld.so.preload"
                       : "no ld.so.cache or ld.so.preload names to remove");
    } else {
      bool strip = o.names[0] != NSS_LIB_NAME && (o.info.rpath || o.info.runpath_present);
      if (!succeeded(isolate_library(copy, strip), err)) return false;
      if (opt.verbose && strip) fprintf(log, "  removed the search path of %s\n", m.name.c_str());
    }
    m.source = copy;
  }
  std::string prog_copy = scratch->file("program");
  if (!copy_to(p->prog_real, prog_copy, err) ||
      !rename_needed_paths(res, objs[0], prog_copy, path_basename(p->prog_real), vlog, err) ||
      !succeeded(patch_program_file(prog_copy, p->first_needed), err))
    return false;
  p->prog_source = prog_copy;
  return true;
}

// The tar stream: the record, the data trees and locales, the libraries in
// resolution order, then the program and the two links the launcher relies
// on.
bool write_tar(const bundle_plan &p, const bundle_options &opt, FILE *log, tar_writer *tar,
               std::string *err) {
  if (!p.view_record.empty() &&
      !succeeded(
          tar->add_file(contract::VIEW_RECORD, 0644, p.view_record.data(), p.view_record.size(), 0),
          err))
    return false;
  for (const data_entry &e : p.entries) {
    const std::string name = e.target.substr(1);
    if (e.kind == 'd') {
      if (!succeeded(tar->add_directory(name, e.mode, e.mtime), err)) return false;
    } else if (e.kind == 'l') {
      if (!succeeded(tar->add_symlink(name, e.link, e.mtime), err)) return false;
    } else if (!succeeded(tar->add_file_from(name, e.mode, e.source, e.mtime), err)) {
      return false;
    }
  }
  if (opt.verbose && !p.entries.empty()) fprintf(log, "  %zu data entries\n", p.entries.size());
  for (const member_plan &m : p.libraries) {
    for (const std::string &l : m.links)
      if (!succeeded(tar->add_symlink(l, m.name, mtime_of(m.origin)), err)) return false;
    if (!succeeded(tar->add_file_from(m.name, m.mode, m.source, mtime_of(m.origin)), err))
      return false;
    if (opt.verbose) {
      std::string links;
      for (const std::string &l : m.links) links += " " + l;
      fprintf(log, "  %-28s %s%s%s\n", m.name.c_str(), m.origin.c_str(),
              links.empty() ? "" : "  links:", links.c_str());
    }
  }
  if (!succeeded(tar->add_file_from(p.prog_name, 0755, p.prog_source, p.prog_mtime), err))
    return false;
  if (opt.verbose)
    fprintf(log, "  %-28s %s (the program)\n", p.prog_name.c_str(), p.prog_real.c_str());
  if (!succeeded(tar->add_symlink(contract::PROG_LINK, p.prog_name, 0), err) ||
      !succeeded(tar->add_symlink(contract::INTERP_LINK, p.interp_name, 0), err))
    return false;
  tar->finish();
  if (tar->members() != p.members()) {
    *err = "internal error: " + std::to_string(tar->members()) + " tar members, " +
           std::to_string(p.members()) + " planned";
    return false;
  }
  return true;
}

// Streams the tar through enc into the bundle; the archive's size in *bytes.
bool compress_tar(encoder &enc, const compress_options &co, tar_writer &tar, byte_sink to_file,
                  compress_stats *cs, uint64_t *bytes, std::string *err) {
  byte_sink sink = [begun = false, to_file = std::move(to_file)](const uint8_t *b,
                                                                 size_t n) mutable -> result<void> {
    if (auto r = to_file(b, n); !r) return r;
    if (!begun) interrupt_test_pause("compressing");
    begun = true;
    return {};
  };
  if (!succeeded(enc.start(co, tar.size(), std::move(sink), cs), err)) return false;
  auto to_encoder = [&enc](const uint8_t *piece, size_t n) { return enc.write(piece, n); };
  if (!succeeded(tar.write(to_encoder), err) || !succeeded(enc.finish(), err)) return false;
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

// The launcher's bytes, then the archive as it is made, then the new
// section table; the ELF header goes in last, once the archive's size is
// known. Nothing is held whole on the way.
bool write_bundle(const bundle_options &opt, const bundle_plan &p, progress_line *progress,
                  FILE *log, bundle_summary *out, std::string *err) {
  tar_writer tar;
  if (!write_tar(p, opt, log, &tar, err)) return false;
  file_map launcher;
  section_appender appender;
  if (!succeeded(launcher.open(p.support.launcher), err)) return false;
  if (!succeeded(appender.open(launcher.view(), contract::ARCHIVE_SECTION), err)) {
    *err = "cannot use the launcher " + p.support.launcher + ": " + *err;
    return false;
  }
  output_file file;
  const byte_view lv = launcher.view();
  if (!file.create(p.output, err) || !file.write(lv.data, lv.size, err)) return false;
  // The cache key is the digest of the section's bytes as they go out.
  sha256_ctx digest;
  sha256_init(&digest);
  byte_sink to_file = [&file, &digest](const uint8_t *bytes, size_t n) -> result<void> {
    sha256_update(&digest, bytes, n);
    if (std::string e; !file.write(bytes, n, &e)) return failure{e};
    return {};
  };
  compress_stats cs;
  uint64_t archive_bytes = tar.size();
  if (opt.raw) {
    progress->phase("writing");
    if (!succeeded(tar.write(to_file), err)) return false;
  } else {
    compress_options co;
    co.level = opt.level;
    co.threads = opt.threads;
    progress->phase("compressing");
    if (opt.progress)
      co.progress = [progress](uint64_t done, uint64_t all) { progress->fraction(done, all); };
    std::unique_ptr<encoder> enc = make_encoder(
        opt.codec == archive_codec_choice::zstd ? encoder_codec::zstd : encoder_codec::xz);
    if (!compress_tar(*enc, co, tar, to_file, &cs, &archive_bytes, err)) return false;
  }
  progress->clear();
  if (!p.cache_program.empty()) {
    uint8_t key[SHA256_DIGEST_LEN];
    sha256_final(&digest, key);
    char record[contract::CACHE_PROGRAM_MAX + 256];
    const size_t n = cache_record_format(key, p.cache_program.c_str(), record, sizeof record);
    if (!succeeded(
            appender.add_after(contract::CACHE_SECTION, std::vector<uint8_t>(record, record + n)),
            err))
      return false;
  }
  if (!opt.args.empty() &&
      !succeeded(appender.add_after(contract::ARGS_SECTION, stored_args_section(opt.args)), err))
    return false;
  std::vector<uint8_t> tail = appender.tail(archive_bytes);
  std::array<uint8_t, 64> head = appender.header(archive_bytes);
  if (!file.write(tail.data(), tail.size(), err) || !file.commit(head.data(), head.size(), err))
    return false;

  out->output = p.output;
  out->arch = p.arch;
  out->codec = opt.raw ? "raw" : codec_name(opt.codec);
  out->members = p.members();
  out->files = p.files();
  out->directories = p.directories();
  out->links = p.links();
  out->tar_bytes = tar.size();
  out->archive_bytes = archive_bytes;
  out->bundle_bytes = lv.size + archive_bytes + tail.size();
  out->threads = opt.raw ? 0 : cs.threads;
  return true;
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

namespace {

bool bundle_into(const bundle_options &opt, bundle_summary *out, FILE *log, std::string *err) {
  auto start = std::chrono::steady_clock::now();
  if (!args_fit(opt.args, err)) return false;
  interrupt_install();
  progress_line progress(opt.progress);
  progress.phase("resolving");
  trace_step trace;
  if (!opt.trace.empty())
    trace = [&opt, log](resolver *res, trace_added *added, std::string *e) {
      result<trace_added> r = add_traced(trace_setup_of(opt), res, log);
      if (!r) {
        *e = r.message();
        return false;
      }
      *added = std::move(*r);
      return true;
    };
  bundle_plan plan;
  if (!plan_bundle(opt, trace, log, &plan, err)) return false;
  scratch_dir scratch;
  progress.phase("patching");
  if (!scratch.create(opt.temp_dir, err) || !patch_members(opt, &scratch, log, &plan, err) ||
      !write_bundle(opt, plan, &progress, log, out, err))
    return false;
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

}  // namespace

result<bundle_summary> make_bundle(const bundle_options &opt, FILE *log) {
  bundle_summary s;
  std::string err;
  if (!bundle_into(opt, &s, log, &err)) return failure{err};
  return s;
}

}  // namespace corvane

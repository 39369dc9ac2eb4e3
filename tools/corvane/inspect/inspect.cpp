#include "tools/corvane/inspect/inspect.h"

#include <cstdio>

#include "contract/bundle_contract.h"
#include "tools/corvane/inspect/archive_reader.h"
#include "tools/corvane/elfedit/elf_dynamic.h"
#include "tools/corvane/elfedit/file_map.h"
#include "xz/xz.h"

namespace corvane {
namespace {

// The block the decoder failed in, for messages ("" when unknown). pos is
// where it stopped, just past the byte that failed: a wrong check value
// stops it at its block's very end.
std::string where(const bundle_facts &f, uint64_t pos) {
  for (size_t i = 0; i < f.blocks.size(); ++i) {
    const bundle_block &b = f.blocks[i];
    if (pos > b.offset && pos <= b.offset + ((b.unpadded + 3) & ~uint64_t{3}))
      return " in block " + std::to_string(i + 1) + " of " + std::to_string(f.blocks.size());
  }
  if (!f.blocks.empty() && pos > f.blocks.back().offset) return " after the last block";
  return "";
}

// Opens the bundle and reads its layout; walks every member when verify
// or to count them. verify: decode to the stream's end as well.
bool read_bundle(const std::string &path, bool verify, bundle_facts *f, std::string *err) {
  *f = bundle_facts{};
  file_map m;
  if (!m.open(path, err)) return false;
  elf_info elf;
  std::string why;
  if (!elf_read_info(m.view(), &elf, &why)) {
    *err = path + ": not a corvane bundle: not an ELF file";
    return false;
  }
  archive_reader r;
  if (!r.open(path, err)) {
    if (err->find("no .corvane.archive") != std::string::npos)
      *err = path + ": not a corvane bundle: no " + contract::ARCHIVE_SECTION + " section";
    return false;
  }
  f->is_bundle = true;
  f->arch = elf_machine_name(elf.machine);
  f->archive_bytes = r.section_size();
  f->codec = r.compressed() ? "xz" : "none";
  if (r.compressed()) {
    xz_stream_layout layout;
    const xz_ret lr =
        xz_stream_layout_read(r.section_data(), static_cast<size_t>(r.section_size()), &layout);
    if (lr != XZ_OK) {
      why = std::string("its index cannot be read: ") + xz_ret_name(lr);
      // The decoder names the fault in order when verifying; info stops here.
      if (!verify) {
        *err = path + ": the archive's .xz stream is damaged: " + why;
        return false;
      }
    } else {
      f->check = layout.check_id == 1 ? "CRC32" : "none";
      std::vector<xz_block_record> records(static_cast<size_t>(layout.block_count));
      xz_stream_blocks(r.section_data(), &layout, records.data());
      for (const xz_block_record &b : records)
        f->blocks.push_back({b.offset, b.unpadded_size, b.uncompressed_size});
      f->uncompressed = layout.uncompressed_size;
    }
  } else {
    f->uncompressed = r.section_size();
  }
  for (;;) {
    archive_member a;
    const int n = r.next(&a, &why);
    if (n == 0) break;
    if (n < 0) {
      *err = path + ": " + why + where(*f, r.position());
      return false;
    }
    ++f->members;
    if (a.name == contract::PROG_LINK && a.kind == 'l') f->program = a.link;
  }
  if (verify && !r.finish(&why)) {
    *err = path + ": " + why + where(*f, r.position());
    return false;
  }
  if (f->program.empty()) {
    *err = path + ": the archive has no " + contract::PROG_LINK + " link";
    return false;
  }
  return true;
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

unsigned long long ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

void print_json(const std::string &path, const bundle_facts &f, bool ok, const std::string &err,
                bool with_blocks) {
  printf("{\"file\": %s, \"bundle\": %s", json_string(path).c_str(),
         f.is_bundle ? "true" : "false");
  if (f.is_bundle) {
    printf(", \"architecture\": %s, \"program\": %s, \"codec\": %s", json_string(f.arch).c_str(),
           json_string(f.program).c_str(), json_string(f.codec).c_str());
    if (!f.check.empty()) printf(", \"check\": %s", json_string(f.check).c_str());
    printf(", \"archive_bytes\": %llu, \"members\": %llu, \"uncompressed_bytes\": %llu",
           ull(f.archive_bytes), ull(f.members), ull(f.uncompressed));
    printf(", \"block_count\": %zu", f.blocks.size());
    if (with_blocks) {
      printf(", \"blocks\": [");
      for (size_t i = 0; i < f.blocks.size(); ++i)
        printf("%s{\"offset\": %llu, \"compressed\": %llu, \"uncompressed\": %llu}", i ? ", " : "",
               ull(f.blocks[i].offset), ull(f.blocks[i].unpadded), ull(f.blocks[i].uncompressed));
      printf("]");
    }
  }
  printf(", \"ok\": %s", ok ? "true" : "false");
  if (!ok) printf(", \"error\": %s", json_string(err).c_str());
  printf("}\n");
}

std::string block_summary(const bundle_facts &f) {
  if (f.blocks.empty()) return "none";
  uint64_t lo = UINT64_MAX, hi = 0, ulo = UINT64_MAX, uhi = 0;
  for (const bundle_block &b : f.blocks) {
    lo = b.unpadded < lo ? b.unpadded : lo;
    hi = b.unpadded > hi ? b.unpadded : hi;
    ulo = b.uncompressed < ulo ? b.uncompressed : ulo;
    uhi = b.uncompressed > uhi ? b.uncompressed : uhi;
  }
  std::string s = std::to_string(f.blocks.size()) + ", unpacked " + human_size(ulo);
  if (human_size(uhi) != human_size(ulo)) s += " to " + human_size(uhi);
  s += ", packed " + human_size(lo);
  if (human_size(hi) != human_size(lo)) s += " to " + human_size(hi);
  return s;
}

// Parses [--json] BUNDLE; false after a usage message.
bool parse(const char *cmd, const std::vector<std::string> &args, bool *json, std::string *path) {
  *json = false;
  path->clear();
  for (const std::string &a : args) {
    if (a == "--json") {
      *json = true;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      fprintf(stderr, "corvane: unknown option %s\nTry 'corvane --help'.\n", a.c_str());
      return false;
    } else if (path->empty()) {
      *path = a;
    } else {
      fprintf(stderr, "corvane: %s takes one bundle\nTry 'corvane --help'.\n", cmd);
      return false;
    }
  }
  if (path->empty()) {
    fprintf(stderr, "corvane: %s needs a bundle\nTry 'corvane --help'.\n", cmd);
    return false;
  }
  return true;
}

}  // namespace

std::string human_size(uint64_t n) {
  char buf[32];
  if (n >= (1u << 20))
    snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  else if (n >= 1024)
    snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  else
    snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  return buf;
}

bool inspect_bundle(const std::string &path, bundle_facts *facts, std::string *err) {
  return read_bundle(path, false, facts, err);
}

bool verify_bundle(const std::string &path, bundle_facts *facts, std::string *err) {
  return read_bundle(path, true, facts, err);
}

int info_command(const std::vector<std::string> &args) {
  bool json;
  std::string path, err;
  if (!parse("info", args, &json, &path)) return 1;
  bundle_facts f;
  const bool ok = inspect_bundle(path, &f, &err);
  if (json) {
    print_json(path, f, ok, err, true);
  } else if (!ok) {
    fprintf(stderr, "corvane: %s\n", err.c_str());
  } else {
    printf("file          %s\n", path.c_str());
    printf("bundle        yes\n");
    printf("architecture  %s\n", f.arch.c_str());
    printf("program       %s\n", f.program.c_str());
    printf("codec         %s%s%s\n", f.codec.c_str(), f.check.empty() ? "" : ", check ",
           f.check.c_str());
    printf("archive       %s\n", human_size(f.archive_bytes).c_str());
    printf("blocks        %s\n", block_summary(f).c_str());
    printf("members       %llu\n", ull(f.members));
    printf("uncompressed  %s (%llu bytes)\n", human_size(f.uncompressed).c_str(),
           ull(f.uncompressed));
  }
  return ok ? 0 : 1;
}

int verify_command(const std::vector<std::string> &args) {
  bool json;
  std::string path, err;
  if (!parse("verify", args, &json, &path)) return 1;
  bundle_facts f;
  const bool ok = verify_bundle(path, &f, &err);
  if (json)
    print_json(path, f, ok, err, false);
  else if (!ok)
    fprintf(stderr, "corvane: %s\n", err.c_str());
  else
    printf("corvane: %s: whole: %llu members, %s in %zu blocks%s\n", path.c_str(), ull(f.members),
           human_size(f.uncompressed).c_str(), f.blocks.size(),
           f.codec == "xz" ? ", every check value, the index and the footer verified"
                           : " (a raw archive has no check values)");
  return ok ? 0 : 1;
}

}  // namespace corvane

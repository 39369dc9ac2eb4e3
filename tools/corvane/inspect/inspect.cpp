/*
 * Collects the facts of one bundle and prints them as text or as a one-line JSON object, for the
 * info and verify commands. Both go through parse() and read_bundle(), which fills a bundle_facts:
 * the ELF side first, then the archive's layout, then a walk over the members. Verifying adds the
 * check of the stream's end and refuses damaged tables that info may only report. A failure leaves
 * in the facts what was read before it, and the JSON output still shows that once the archive
 * could be opened.
 */
#include "tools/corvane/inspect/internal/bundle_facts.h"

#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "cache/cache.h"
#include "contract/bundle_contract.h"
#include "elf/elf.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "tools/corvane/inspect/inspect.h"

namespace corvane {
namespace {

// The block or frame the decoder failed in, for messages ("" when
// unknown). pos is where it stopped, just past the byte that failed: a
// wrong check value stops it at its block's very end.
std::string where(const bundle_facts &f, uint64_t pos) {
  // The range is open at the start and closed at the end: a block at offset 100 with span 50 owns
  // positions 101 to 150, so a stop at 150 is charged to it and not to the block that starts
  // there.
  for (size_t i = 0; i < f.blocks.size(); ++i) {
    const bundle_block &b = f.blocks[i];
    if (pos > b.offset && pos <= b.offset + b.span)
      return " in " + f.unit + " " + std::to_string(i + 1) + " of " +
             std::to_string(f.blocks.size());
  }
  // Reached only when no block holds pos; a stop before the first block, as in the stream's
  // header, falls through to the empty text.
  if (!f.blocks.empty() && pos > f.blocks.back().offset) return " after the last " + f.unit;
  return "";
}

const char *codec_name(archive_codec c) {
  switch (c) {
    case ARCHIVE_XZ:
      return "xz";
    case ARCHIVE_ZSTD:
      return "zstd";
    case ARCHIVE_RAW:
      break;
  }
  return "none";
}

// Where a decoding failure lies: the reader's position within the .xz
// blocks; for zstd, whose source gives no finer position than the whole
// section, the first frame that fails to decode alone.
std::string where_failed(const archive_reader &r, const bundle_facts &f) {
  if (f.codec != "zstd") return where(f, r.position());
  archive_structure st;
  // The structure is read again because the facts keep only numbers, while the frame search needs
  // the library's own structure. This extra decoding is spent only once a failure has already
  // occurred. The index it gives counts from 0, the message from 1.
  const archive_status rc = archive_read_structure(r.section_data(), r.section_size(), &st);
  size_t i = 0;
  const bool found =
      rc != ARCHIVE_NO_MEMORY && archive_first_damaged_frame(r.section_data(), &st, &i);
  archive_structure_free(&st);
  if (!found) return "";
  return " in frame " + std::to_string(i + 1) + " of " + std::to_string(f.blocks.size());
}

// Takes the layout from the archive library. False with a message for
// info when the structure itself cannot be read.
bool read_structure(const archive_reader &r, bundle_facts *f, std::string *why) {
  archive_structure st;
  const archive_status rc = archive_read_structure(r.section_data(), r.section_size(), &st);
  // The fields are taken over before rc is looked at, so that after a failure the facts still hold
  // the units found so far, for where() and for the JSON output.
  f->codec = codec_name(st.codec);
  f->unit = st.codec == ARCHIVE_ZSTD ? "frame" : "block";
  f->check = st.check;
  f->uncompressed = st.uncompressed;
  for (size_t i = 0; i < st.unit_count; i++) {
    const archive_unit &u = st.units[i];
    f->blocks.push_back({u.offset, u.compressed, u.span, u.uncompressed});
  }
  if (st.codec == ARCHIVE_ZSTD) {
    f->seek_table = st.seek_table == ARCHIVE_SEEK_TABLE_OK        ? "whole"
                    : st.seek_table == ARCHIVE_SEEK_TABLE_DAMAGED ? "damaged"
                                                                  : "none";
    if (st.seek_table == ARCHIVE_SEEK_TABLE_DAMAGED)
      f->seek_table_fault = "the seek table at offset " + std::to_string(st.seek_table_offset) +
                            " is damaged: " + st.failure;
  }
  bool ok = true;
  // The units before the fault are counted, so with three good frames the damaged one is number 4.
  // The text in st.failure is copied into why before the structure is freed.
  if (rc == ARCHIVE_DECODE_FAILED) {
    if (st.codec == ARCHIVE_XZ)
      *why = std::string("the archive's .xz stream is damaged: its index cannot be read: ") +
             st.failure;
    else
      *why = "the archive's zstd frames are damaged: frame " + std::to_string(st.unit_count + 1) +
             " at offset " + std::to_string(st.failure_offset) + ": " + st.failure;
    ok = false;
  } else if (rc != ARCHIVE_OK) {
    *why = "out of memory";
    ok = false;
  }
  archive_structure_free(&st);
  return ok;
}

// Whether the bundle runs from the cache, and its key, from its record.
void read_cache_record(byte_view file, bundle_facts *f) {
  elf_file e;
  elf_report report;
  unsigned i = 0;
  if (elf_open(file, &e, &report) != ELF_OK ||
      !elf_find_section_named(e, contract::CACHE_SECTION, &i))
    return;
  const Elf64_Shdr sh = elf_section_at(e, i);
  // Set ahead of the checks, so that each early return below leaves "damaged" with its reason;
  // only a record that parses turns it into "yes". The fault is recorded here and does not make
  // read_bundle() fail.
  f->cache = "damaged";
  // Written without adding offset and size, whose sum could wrap. The first test keeps the
  // subtraction from going below zero; in a file of 1000 bytes, a section of 200 may start at 800
  // at the latest.
  if (sh.sh_size > file.size || sh.sh_offset > file.size - sh.sh_size) {
    f->cache_fault = "the section lies outside the file";
    return;
  }
  cache_record rec;
  const cache_record_status s = cache_record_parse(file.data + sh.sh_offset, sh.sh_size, &rec);
  if (s != CACHE_RECORD_OK) {
    f->cache_fault = cache_record_status_text(s);
    return;
  }
  f->cache = "yes";
  f->cache_key = rec.key;
  f->cache_digest = rec.digest_hex;
  f->cache_entry = std::string(rec.name) + "-" + rec.key;
}

// The words stored with --args, as the launcher reads them.
void read_args_section(byte_view file, bundle_facts *f) {
  elf_file e;
  elf_report report;
  unsigned i = 0;
  if (elf_open(file, &e, &report) != ELF_OK ||
      !elf_find_section_named(e, contract::ARGS_SECTION, &i))
    return;
  const Elf64_Shdr sh = elf_section_at(e, i);
  if (sh.sh_size > file.size || sh.sh_offset > file.size - sh.sh_size) {
    f->args_fault = "the section lies outside the file";
    return;
  }
  const char *p = reinterpret_cast<const char *>(file.data + sh.sh_offset);
  // The size is tested for 0 first, since the last byte is looked up at sh_size - 1. That byte
  // must be NUL, or strlen() in the loop below would run past the section.
  if (sh.sh_size == 0 || sh.sh_size > contract::ARGS_MAX_BYTES || p[sh.sh_size - 1] != '\0') {
    f->args_fault = "not NUL-ended words of at most 64 KiB";
    return;
  }
  // Each step goes past a word and its NUL: the 5 bytes of "a" and "-b" give words at 0 and 2, and
  // p then equals end. Two NULs in a row give an empty word, which is kept.
  for (const char *end = p + sh.sh_size; p < end; p += strlen(p) + 1) f->args.emplace_back(p);
  if (f->args.size() > contract::ARGS_MAX_COUNT) {
    // Dropped as a whole, so that a fault never comes with a partial list of words.
    f->args.clear();
    f->args_fault = "more than 1024 words";
  }
}

// Opens the bundle and reads its layout; walks every member when verify
// or to count them. verify: decode to the stream's end as well.
bool read_bundle(const std::string &path, bool verify, bundle_facts *f, std::string *err) {
  *f = bundle_facts{};
  file_map m;
  if (!succeeded(m.open(path), err)) return false;
  elf_info elf;
  std::string why;
  if (!take(elf_read_info(m.view()), &elf, &why)) {
    *err = path + ": not a corvane bundle: not an ELF file";
    return false;
  }
  archive_reader r;
  // The reader's message already names the path, unlike those further down, which get it put in
  // front here.
  if (!succeeded(r.open(path), err)) return false;
  // Set once the archive section has been found and opened, so a bundle damaged further in still
  // counts as a bundle in the JSON output.
  f->is_bundle = true;
  f->arch = elf_machine_name(elf.machine);
  read_cache_record(m.view(), f);
  read_args_section(m.view(), f);
  f->archive_bytes = r.section_size();
  std::string structure_fault;
  // The decoder names the fault in order when verifying; info stops here.
  if (!read_structure(r, f, &structure_fault) && !verify) {
    *err = path + ": " + structure_fault;
    return false;
  }
  // Walked for info too, which needs the member count and the program's name. next() consumes each
  // member's data on the way, so a decoding failure ends info as well as verify.
  for (;;) {
    archive_member a;
    const auto n = r.next(&a);
    if (!n) {
      *err = path + ": " + n.message() + where_failed(r, *f);
      return false;
    }
    if (!*n) break;
    ++f->members;
    // Only a symbolic link counts, not another kind of member with that name; with several such
    // links the last one wins.
    if (a.name == contract::PROG_LINK && a.kind == 'l') f->program = a.link;
  }
  if (verify && !succeeded(r.finish(), &why)) {
    *err = path + ": " + why + where_failed(r, *f);
    return false;
  }
  // Decoded whole, yet what describes the frames is damaged: the launcher
  // runs such an archive on one decoder, and verify says why.
  if (verify && !structure_fault.empty()) {
    *err = path + ": " + structure_fault;
    return false;
  }
  if (verify && !f->seek_table_fault.empty()) {
    *err = path + ": " + f->seek_table_fault;
    return false;
  }
  // Tested after the walk and the verify checks, so that damage to the archive is reported in
  // preference to a link that is missing.
  if (f->program.empty()) {
    *err = path + ": the archive has no " + contract::PROG_LINK + " link";
    return false;
  }
  return true;
}

// uint64_t is unsigned long on some platforms, while %llu takes unsigned long long.
unsigned long long ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

void print_json(const std::string &path, const bundle_facts &f, bool ok, const std::string &err,
                bool with_blocks) {
  printf("{\"file\": %s, \"bundle\": %s", json_string(path).c_str(),
         f.is_bundle ? "true" : "false");
  // These keys appear only for an opened bundle; for any other file the object holds just file,
  // bundle, ok and error. After a later failure, members counts those reached before it.
  if (f.is_bundle) {
    printf(", \"architecture\": %s, \"program\": %s, \"codec\": %s", json_string(f.arch).c_str(),
           json_string(f.program).c_str(), json_string(f.codec).c_str());
    if (!f.check.empty()) printf(", \"check\": %s", json_string(f.check).c_str());
    printf(", \"archive_bytes\": %llu, \"members\": %llu, \"uncompressed_bytes\": %llu",
           ull(f.archive_bytes), ull(f.members), ull(f.uncompressed));
    // The unit names the key: "block_count" or "frame_count" here, "blocks" or "frames" for the
    // list below.
    printf(", \"%s_count\": %zu", f.unit.c_str(), f.blocks.size());
    printf(", \"cache\": %s", json_string(f.cache).c_str());
    if (f.cache == "yes")
      printf(", \"cache_key\": %s, \"cache_entry\": %s, \"sha256\": %s",
             json_string(f.cache_key).c_str(), json_string(f.cache_entry).c_str(),
             json_string(f.cache_digest).c_str());
    else if (!f.cache_fault.empty())
      printf(", \"cache_fault\": %s", json_string(f.cache_fault).c_str());
    if (!f.args.empty()) {
      printf(", \"args\": [");
      for (size_t i = 0; i < f.args.size(); ++i)
        printf("%s%s", i ? ", " : "", json_string(f.args[i]).c_str());
      printf("]");
    }
    if (!f.args_fault.empty()) printf(", \"args_fault\": %s", json_string(f.args_fault).c_str());
    if (with_blocks) {
      printf(", \"%ss\": [", f.unit.c_str());
      for (size_t i = 0; i < f.blocks.size(); ++i)
        printf("%s{\"offset\": %llu, \"compressed\": %llu, \"uncompressed\": %llu}", i ? ", " : "",
               ull(f.blocks[i].offset), ull(f.blocks[i].compressed), ull(f.blocks[i].uncompressed));
      printf("]");
    }
    if (!f.seek_table.empty()) printf(", \"seek_table\": %s", json_string(f.seek_table).c_str());
  }
  printf(", \"ok\": %s", ok ? "true" : "false");
  if (!ok) printf(", \"error\": %s", json_string(err).c_str());
  printf("}\n");
}

std::string block_summary(const bundle_facts &f) {
  // Returns before the loop's starting values, UINT64_MAX among them, could be printed as sizes.
  if (f.blocks.empty()) return "none";
  uint64_t lo = UINT64_MAX, hi = 0, ulo = UINT64_MAX, uhi = 0;
  for (const bundle_block &b : f.blocks) {
    lo = b.compressed < lo ? b.compressed : lo;
    hi = b.compressed > hi ? b.compressed : hi;
    ulo = b.uncompressed < ulo ? b.uncompressed : ulo;
    uhi = b.uncompressed > uhi ? b.uncompressed : uhi;
  }
  std::string s = std::to_string(f.blocks.size()) + ", unpacked " + human_size(ulo);
  // The texts are compared, not the numbers: 1048576 and 1048600 both read "1.0 MiB", and a range
  // between equal texts would say nothing.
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
    // The option may stand before or after the bundle. A lone "-" is taken as a path, not as an
    // option, and an empty word leaves path empty, which ends in the "needs a bundle" message.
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

// 1023 gives "1023 B", 1536 gives "1.5 KiB". MiB is the largest unit, so 5 GiB reads "5120.0 MiB",
// and rounding can show "1024.0 KiB" just below 1 MiB.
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
  // With --json a failure goes to standard output inside the object and nothing goes to standard
  // error; the exit status is 1 either way.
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
    // Padded to 14 columns to line up with the labels written out in the other lines.
    printf("%-14s%s\n", (f.unit + "s").c_str(), block_summary(f).c_str());
    if (!f.seek_table.empty())
      printf("seek table    %s\n",
             f.seek_table_fault.empty() ? f.seek_table.c_str() : f.seek_table_fault.c_str());
    printf("members       %llu\n", ull(f.members));
    printf("uncompressed  %s (%llu bytes)\n", human_size(f.uncompressed).c_str(),
           ull(f.uncompressed));
    if (f.cache == "yes")
      printf("cache         yes, key %s (entry %s; archive sha256 %s)\n", f.cache_key.c_str(),
             f.cache_entry.c_str(), f.cache_digest.c_str());
    else if (f.cache == "damaged")
      printf("cache         damaged record: %s\n", f.cache_fault.c_str());
    else
      printf("cache         no\n");
    // Each word as the shell would need it quoted, so that the line reads
    // back as the words.
    if (!f.args.empty() || !f.args_fault.empty()) {
      // A quote inside a word closes the quoting, adds an escaped quote and opens it again: it's
      // becomes 'it'\''s'. An empty word shows as ''.
      std::string line;
      for (const std::string &a : f.args) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        (line += line.empty() ? "" : " ") += q + "'";
      }
      printf("arguments     %s\n",
             f.args_fault.empty() ? line.c_str() : ("damaged record: " + f.args_fault).c_str());
    }
  }
  return ok ? 0 : 1;
}

int verify_command(const std::vector<std::string> &args) {
  bool json;
  std::string path, err;
  if (!parse("verify", args, &json, &path)) return 1;
  bundle_facts f;
  // The closing words below claim only what the codec allows to be checked. A damaged seek table
  // has already failed verify_bundle(), so the last zstd case stands for an archive without one.
  const bool ok = verify_bundle(path, &f, &err);
  if (json)
    print_json(path, f, ok, err, false);
  else if (!ok)
    fprintf(stderr, "corvane: %s\n", err.c_str());
  else
    printf("corvane: %s: whole: %llu members, %s in %zu %ss%s\n", path.c_str(), ull(f.members),
           human_size(f.uncompressed).c_str(), f.blocks.size(), f.unit.c_str(),
           f.codec == "xz"           ? ", every check value, the index and the footer verified"
           : f.codec != "zstd"       ? " (a raw archive has no check values)"
           : f.check != "XXH64"      ? ", every frame decoded (not every frame carries a checksum)"
           : f.seek_table == "whole" ? ", every frame's checksum and the seek table verified"
                                     : ", every frame's checksum verified (no seek table)");
  return ok ? 0 : 1;
}

}  // namespace corvane

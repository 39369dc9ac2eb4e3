/*
 * Reads the tar archive that a bundle carries in an ELF section, one member at a time. open() maps
 * the file, puts an archive source on the mapped section and a tar reader on that source, and must
 * succeed before next() is called. next() reads a header and sets remaining_ and padding_, the
 * bytes still to be consumed before the following header; read_data() and skip_data() count them
 * down. finish() checks the end of a compressed stream once next() has returned false.
 */
#include "tools/corvane/inspect/inspect.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "elf/elf.h"
#include "tar/tar.h"
#include "tools/corvane/elfedit/elfedit.h"
#include "xz/xz.h"

namespace corvane {
namespace {

constexpr size_t BLOCK = 512;

}  // namespace

// Released from the top down: the tar reader pulls from src_, and src_ reads the mapped section,
// so each goes before what it stands on.
archive_reader::~archive_reader() {
  if (tar_ != nullptr) (void)tar_close(tar_);
  archive_close(src_);
  unmap_file(map_);
}

result<void> archive_reader::open(const std::string &bundle) {
  mapped_file *m = nullptr;
  if (mmap_file_checked(bundle.c_str(), true, &m) != MMAP_OK) {
    return refuse(reader_status::unreadable, bundle + ": " + not_a_file_reason(bundle, errno));
  }
  // Stored before the next check, so that the destructor unmaps the file whichever later step
  // refuses it.
  map_ = m;
  if (!elf_is_valid(m)) {
    return refuse(reader_status::not_elf, bundle + ": not a corvane bundle: not an ELF file");
  }
  Elf64_Shdr *sh = nullptr;
  elf_report report;
  elf_status st = elf_find_section(m, contract::ARCHIVE_SECTION, &sh, &report);
  if (st == ELF_NOT_FOUND) {
    return refuse(reader_status::no_archive,
                  bundle + ": not a corvane bundle: no " + contract::ARCHIVE_SECTION + " section");
  }
  if (st != ELF_OK) {
    return refuse(reader_status::bad_section, bundle + ": " + report.text);
  }
  uint8_t *data = nullptr;
  if (!elf_range(m, sh->sh_offset, sh->sh_size, &data)) {
    return refuse(reader_status::bad_section,
                  bundle + ": " + contract::ARCHIVE_SECTION + " lies outside the file");
  }
  section_ = data;
  section_size_ = sh->sh_size;
  xz_crc32_init();
  archive_options opt;
  opt.dict_limit = contract::DICT_LIMIT;
  switch (archive_open(data, sh->sh_size, opt, &src_)) {
    case ARCHIVE_OK:
      break;
    case ARCHIVE_NOT_ARCHIVE:
      return refuse(reader_status::not_archive,
                    bundle + ": the archive is " + archive_status_name(ARCHIVE_NOT_ARCHIVE));
    default:
      return refuse(reader_status::no_memory, "out of memory");
  }
  compressed_ = archive_get_layout(src_).codec != ARCHIVE_RAW;
  tar_ = tar_new(src_, archive_tar_ops(src_), 0);
  if (tar_ == nullptr) {
    return refuse(reader_status::no_memory, "out of memory");
  }
  status_ = reader_status::ok;
  return {};
}

// Prefers the decoder's reason: where damaged data cuts a read short, the tar layer sees only the
// short read, and its message would hide the cause.
std::string archive_reader::failure(const char *otherwise) const {
  if (src_ != nullptr && archive_failure_code(src_) != 0)
    return std::string("the ") + archive_codec_name(archive_get_layout(src_).codec) +
           " archive cannot be decoded: " + archive_failure_name(src_);
  return otherwise;
}

result<bool> archive_reader::next(archive_member *out) {
  // Whatever the caller left unread of the previous member goes first, so that th_read() starts at
  // a header and not inside file data.
  if (remaining_ != 0 || padding_ != 0) {
    if (auto skipped = skip_data(remaining_); !skipped) return corvane::failure{skipped.message()};
  }
  errno = 0;
  const tar_status r = th_read(tar_);
  if (r == TAR_END) {
    // The end of the tar data: the rest of the stream must be sound too.
    if (archive_finish(src_) != ARCHIVE_OK) {
      return corvane::failure{failure("archive cannot be decoded")};
    }
    return false;
  }
  if (r != TAR_OK) {
    const char *why = r == TAR_SYSTEM ? strerror(errno) : tar_status_name(r);
    return corvane::failure{failure(why)};
  }
  const tar_header &h = tar_->header;
  archive_member m;
  m.mode = th_get_mode(tar_);
  m.name = th_get_pathname(tar_);
  // Kinds as the launcher's extractor decides them, so that what is listed
  // and which data is consumed match what a run would do.
  m.kind = th_get_kind(tar_);
  if (m.kind == '?') {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + string.
    const auto flag = static_cast<unsigned char>(h.typeflag);
    std::string msg = m.name;
    msg += ": a member of no known kind (type flag ";
    if (isprint(flag)) {
      msg += '\'';
      msg += static_cast<char>(flag);
      msg += '\'';
    } else {
      msg += std::to_string(flag);
    }
    msg += ')';
    return corvane::failure{std::move(msg)};
  }
  if (m.kind == 'l' || m.kind == 'h') {
    // A name that fills the header's linkname field has no NUL after it, hence the bounded length;
    // long_link, when set, takes its place.
    if (tar_->long_link != nullptr)
      m.link = tar_->long_link;
    else
      m.link.assign(h.linkname, strnlen(h.linkname, sizeof h.linkname));
  }
  // Only regular files carry data in the launcher's reading; the size of
  // any other member is never looked at.
  if (m.kind == '-') {
    const int size = th_get_size(tar_);
    // Tested while still signed: the cast below would turn -1 into an enormous count of bytes to
    // skip.
    if (size < 0) {
      return corvane::failure{m.name + ": " + tar_status_name(TAR_BAD_SIZE)};
    }
    m.size = static_cast<uint64_t>(size);
  }
  remaining_ = m.size;
  // Data is padded to whole blocks: 1000 bytes leave 24, as 1000 % 512 is 488. The outer remainder
  // turns 512 into 0 for a size such as 1024 or 0.
  padding_ = (BLOCK - m.size % BLOCK) % BLOCK;
  *out = std::move(m);
  return true;
}

result<void> archive_reader::read_data(void *buf, size_t len) {
  if (len > remaining_) {
    return corvane::failure{"read past the member's data"};
  }
  if (len > 0 && tar_->ops->read(tar_->context, buf, len) != static_cast<long>(len)) {
    return corvane::failure{failure(tar_status_name(TAR_TRUNCATED))};
  }
  remaining_ -= len;
  // The padding goes with the last data byte, so the stream then stands at the next header; a
  // partial read leaves it for later.
  if (remaining_ == 0 && padding_ != 0) {
    uint8_t pad[BLOCK];
    uint64_t p = padding_;
    padding_ = 0;
    if (tar_->ops->read(tar_->context, pad, p) != static_cast<long>(p)) {
      return corvane::failure{failure(tar_status_name(TAR_TRUNCATED))};
    }
  }
  return {};
}

result<void> archive_reader::skip_data(uint64_t len) {
  uint8_t buf[1 << 16];
  if (len == 0 && remaining_ == 0) return read_data(buf, 0);
  while (len > 0) {
    size_t n = len < sizeof buf ? static_cast<size_t>(len) : sizeof buf;
    if (auto r = read_data(buf, n); !r) return r;
    len -= n;
  }
  return {};
}

// To be called right after next(), before any read_data(): the tar library takes over the member's
// data, so the counters are cleared or next() would skip those bytes a second time.
tar_status archive_reader::extract_current(int dir_fd, const tar_extract_options &options) {
  remaining_ = padding_ = 0;
  return tar_extract_file(tar_, dir_fd, &options);
}

uint64_t archive_reader::position() const {
  return src_ != nullptr ? archive_input_position(src_) : 0;
}

result<void> archive_reader::finish() {
  if (!compressed_) return {};
  if (archive_finish(src_) != ARCHIVE_OK) {
    return corvane::failure{failure("archive cannot be decoded")};
  }
  // The decoder stops at the footer; the producer writes nothing after it.
  const uint64_t end = archive_input_position(src_);
  // A section of 5000 bytes whose stream ends at 4990 is refused with "10 bytes after the end".
  if (end != section_size_) {
    return corvane::failure{
        std::to_string(section_size_ - end) + " bytes after the end of the " +
        (archive_get_layout(src_).codec == ARCHIVE_XZ ? ".xz stream" : "last zstd frame")};
  }
  return {};
}

}  // namespace corvane

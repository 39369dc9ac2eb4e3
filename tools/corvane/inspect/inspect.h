// Inspecting, the layer that reads bundles: their archive member by
// member, `corvane info` and `corvane verify`, and safe extraction. The
// bundle is not trusted: every failure is a message, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tar/tar.h"
#include "tools/corvane/io/io.h"

struct archive_source;
struct mapped_file;

namespace corvane {

// ---- Reading the archive attached to a bundle, member by member, with the
// project's own ELF lookup, archive source and tar reader.

struct archive_member {
  char kind = '-';  // th_get_kind: '-' file, 'l' symlink, 'h' hard link, 'd' dir, 'c', 'b', 'p'
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string name;
  std::string link;  // link target for 'l' and 'h'
};

// Why a bundle could not be opened, so that callers need not read messages.
enum class [[nodiscard]] reader_status{
    ok,
    unreadable,   // the file cannot be mapped
    not_elf,      // no valid ELF file
    no_archive,   // an ELF file without the archive section
    bad_section,  // the section table or the section's range is damaged
    not_archive,  // the section holds no archive of a known codec
    no_memory,
};

class archive_reader {
 public:
  archive_reader() = default;
  archive_reader(const archive_reader &) = delete;
  archive_reader &operator=(const archive_reader &) = delete;
  ~archive_reader();

  // Maps the bundle and finds its archive. Fails when the file cannot be
  // read, is no ELF file or holds no archive; status() then says which.
  result<void> open(const std::string &bundle);
  reader_status status() const { return status_; }
  bool compressed() const { return compressed_; }
  uint64_t section_size() const { return section_size_; }
  const uint8_t *section_data() const { return section_; }
  // Bytes of the section consumed so far.
  uint64_t position() const;

  // Reads the next member's header: true with *out filled, false at the
  // end of the archive, or a failure. The member's data must be consumed
  // with read_data (or skip_data) before the next call.
  result<bool> next(archive_member *out);
  // Reads exactly len bytes of the current member's data (or its padding);
  // fails when the archive ends early or cannot be decoded.
  result<void> read_data(void *buf, size_t len);
  result<void> skip_data(uint64_t len);
  // Extracts the member next has just returned below dir_fd with the tar
  // library's extractor (which consumes its data) and the given options;
  // its status, errno set for TAR_SYSTEM. Only right after next.
  [[nodiscard]] tar_status extract_current(int dir_fd, const tar_extract_options &options);
  // The decoder's failure when it has failed, else otherwise.
  std::string failure(const char *otherwise) const;
  // After the last member: decodes the rest of the stream (the tar's end
  // padding; .xz: the index and the footer; zstd: the frames and the seek
  // table), so that every check value is verified, and refuses bytes after
  // the stream.
  result<void> finish();

  // The archive source, for callers that want its layout.
  const archive_source *source() const { return src_; }

 private:
  // open's failure, its status kept.
  corvane::failure refuse(reader_status status, std::string message) {
    status_ = status;
    return corvane::failure{std::move(message)};
  }

  reader_status status_ = reader_status::unreadable;
  mapped_file *map_ = nullptr;
  archive_source *src_ = nullptr;
  tar_handle *tar_ = nullptr;
  const uint8_t *section_ = nullptr;
  uint64_t section_size_ = 0;
  bool compressed_ = false;
  uint64_t padding_ = 0;    // padding after the current member's data
  uint64_t remaining_ = 0;  // current member's data not yet read
};

// ---- Unpacking a bundle's archive into a directory for inspection, with
// the tar library's extractor and its rules (those the launcher applies
// too). A member whose path is absolute, climbs out with "..", passes
// through a symbolic link or is a device is refused, and so is a link
// whose target could lead outside the directory. Nothing is written
// outside it.

// Extracts every member of bundle's archive below dir (created when
// missing); the number of members. A failure names the member at the first
// refusal or failure; members already extracted stay.
result<size_t> extract_bundle(const std::string &bundle, const std::string &dir);

// ---- `corvane info` and `corvane verify`: what a bundle holds, and whether
// its archive is whole, read without writing anything.

// The commands: arguments after the command's name; the exit status.
int info_command(const std::vector<std::string> &args);
int verify_command(const std::vector<std::string> &args);

// A size for people: "12.5 MiB", "3.0 KiB", "17 B".
std::string human_size(uint64_t n);
// s as a JSON string: quoted, with \" \\ and control characters escaped.
std::string json_string(const std::string &s);

}  // namespace corvane

// The words for the source's statuses and codecs, shared by every message
// about an archive so that the launcher and the tools say the same.
#include "archive/archive.h"

const char *archive_status_name(archive_status status) {
  switch (status) {
    case ARCHIVE_OK:
      return "no error";
    case ARCHIVE_NOT_ARCHIVE:
      return "not a tar, xz or zstd archive";
    case ARCHIVE_DECODE_FAILED:
      return "cannot be decoded";
    case ARCHIVE_NO_MEMORY:
      return "out of memory";
  }
  return "unknown archive status";
}

const char *archive_codec_name(archive_codec codec) {
  switch (codec) {
    case ARCHIVE_RAW:
      return "tar";
    case ARCHIVE_XZ:
      return "xz";
    case ARCHIVE_ZSTD:
      return "zstd";
  }
  return "unknown";
}

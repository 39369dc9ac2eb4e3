// The archive's structure (the .xz index, the zstd frame walk and seek
// table) on arbitrary sections: every unit lies inside the section, in
// order, and finding a damaged frame never reads outside it.
#include <cstdint>
#include <cstdlib>

#include "archive/archive.h"
#include "xz/xz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xz_crc32_init();
  archive_structure st;
  const archive_status rc = archive_read_structure(data, size, &st);
  uint64_t end = 0;
  for (size_t i = 0; i < st.unit_count; i++) {
    const archive_unit &u = st.units[i];
    if (u.offset < end || u.compressed > u.span || u.span > size || u.offset > size - u.span)
      abort();
    end = u.offset + u.span;
  }
  if (rc == ARCHIVE_OK && st.seek_table == ARCHIVE_SEEK_TABLE_DAMAGED && *st.failure == '\0')
    abort();
  size_t index = 0;
  if (archive_first_damaged_frame(data, &st, &index) && index >= st.unit_count) abort();
  archive_structure_free(&st);
  return 0;
}

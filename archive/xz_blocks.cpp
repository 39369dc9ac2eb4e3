// .xz blocks as pipeline jobs: the plan comes from the stream's index, each
// block is decoded on its own straight into its slot.
#include <cstdlib>

#include "archive/internal.h"
#include "xz/xz.h"

namespace archive_internal {
namespace {

void *worker_init(const void *codec) {
  return xz_block_dec_init(static_cast<const xz_plan *>(codec)->dict_limit);
}

void worker_end(void *worker) {
  xz_block_dec_end(static_cast<xz_block_dec *>(worker));
}

int decode(void *worker, const void *codec, size_t index, uint8_t *out) {
  const auto *plan = static_cast<const xz_plan *>(codec);
  const auto *records = static_cast<const xz_block_record *>(plan->records);
  const xz_ret r =
      xz_block_decode(static_cast<xz_block_dec *>(worker), plan->stream,
                      static_cast<const xz_stream_layout *>(plan->layout), &records[index], out);
  return r == XZ_STREAM_END ? 0 : static_cast<int>(r);
}

uint64_t cost(const void *codec, size_t index) {
  const auto *plan = static_cast<const xz_plan *>(codec);
  return static_cast<const xz_block_record *>(plan->records)[index].size;
}

}  // namespace

const block_codec XZ_BLOCK_CODEC = {worker_init, worker_end, decode, xz_ret_name, cost};

xz_plan *xz_plan_blocks(const uint8_t *stream, size_t size, uint32_t dict_limit) {
  xz_stream_layout layout;
  if (xz_stream_layout_read(stream, size, &layout) != XZ_OK) return nullptr;
  if (layout.block_count < 2 || layout.max_block_uncompressed > MAX_PARALLEL_BLOCK) return nullptr;
  // The count is bounded by the index, which lies inside the section.
  const auto n = static_cast<size_t>(layout.block_count);
  auto *plan = static_cast<xz_plan *>(calloc(1, sizeof(xz_plan)));
  auto *lay = static_cast<xz_stream_layout *>(malloc(sizeof(xz_stream_layout)));
  auto *records = static_cast<xz_block_record *>(malloc(n * sizeof(xz_block_record)));
  auto *sizes = static_cast<uint64_t *>(malloc(n * sizeof(uint64_t)));
  if (plan == nullptr || lay == nullptr || records == nullptr || sizes == nullptr) {
    free(plan);
    free(lay);
    free(records);
    free(sizes);
    return nullptr;
  }
  *lay = layout;
  plan->stream = stream;
  plan->dict_limit = dict_limit;
  plan->check_id = layout.check_id;
  plan->blocks = n;
  plan->largest = layout.max_block_uncompressed;
  plan->records = records;
  plan->sizes = sizes;
  plan->layout = lay;
  xz_stream_blocks(stream, &layout, records);
  for (size_t i = 0; i < n; i++) {
    uint64_t csize = 0, usize = 0;
    // Blocks without sizes in their headers cannot be checked against the
    // index before they are decoded: such streams take the sequential path.
    if (!xz_block_header_sizes(stream + records[i].offset, static_cast<size_t>(records[i].size),
                               &csize, &usize)) {
      xz_plan_free(plan);
      return nullptr;
    }
    sizes[i] = records[i].uncompressed_size;
  }
  return plan;
}

void xz_plan_free(xz_plan *plan) {
  if (plan == nullptr) return;
  free(plan->records);
  free(plan->sizes);
  free(const_cast<void *>(plan->layout));
  free(plan);
}

}  // namespace archive_internal

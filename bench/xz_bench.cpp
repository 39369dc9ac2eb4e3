// Decoding speed of corvane's xz decoder against liblzma, on the same bytes in
// memory, single-threaded, alternating runs; plus the peak memory each one
// adds while decoding. For a stream of several blocks that all declare their
// sizes, also corvane's block decoder (every block on its own, one thread,
// one block buffer) against its stream decoder.
//
// usage: xz-bench [--rounds N] [--out-window BYTES] FILE.xz...
#include <lzma.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "contract/bundle_contract.h"
#include "xz/xz.h"

namespace {

std::vector<uint8_t> read_file(const char *path) {
  std::vector<uint8_t> data;
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    perror(path);
    exit(2);
  }
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Both decoders fill the same output window over and over, like a reader
// that consumes the data as it comes; they return the bytes produced.
size_t decode_corvane(const std::vector<uint8_t> &in, uint8_t *out, size_t window) {
  xz_dec *dec = xz_dec_init(XZ_MODE_DICT_ON_DEMAND, contract::DICT_LIMIT);
  if (dec == nullptr) exit(3);
  xz_buf b{in.data(), 0, in.size(), out, 0, window};
  size_t total = 0;
  for (;;) {
    b.output_pos = 0;
    xz_ret ret = xz_dec_run(dec, &b);
    total += b.output_pos;
    if (ret == XZ_STREAM_END) break;
    if (ret != XZ_OK) {
      fprintf(stderr, "corvane decoder: %s\n", xz_ret_name(ret));
      exit(3);
    }
  }
  xz_dec_end(dec);
  return total;
}

size_t decode_liblzma(const std::vector<uint8_t> &in, uint8_t *out, size_t window) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) exit(3);
  s.next_in = in.data();
  s.avail_in = in.size();
  size_t total = 0;
  for (;;) {
    s.next_out = out;
    s.avail_out = window;
    lzma_ret ret = lzma_code(&s, LZMA_FINISH);
    total += window - s.avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      fprintf(stderr, "liblzma: error %d\n", int(ret));
      exit(3);
    }
  }
  lzma_end(&s);
  return total;
}

// Every block on its own through xz_block_decode into one buffer of the
// largest block, as one worker of a parallel reader would; 0 when the stream
// has no layout, one block only, or a block without sizes.
size_t decode_blocks(const std::vector<uint8_t> &in, uint8_t *, size_t) {
  xz_stream_layout lay;
  if (xz_stream_layout_read(in.data(), in.size(), &lay) != XZ_OK || lay.block_count < 2) return 0;
  std::vector<xz_block_record> recs(lay.block_count);
  xz_stream_blocks(in.data(), &lay, recs.data());
  for (const auto &r : recs) {
    uint64_t c, u;
    if (!xz_block_header_sizes(in.data() + r.offset, r.size, &c, &u)) return 0;
  }
  std::vector<uint8_t> block(lay.max_block_uncompressed);
  xz_block_dec *dec = xz_block_dec_init(8u << 20);
  if (dec == nullptr) exit(3);
  size_t total = 0;
  for (const auto &r : recs) {
    xz_ret ret = xz_block_decode(dec, in.data(), &lay, &r, block.data());
    if (ret != XZ_STREAM_END) {
      fprintf(stderr, "corvane block decoder: %s\n", xz_ret_name(ret));
      exit(3);
    }
    total += r.uncompressed_size;
  }
  xz_block_dec_end(dec);
  return total;
}

using decode_fn = size_t (*)(const std::vector<uint8_t> &, uint8_t *, size_t);

// A /proc/self/status field in KiB, -1 when absent.
long status_kib(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof(line), f) != nullptr)
    if (strncmp(line, field, n) == 0 && line[n] == ':') v = atol(line + n + 1);
  fclose(f);
  return v;
}

// Peak resident memory one decode adds, in KiB: the high-water mark is reset
// through clear_refs first, so the growth over the resident size before the
// run is the decoder's own (dictionary and state).
long peak_kib(decode_fn fn, const std::vector<uint8_t> &in, uint8_t *out, size_t window) {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return -1;
  fputs("5", f);
  fclose(f);
  long base = status_kib("VmRSS");
  fn(in, out, window);
  long peak = status_kib("VmHWM");
  return base < 0 || peak < 0 ? -1 : peak - base;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7;
  size_t window = 1 << 20;
  std::vector<const char *> files;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--out-window") == 0 && i + 1 < argc) {
      window = strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty() || rounds < 1 || window == 0) {
    fprintf(stderr, "usage: xz-bench [--rounds N] [--out-window BYTES] FILE.xz...\n");
    return 2;
  }
  xz_crc32_init();
  // Large blocks straight from mmap and back at free, so that every run's
  // dictionary shows in the resident size instead of hiding in a reused heap.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::vector<uint8_t> out(window);
  memset(out.data(), 0, window);

  for (const char *path : files) {
    std::vector<uint8_t> in = read_file(path);
    // One warm-up each, which also checks that both agree on the size.
    size_t size = decode_corvane(in, out.data(), window);
    if (decode_liblzma(in, out.data(), window) != size) {
      fprintf(stderr, "%s: decoders disagree on the size\n", path);
      return 3;
    }
    const bool blocks = decode_blocks(in, nullptr, 0) == size && size > 0;
    std::vector<double> ours, theirs, by_block;
    for (int r = 0; r < rounds; ++r) {
      double t0 = now();
      decode_corvane(in, out.data(), window);
      double t1 = now();
      decode_liblzma(in, out.data(), window);
      double t2 = now();
      ours.push_back(double(size) / (t1 - t0) / 1e6);
      theirs.push_back(double(size) / (t2 - t1) / 1e6);
      if (blocks) {
        decode_blocks(in, nullptr, 0);
        by_block.push_back(double(size) / (now() - t2) / 1e6);
      }
    }
    double a = median(ours), b = median(theirs);
    printf("%s: %zu -> %zu bytes (ratio %.3f), output window %zu\n", path, in.size(), size,
           double(in.size()) / double(size), window);
    printf("  corvane %8.1f MB/s   liblzma %8.1f MB/s   ratio %.3f   (median of %d)\n", a, b, a / b,
           rounds);
    printf("  peak memory while decoding: corvane %ld KiB, liblzma %ld KiB\n",
           peak_kib(decode_corvane, in, out.data(), window),
           peak_kib(decode_liblzma, in, out.data(), window));
    if (blocks) {
      double c = median(by_block);
      printf(
          "  blocks  %8.1f MB/s   (xz_block_decode, one thread)   vs corvane stream decoder: "
          "ratio %.3f   peak memory %ld KiB\n",
          c, c / a, peak_kib(decode_blocks, in, out.data(), window));
    }
  }
  return 0;
}

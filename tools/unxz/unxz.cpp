// corvane-unxz: decodes one .xz stream (a file, or standard input when FILE
// is absent or "-") with the project's decoder to standard output.
//
// Exit 0 when the stream ended with XZ_STREAM_END. On a decoder failure the
// bytes decoded so far are written, "corvane-unxz: FILE: NAME" goes to
// standard error (FILE is "(stdin)" for standard input) and the exit is 1.
// Usage errors, unreadable input and failed writes exit 2.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "contract/bundle_contract.h"
#include "posix/fd.h"
#include "xz/xz.h"

namespace {

constexpr const char *kProg = "corvane-unxz";

// The usage text: asked for (--help), to standard output with status 0;
// after a usage error, to standard error with status 2.
[[noreturn]] void usage(bool asked = false) {
  fprintf(asked ? stdout : stderr,
          "usage: %s [--mode one-shot|fixed|on-demand] [--dict-limit BYTES]\n"
          "       [--in-chunk N] [--out-chunk N] [--threads N] [FILE]\n"
          "Decodes FILE (standard input when absent or \"-\") to standard output.\n"
          "--in-chunk/--out-chunk give the decoder at most N bytes of input/output\n"
          "room per call (multi-call modes only).\n"
          "--threads N decodes the blocks of a multi-block stream on N threads\n"
          "(0: one per CPU; 1, the default: one decoder, as the other options use).\n",
          kProg);
  exit(asked ? 0 : 2);
}

[[noreturn]] void usage_error(const char *what, const char *arg) {
  fprintf(stderr, "%s: %s: %s\n", kProg, what, arg);
  usage();
}

bool parse_size(const char *s, unsigned long long max, unsigned long long min,
                unsigned long long *out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Maps a non-empty regular file read-only: the threaded decoder's workers
// then read their blocks straight from the page cache, with no copy before
// the first block can start. False (errno untouched) when fd is no such file.
bool map_regular(int fd, bool *mapped, uint8_t **out_data, size_t *out_size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  void *p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  *mapped = true;
  *out_data = static_cast<uint8_t *>(p);
  *out_size = size_t(st.st_size);
  return true;
}

// Reads all of fd into a heap buffer; false with errno on a read error.
bool read_all(int fd, uint8_t **out_data, size_t *out_size) {
  size_t cap = 1 << 20, size = 0;
  auto *data = static_cast<uint8_t *>(malloc(cap));
  if (data == nullptr) return false;
  for (;;) {
    if (size == cap) {
      auto *grown = static_cast<uint8_t *>(realloc(data, cap * 2));
      if (grown == nullptr) {
        free(data);
        errno = ENOMEM;
        return false;
      }
      data = grown;
      cap *= 2;
    }
    ssize_t n = read(fd, data + size, cap - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      free(data);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    size += size_t(n);
  }
  *out_data = data;
  *out_size = size;
  return true;
}

void write_out(const uint8_t *p, size_t n) {
  if (!write_all(STDOUT_FILENO, p, n)) {
    fprintf(stderr, "%s: write error: %s\n", kProg, strerror(errno));
    exit(2);
  }
}

[[noreturn]] void fail(const char *name, xz_ret ret) {
  fprintf(stderr, "%s: %s: %s\n", kProg, name, xz_ret_name(ret));
  exit(1);
}

[[noreturn]] void out_of_memory(const char *name) {
  fprintf(stderr, "%s: %s: out of memory\n", kProg, name);
  exit(2);
}

// One call over the whole input; the output window doubles until it holds
// the stream (a one-shot call that runs out of room changes nothing).
[[noreturn]] void run_one_shot(const char *name, const uint8_t *in, size_t in_size) {
  xz_dec *dec = xz_dec_init(XZ_MODE_ONE_SHOT, 0);
  if (dec == nullptr) out_of_memory(name);
  size_t cap = in_size < (1u << 18) ? (1u << 20) : in_size * 4;
  for (;;) {
    auto *out = static_cast<uint8_t *>(malloc(cap));
    if (out == nullptr) out_of_memory(name);
    xz_buf b{in, 0, in_size, out, 0, cap};
    xz_ret ret = xz_dec_run(dec, &b);
    if (ret == XZ_STREAM_END) {
      write_out(out, b.output_pos);
      exit(0);
    }
    free(out);
    if (ret != XZ_BUF_ERROR) fail(name, ret);
    if (cap > SIZE_MAX / 2) fail(name, ret);
    cap *= 2;
  }
}

[[noreturn]] void run_multi(const char *name, xz_dec_mode mode, uint32_t dict_limit,
                            const uint8_t *in, size_t in_size, size_t in_chunk, size_t out_chunk) {
  xz_dec *dec = xz_dec_init(mode, dict_limit);
  if (dec == nullptr) out_of_memory(name);
  auto *out = static_cast<uint8_t *>(malloc(out_chunk));
  if (out == nullptr) out_of_memory(name);
  size_t consumed = 0;
  for (;;) {
    // Every call sees a fresh window of at most in_chunk bytes.
    size_t avail = in_size - consumed;
    xz_buf b{in + consumed, 0, avail < in_chunk ? avail : in_chunk, out, 0, out_chunk};
    xz_ret ret = xz_dec_run(dec, &b);
    consumed += b.input_pos;
    write_out(out, b.output_pos);
    if (ret == XZ_STREAM_END) exit(0);
    if (ret != XZ_OK) fail(name, ret);
  }
}

// Decodes through the launcher's archive source: blocks on worker threads
// when the stream allows it, one decoder otherwise; either way the whole
// stream is verified before success is reported.
[[noreturn]] void run_threaded(const char *name, uint32_t dict_limit, unsigned threads,
                               const uint8_t *in, size_t in_size, bool mapped) {
  // The source would take other bytes for raw tar; only .xz is decoded here.
  if (in_size < sizeof contract::XZ_MAGIC ||
      memcmp(in, contract::XZ_MAGIC, sizeof contract::XZ_MAGIC) != 0)
    fail(name, XZ_FORMAT_ERROR);
  archive_options opt;
  opt.threads = threads;
  opt.dict_limit = dict_limit;
  opt.mapped_file = mapped;
  archive_source *src = nullptr;
  if (archive_open(in, in_size, opt, &src) != ARCHIVE_OK) out_of_memory(name);
  const tar_source_ops *ops = archive_tar_ops(src);
  for (;;) {
    const void *piece = nullptr;
    const ssize_t n = ops->borrow(src, &piece, size_t{1} << 22);
    if (n < 0) break;
    if (n == 0) break;
    write_out(static_cast<const uint8_t *>(piece), size_t(n));
  }
  if (archive_finish(src) != ARCHIVE_OK) {
    fprintf(stderr, "%s: %s: %s\n", kProg, name, archive_failure_name(src));
    exit(1);
  }
  archive_close(src);
  exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  xz_dec_mode mode = XZ_MODE_DICT_ON_DEMAND;
  unsigned long long dict_limit = contract::DICT_LIMIT;
  unsigned long long in_chunk = SIZE_MAX, out_chunk = 1u << 20;
  bool chunked = false, mode_given = false;
  unsigned threads = 1;
  const char *file = nullptr;
  // The last option given that only one decoder takes, for the refusal.
  const char *one_decoder_option = nullptr;

  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *value = nullptr;
    auto option = [&](const char *opt) {
      size_t n = strlen(opt);
      if (strncmp(a, opt, n) != 0) return false;
      if (a[n] == '=') {
        value = a + n + 1;
        return true;
      }
      if (a[n] != '\0') return false;
      if (i + 1 >= argc) usage_error("missing value for", opt);
      value = argv[++i];
      return true;
    };
    if (option("--mode")) {
      mode_given = true;
      one_decoder_option = "--mode";
      if (strcmp(value, "one-shot") == 0)
        mode = XZ_MODE_ONE_SHOT;
      else if (strcmp(value, "fixed") == 0)
        mode = XZ_MODE_FIXED_DICT;
      else if (strcmp(value, "on-demand") == 0)
        mode = XZ_MODE_DICT_ON_DEMAND;
      else
        usage_error("unknown mode", value);
    } else if (option("--dict-limit")) {
      if (!parse_size(value, UINT32_MAX, 0, &dict_limit)) usage_error("bad --dict-limit", value);
    } else if (option("--in-chunk")) {
      if (!parse_size(value, SIZE_MAX, 1, &in_chunk)) usage_error("bad --in-chunk", value);
      chunked = true;
      one_decoder_option = "--in-chunk";
    } else if (option("--out-chunk")) {
      if (!parse_size(value, SIZE_MAX, 1, &out_chunk)) usage_error("bad --out-chunk", value);
      chunked = true;
      one_decoder_option = "--out-chunk";
    } else if (option("--threads")) {
      if (!archive_parse_threads(value, &threads)) usage_error("bad --threads", value);
      if (threads == 0) threads = archive_default_threads();
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(true);
    } else if (a[0] == '-' && a[1] != '\0') {
      usage_error("unknown option", a);
    } else if (file != nullptr) {
      usage_error("more than one FILE", a);
    } else {
      file = a;
    }
  }
  if (mode == XZ_MODE_ONE_SHOT && chunked)
    usage_error("--in-chunk and --out-chunk need a multi-call mode", "one-shot");
  if (threads != 1 && (chunked || mode_given))
    usage_error("--threads other than 1 takes no --mode, --in-chunk or --out-chunk",
                one_decoder_option);

  bool from_stdin = file == nullptr || strcmp(file, "-") == 0;
  const char *name = from_stdin ? "(stdin)" : file;
  int fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: %s: %s\n", kProg, name, strerror(errno));
    return 2;
  }
  uint8_t *in = nullptr;
  size_t in_size = 0;
  bool mapped = false;
  // Only the threaded path maps: the one-decoder paths feed the decoder in
  // chunks and are the reference the mapped one is tested against.
  if ((threads == 1 || !map_regular(fd, &mapped, &in, &in_size)) && !read_all(fd, &in, &in_size)) {
    fprintf(stderr, "%s: %s: %s\n", kProg, name, strerror(errno));
    return 2;
  }
  if (!from_stdin) close(fd);

  xz_crc32_init();
  if (threads != 1) run_threaded(name, uint32_t(dict_limit), threads, in, in_size, mapped);
  if (mode == XZ_MODE_ONE_SHOT) run_one_shot(name, in, in_size);
  run_multi(name, mode, uint32_t(dict_limit), in, in_size, size_t(in_chunk), size_t(out_chunk));
}

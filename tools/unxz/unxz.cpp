// corvane-unxz: decodes one .xz stream (a file, or standard input when FILE
// is absent or "-") with the project's decoder to standard output. It takes
// what xz writes by default (CRC64) and with --check=sha256 or crc32; the
// launcher's archives take none or CRC32 only, and --threads decodes those
// on the launcher's own parallel path.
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
#include "tools/unxz/options.h"
#include "xz/xz.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0"
#endif

namespace {

constexpr const char *kProg = "corvane-unxz";
// Input is read this much at a time when it is streamed.
constexpr size_t IN_BUFFER = size_t{1} << 16;

[[noreturn]] void usage_error(const char *what, const char *arg) {
  fprintf(stderr, "%s: %s: %s\n", kProg, what, arg);
  unxz::print_usage(stderr);
  exit(2);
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

[[noreturn]] void unreadable(const char *name) {
  fprintf(stderr, "%s: %s: %s\n", kProg, name, strerror(errno));
  exit(2);
}

// The failure line; a check the decoder cannot verify is named, from the
// stream header in head[0, head_size).
[[noreturn]] void fail(const char *name, xz_ret ret, const uint8_t *head = nullptr,
                       size_t head_size = 0) {
  uint32_t id = 0;
  if (ret == XZ_UNSUPPORTED_CHECK && head != nullptr &&
      xz_stream_check_id(head, head_size, &id) == XZ_OK)
    fprintf(stderr, "%s: %s: the stream's check (ID %u, %s) cannot be verified: %s\n", kProg, name,
            id, xz_check_name(id), xz_ret_name(ret));
  else
    fprintf(stderr, "%s: %s: %s\n", kProg, name, xz_ret_name(ret));
  exit(1);
}

[[noreturn]] void out_of_memory(const char *name) {
  fprintf(stderr, "%s: %s: out of memory\n", kProg, name);
  exit(2);
}

// Where the streamed decoder's input comes from: the descriptor, read a
// buffer at a time, or bytes already in memory (a mapped file).
struct input {
  int fd = -1;
  const uint8_t *mem = nullptr;
  size_t mem_size = 0;
  uint8_t *buffer = nullptr;
  // The stream header as first seen, to name its check on a refusal.
  uint8_t head[12] = {};
  size_t head_size = 0;

  // The next bytes in *out, n of them; 0 at the end of the input.
  size_t next(const char *name, const uint8_t **out) {
    size_t n = 0;
    if (fd < 0) {
      *out = mem;
      n = mem_size;
      mem += n;
      mem_size = 0;
    } else {
      ssize_t got;
      do got = read(fd, buffer, IN_BUFFER);
      while (got < 0 && errno == EINTR);
      if (got < 0) unreadable(name);
      *out = buffer;
      n = size_t(got);
    }
    const size_t take = n < sizeof head - head_size ? n : sizeof head - head_size;
    memcpy(head + head_size, *out, take);
    head_size += take;
    return n;
  }
};

// One call over the whole input; the output window doubles until it holds
// the stream (a one-shot call that runs out of room changes nothing).
[[noreturn]] void run_one_shot(const char *name, const uint8_t *in, size_t in_size) {
  xz_dec *dec = xz_dec_init_flags(XZ_MODE_ONE_SHOT, 0, XZ_DEC_ANY_CHECK);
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
    if (ret != XZ_BUF_ERROR) fail(name, ret, in, in_size);
    if (cap > SIZE_MAX / 2) fail(name, ret);
    cap *= 2;
  }
}

// The multi-call decoder over the input as it comes: it holds the
// dictionary, one input buffer and one output window, whatever the size.
[[noreturn]] void run_stream(const char *name, xz_dec_mode mode, uint32_t dict_limit, input *in,
                             size_t in_chunk, size_t out_chunk) {
  xz_dec *dec = xz_dec_init_flags(mode, dict_limit, XZ_DEC_ANY_CHECK);
  if (dec == nullptr) out_of_memory(name);
  auto *out = static_cast<uint8_t *>(malloc(out_chunk));
  if (out == nullptr) out_of_memory(name);
  const uint8_t *piece = nullptr;
  size_t piece_size = 0;
  bool at_end = false;
  for (;;) {
    if (piece_size == 0 && !at_end) {
      piece_size = in->next(name, &piece);
      at_end = piece_size == 0;
    }
    // Every call sees a fresh window of at most in_chunk bytes.
    xz_buf b{piece, 0, piece_size < in_chunk ? piece_size : in_chunk, out, 0, out_chunk};
    xz_ret ret = xz_dec_run(dec, &b);
    piece += b.input_pos;
    piece_size -= b.input_pos;
    write_out(out, b.output_pos);
    if (ret == XZ_STREAM_END) exit(0);
    if (ret != XZ_OK) fail(name, ret, in->head, in->head_size);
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
  // The archive source takes the launcher's checks only: a stream of
  // another goes to the one decoder that verifies it.
  uint32_t check = 0;
  if (xz_stream_check_id(in, in_size, &check) == XZ_OK && check != XZ_CHECK_ID_NONE &&
      check != XZ_CHECK_ID_CRC32) {
    input whole;
    whole.mem = in;
    whole.mem_size = in_size;
    run_stream(name, XZ_MODE_DICT_ON_DEMAND, dict_limit, &whole, SIZE_MAX, size_t{1} << 20);
  }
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

// The table's option a names, with its value in *value (after '=' or as
// the next argument); null when a is none of them.
const unxz::option *find_option(const char *a, int *i, int argc, char **argv, const char **value) {
  for (const unxz::option &o : unxz::options()) {
    if (o.alias != nullptr && strcmp(a, o.alias) == 0) return &o;
    const size_t n = strlen(o.name);
    if (strncmp(a, o.name, n) != 0) continue;
    if (o.arg == nullptr) {
      if (a[n] == '\0') return &o;
      continue;
    }
    if (a[n] == '=') {
      *value = a + n + 1;
      return &o;
    }
    if (a[n] != '\0') continue;
    if (*i + 1 >= argc) usage_error("missing value for", o.name);
    *value = argv[++*i];
    return &o;
  }
  return nullptr;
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
    const unxz::option *o = find_option(a, &i, argc, argv, &value);
    if (o == nullptr) {
      if (a[0] == '-' && a[1] != '\0') usage_error("unknown option", a);
      if (file != nullptr) usage_error("more than one FILE", a);
      file = a;
      continue;
    }
    switch (o->id) {
      case unxz::option_id::mode:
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
        break;
      case unxz::option_id::dict_limit:
        if (!parse_size(value, UINT32_MAX, 0, &dict_limit)) usage_error("bad --dict-limit", value);
        break;
      case unxz::option_id::in_chunk:
        if (!parse_size(value, SIZE_MAX, 1, &in_chunk)) usage_error("bad --in-chunk", value);
        chunked = true;
        one_decoder_option = "--in-chunk";
        break;
      case unxz::option_id::out_chunk:
        if (!parse_size(value, SIZE_MAX, 1, &out_chunk)) usage_error("bad --out-chunk", value);
        chunked = true;
        one_decoder_option = "--out-chunk";
        break;
      case unxz::option_id::threads:
        if (!archive_parse_threads(value, &threads)) usage_error("bad --threads", value);
        if (threads == 0) threads = archive_default_threads();
        break;
      case unxz::option_id::help:
        unxz::print_usage(stdout);
        return 0;
      case unxz::option_id::version:
        printf("%s %s\n", kProg, CORVANE_VERSION);
        return 0;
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
  if (fd < 0) unreadable(name);
  xz_crc32_init();

  if (threads == 1 && mode != XZ_MODE_ONE_SHOT) {
    // A directory fails its first read, before anything is written.
    input in;
    in.fd = fd;
    in.buffer = static_cast<uint8_t *>(malloc(IN_BUFFER));
    if (in.buffer == nullptr) out_of_memory(name);
    run_stream(name, mode, uint32_t(dict_limit), &in, size_t(in_chunk), size_t(out_chunk));
  }
  uint8_t *in = nullptr;
  size_t in_size = 0;
  bool mapped = false;
  // The threaded path maps a regular file; one-shot needs the whole input.
  if ((threads == 1 || !map_regular(fd, &mapped, &in, &in_size)) && !read_all(fd, &in, &in_size))
    unreadable(name);
  if (!from_stdin) close(fd);
  if (threads != 1) run_threaded(name, uint32_t(dict_limit), threads, in, in_size, mapped);
  run_one_shot(name, in, in_size);
}

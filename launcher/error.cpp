#include "launcher/error.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void (*error_exit_hook)(FILE *stream) = nullptr;

void error(int exit_status, int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  verror(exit_status, errnum, "", format, args);
  va_end(args);
}

void verror(int exit_status, int errnum, const char *prefix, const char *format, va_list args) {
  fflush(stdout);
  fprintf(stderr, "%s: %s", program_invocation_short_name, prefix);
  vfprintf(stderr, format, args);
  if (errnum != 0) fprintf(stderr, ": %s", strerror(errnum));
  if (exit_status != 0 && error_exit_hook != nullptr) {
    // Once only: the hook may itself fail fatally.
    void (*hook)(FILE *) = error_exit_hook;
    error_exit_hook = nullptr;
    hook(stderr);
  }
  fputc('\n', stderr);
  if (exit_status != 0) exit(exit_status);
}

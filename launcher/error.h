// The launcher's fatal error routine.
#pragma once

#include <stdarg.h>
#include <stdio.h>

// Flushes stdout, writes "<short name>: <message>[: <strerror(errnum)>]\n" to
// stderr and, when exit_status is not 0, exits with it.
[[gnu::format(printf, 3, 4)]] void error(int exit_status, int errnum, const char *format, ...);
// error() with args as a va_list and prefix written before the message
// ("not using the cache: "), for the routines built on it.
[[gnu::format(printf, 4, 0)]] void verror(int exit_status, int errnum, const char *prefix,
                                          const char *format, va_list args);

// Called by a fatal error() after the message, before its newline, so that
// a program can undo its work and say so on the same line; null by default.
extern void (*error_exit_hook)(FILE *stream);

// The launcher's fatal error routine.
#pragma once

// Flushes stdout, writes "<short name>: <message>[: <strerror(errnum)>]\n" to
// stderr and, when exit_status is not 0, exits with it.
[[gnu::format(printf, 3, 4)]] void error(int exit_status, int errnum, const char *format, ...);

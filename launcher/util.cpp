/*
 * Builds paths and reads or sets environment variables, ending the launcher on failure;
 * caller_setting hides the caller's variables in a secure run, so test_pause cannot halt one.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/auxv.h>

#include "launcher/error.h"
#include "launcher/internal.h"

// The caller frees the result; a slash is always added, so "/a/" and "b" give "/a//b".
char *path_join(const char *head, const char *tail) {
  char *joined = nullptr;
  if (asprintf(&joined, "%s/%s", head, tail) < 0) error(2, 0, "Failed to allocate path string");
  return joined;
}

void setenv_or_die(const char *variable, const char *setting) {
  if (setenv(variable, setting, 1) != 0) error(2, errno, "Error setting %s=%s", variable, setting);
}

void test_pause(const char *point) {
  const char *want = caller_setting("CORVANE_TEST_PAUSE");
  if (want == nullptr || strcmp(want, point) != 0) return;
  printf("corvane-test: paused at %s\n", point);
  // The loop below never ends, so text left buffered would never reach a pipe's reader.
  fflush(stdout);
  for (;;) pause();
}

bool secure_run() {
  return getauxval(AT_SECURE) != 0;
}

const char *caller_setting(const char *variable) {
  return secure_run() ? nullptr : getenv(variable);
}

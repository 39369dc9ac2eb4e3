/* exec-floor ENTRY SELF PROGRAM [ARGS...]: sets the two variables a warm
 * start sets and execs PROGRAM, nothing else. Linked statically like the
 * launcher, it is what any static launcher pays at least on a warm start
 * (one more exec of a static program); bench/warm.sh measures the
 * launcher's checks against it. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: exec-floor ENTRY SELF PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (setenv("CORVANE_BUNDLE_DIR", argv[1], 1) != 0 || setenv("CORVANE_PROG_PATH", argv[2], 1) != 0)
    return 2;
  execv(argv[3], argv + 3);
  perror(argv[3]);
  return 127;
}

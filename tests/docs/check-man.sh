#!/usr/bin/env bash
# check-man.sh BUILD_DIR: every command and option that corvane --help, each
# corvane COMMAND --help and corvane-unxz --help list is in the man page
# the build wrote, and the pages render without a warning.
set -euo pipefail
build=$(cd "$1" && pwd)
status=0

# The words of a roff page as man shows them: escapes and fonts removed.
page_words() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g' -e 's/\\e/\\/g' "$1"; }

# check PAGE PROGRAM HELP_ARGS...: the options PROGRAM HELP_ARGS prints.
check() {
  local page=$1 text opts
  shift
  text=$(page_words "$page")
  opts=$("$@" | grep -oE '^ +-[-a-zA-Z0-9]+(, -[-a-zA-Z]+)?' | grep -oE -- '-[-a-zA-Z0-9]+' | sort -u)
  [ -n "$opts" ] || { echo "$*: no options found in the help" >&2; status=1; }
  for o in $opts; do
    grep -qF -- "$o" <<<"$text" || { echo "$(basename "$page"): $o ($*) is missing" >&2; status=1; }
  done
  echo "$(basename "$page"): $(wc -w <<<"$opts") options of '$*' found"
}

man=$build/share/man
check "$man/corvane.1" "$build/bin/corvane" --help
for cmd in $("$build/bin/corvane" --help | sed -n 's/^\(usage:\|      \) corvane \([a-z]*\) .*/\2/p'); do
  grep -qF "corvane $cmd" <(page_words "$man/corvane.1") || { echo "corvane.1: no $cmd" >&2; status=1; }
  "$build/bin/corvane" "$cmd" --help | grep -q -- ' -' && check "$man/corvane.1" "$build/bin/corvane" "$cmd" --help
done
check "$man/corvane-unxz.1" "$build/bin/corvane-unxz" --help

# The pages render cleanly.
for p in "$man/corvane.1" "$man/corvane-unxz.1"; do
  warnings=$(groff -man -Tutf8 -ww -z "$p" 2>&1 || true)
  [ -z "$warnings" ] || { echo "$p: $warnings" >&2; status=1; }
done
exit $status

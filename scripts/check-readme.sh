#!/usr/bin/env bash
# check-readme.sh [BUILD_DIR]: runs every sh code block of README.md as a
# reader would after the install line, and fails at the first command that
# fails.
#
# corvane is installed from BUILD_DIR (default build/) into a scratch prefix
# put first on PATH. The blocks run in order, with bash -euo pipefail, in
# one scratch directory (a later block may use what an earlier one made),
# except a block after "<!-- check: in the checkout -->", which runs in the
# repository. A line `make TARGET...` is the set-up the README names: it
# is not run, only looked up as a target of the Makefile; nor is a block
# after "<!-- check: ... not run -->" (one that installs on this machine). The bundles'
# cache goes to the scratch directory, so the user's own is untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PATH=$work/prefix/bin:$PATH
export XDG_CACHE_HOME=$work/cache
mkdir -p "$work/run"

targets=$({ make -C "$root" -qp 2>/dev/null || true; } | sed -n 's/^\([a-z][a-z0-9-]*\):.*/\1/p' | sort -u)

# block NUMBER PLACE FILE: runs one block's text.
run_block() {
  local n=$1 place=$2 file=$3 dir=$work/run
  [ "$place" = "in the checkout" ] && dir=$root
  if grep -Eq '^make( |$)' "$file"; then
    local target
    for target in $(sed -n 's/^make\( \([a-z0-9-]*\)\)\{0,1\}.*/\2/p' "$file"); do
      grep -qx "$target" <<<"$targets" || { echo "block $n: no make target $target" >&2; return 1; }
    done
    grep -Ev '^make( |$)' "$file" >"$file.rest" || true
    mv "$file.rest" "$file"
  fi
  [ -s "$file" ] || return 0
  if [[ $place == *"not run" ]]; then
    echo "== block $n: not run ($place)"
    return 0
  fi
  echo "== block $n (${place:-scratch directory})"
  sed 's/^/   /' "$file"
  if ! (cd "$dir" && bash -euo pipefail "$file") >"$file.out" 2>&1; then
    cat "$file.out" >&2
    echo "block $n failed" >&2
    return 1
  fi
}

n=0 place= inside=no
while IFS= read -r line; do
  if [ "$inside" = yes ]; then
    if [ "$line" = '```' ]; then
      inside=no
      run_block "$n" "$place" "$work/block$n"
      place=
    else
      printf '%s\n' "$line" >>"$work/block$n"
    fi
  elif [[ $line =~ ^\<\!--\ check:\ (.*)\ --\>$ ]]; then
    place=${BASH_REMATCH[1]}
  elif [ "$line" = '```sh' ]; then
    n=$((n + 1))
    inside=yes
    : >"$work/block$n"
  fi
done <"$root/README.md"
[ "$inside" = no ] || { echo "README.md: a code block is not closed" >&2; exit 1; }
echo "README.md: $n blocks, every command ran"

#!/usr/bin/env bash
# check-completion.sh BUILD_DIR: the completions the build wrote load in
# bash and in zsh, and complete commands, options, choices and paths.
set -euo pipefail
build=$(cd "$1" && pwd)
share=$build/share
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dir.d" && touch "$work/file.xz" "$work/dir.d/inner"

# bash: the function the script registers, given the words typed so far.
# expect WORDS... = REPLY: COMPREPLY, sorted and joined by blanks.
bash_row() {
  local script=$1 fn=$2 expected=$3
  shift 3
  local got
  got=$(bash --norc --noprofile -c '
    source "$1"; fn=$2; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    "$fn"; printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' _ "$script" "$fn" "$@")
  if [ "$got" != "$expected" ]; then
    echo "bash: '$*' completes to '$got', not '$expected'" >&2
    status=1
  fi
}
bc=$share/bash/corvane bu=$share/bash/corvane-unxz
bash_row "$bc" _corvane "bundle" corvane bu
bash_row "$bc" _corvane "extract" corvane ex
bash_row "$bc" _corvane "--codec" corvane bundle /bin/ls --co
bash_row "$bc" _corvane "xz zstd" corvane bundle /bin/ls --codec ""
bash_row "$bc" _corvane "--json" corvane info --j
bash_row "$bc" _corvane "$work/dir.d $work/file.xz" corvane bundle -o "$work/"
bash_row "$bc" _corvane "$work/dir.d" corvane bundle --sysroot "$work/"
bash_row "$bc" _corvane "$work/file.xz" corvane list "$work/f"
bash_row "$bc" _corvane "" corvane bundle --level ""
bash_row "$bu" _corvane_unxz "on-demand one-shot" corvane-unxz --mode o
bash_row "$bu" _corvane_unxz "--version" corvane-unxz --vers
bash_row "$bu" _corvane_unxz "$work/file.xz" corvane-unxz "$work/fi"

# zsh: an interactive shell on a pseudo-terminal, as a user has it, with
# compinit over the build's completions; each line is typed with a TAB and
# the line editor's redraw read back until the completed text shows (the
# text typed never holds it, so only the completion can).
cat >"$work/complete.zsh" <<'ZSH'
zmodload zsh/zpty
zpty -b z "zsh -f -i"
zpty -w z "PS1='%% '; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "print -r -- RE''ADY"
zpty -r z line '*READY*'
shift
while (( $# >= 2 )); do
  zpty -w -n z "$1"$'\t'
  zpty -r z out "*$2*"
  print -r -- "ok: $1 -> $2"
  # The line is dropped, and the shell ready again, before the next.
  zpty -w -n z $'\C-u'
  zpty -w z "print -r -- NE''XT"
  zpty -r z line '*NEXT*'
  shift 2
done
zpty -d z
ZSH
cd "$work"
if ! zsh -f "$work/complete.zsh" "$share/zsh" \
    'corvane bu' 'corvane bundle' \
    'corvane bundle /bin/ls --cod' '--codec' \
    'corvane bundle /bin/ls --codec z' 'zstd' \
    'corvane list fil' 'file.xz' \
    'corvane-unxz --mode on' 'on-demand'; then
  echo "zsh: a completion did not show" >&2
  status=1
fi
exit $status

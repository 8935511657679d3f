#!/usr/bin/env bash
# Drives the completion in a real bash with bash-completion loaded, as an interactive shell
# would: COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read.
set -uo pipefail
completion=$1
if [ ! -r /usr/share/bash-completion/bash_completion ]; then
	echo "bash-completion is not installed"
	[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
	exit 77
fi
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$completion"

failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; kill "$sleeper" 2>/dev/null' EXIT
mkdir "$scratch/dir" && touch "$scratch/netns" "$scratch/dir/file"
sleep 60 &
sleeper=$!

# complete LINE: the replies for the last word of LINE, one a line.
complete_line() {
	COMP_LINE=$1
	COMP_POINT=${#COMP_LINE}
	read -r -a COMP_WORDS <<<"$COMP_LINE"
	[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_vorlane vorlane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	printf '%s\n' "${COMPREPLY[@]}"
}

# expect LINE PATTERN [absent]: some reply matches the extended regular expression PATTERN
# (or, with "absent", none does).
expect() {
	local replies
	replies=$(complete_line "$1")
	if [ "${3:-}" = absent ]; then
		grep -Eqx -- "$2" <<<"$replies" || return 0
	else
		grep -Eqx -- "$2" <<<"$replies" && return 0
	fi
	echo "FAIL: '$1' ${3:-expected} '$2'; got:" $replies
	failures=$((failures + 1))
}

expect "vorlane --ta" "--target"
expect "vorlane --no" "--no-fork"
expect "vorlane --join" "--join-cgroup"
expect "vorlane --time=$scratch/ne" "--time=$scratch/netns"
expect "vorlane -" "-U"
expect "vorlane -" "--setgid"
expect "vorlane --target $sleeper" "$sleeper"
expect "vorlane -t " "$sleeper"
# Every word offered for a target must be one that vorlane can read, since bash may insert it.
expect "vorlane -t " ".*[^0-9].*" absent
expect "vorlane --target=$sleeper" "--target=$sleeper"
expect "vorlane --net=$scratch/ne" "--net=$scratch/netns"
expect "vorlane --mount=$scratch/dir/" "--mount=$scratch/dir/file"
expect "vorlane --root=$scratch/" "--root=$scratch/dir/"
expect "vorlane --root=$scratch/" "--root=$scratch/netns" absent
expect "vorlane --wd=$scratch/d" "--wd=$scratch/dir/"
expect "vorlane --net ech" "echo"
expect "vorlane -t 1 --pid -- ech" "echo"
expect "vorlane --net -- ls --al" "--all"
expect "vorlane --target 1 ls --al" "--all"
expect "vorlane --setuid " ".+" absent

if ((failures)); then
	exit 1
fi
echo "completion: all cases passed"

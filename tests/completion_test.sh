#!/usr/bin/env bash
# Drives the completion in a real bash with bash-completion loaded: first as an interactive
# shell would call it (COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read,
# whose replies readline puts in place of the text after the last "="), then in an interactive
# bash inside tmux, reading the command line as a user sees it after Tab.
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
# Containers come from vorlane --list, which the stub lists a few of.
stub=$(cd "$(dirname "$0")/stub" && pwd)
PATH=$stub:$PATH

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
expect "vorlane --time=$scratch/ne" "$scratch/netns"
expect "vorlane -" "-U"
expect "vorlane -" "--setgid"
expect "vorlane --target $sleeper" "$sleeper"
expect "vorlane -t " "$sleeper"
# Every word offered for a target must be one that vorlane can read, since bash may insert it:
# a pid or a container's reference.
expect "vorlane -t " "[^:]*[^0-9:][^:]*" absent
expect "vorlane -t dock" "docker:web"
expect "vorlane -t podman@al" "podman@alice:cache"
# Names first, then pids; a number, pids alone.
first=$(complete_line "vorlane -t " | head -1)
if [[ $first != *:* ]]; then
	echo "FAIL: 'vorlane -t ' offers '$first' first, not a container's name"
	failures=$((failures + 1))
fi
expect "vorlane -t 1" ".*:.*" absent
expect "vorlane -t " "k8s:shop/cart/app"
expect "vorlane -t " "runc:old" absent
expect "vorlane -t k8s:sh" "shop/cart/app"
# Kernel threads have no namespaces to enter.
expect "vorlane -t 2" "2" absent
expect "vorlane --target=$sleeper" "$sleeper"
expect "vorlane --net=$scratch/ne" "$scratch/netns"
expect "vorlane --mount=$scratch/dir/" "$scratch/dir/file"
expect "vorlane --root=$scratch/" "$scratch/dir/"
expect "vorlane --root=$scratch/" "$scratch/netns" absent
expect "vorlane --wd=$scratch/d" "$scratch/dir/"
expect "vorlane --net ech" "echo"
expect "vorlane -t 1 --pid -- ech" "echo"
expect "vorlane --net -- ls --al" "--all"
# Without "--", vorlane would take the program's options as its own: none is offered, and
# "--" is offered where the program is yet to be typed.
expect "vorlane --target 1 ls --al" ".+" absent
expect "vorlane --target 1 " "--"
expect "vorlane --target 1 " "ls" absent
expect "vorlane --setuid " ".+" absent

if command -v tmux >/dev/null; then
	socket=vorlane-bash-$$
	trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$scratch"; kill "$sleeper" 2>/dev/null' EXIT
	cat >"$scratch/bashrc" <<BASHRC
source /usr/share/bash-completion/bash_completion
source $completion
PS1='bash\$ '
BASHRC
	tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 50 \
		env -i PATH="$stub:/usr/bin:/bin" HOME="$scratch" TERM=xterm bash --noprofile --rcfile "$scratch/bashrc" -i
	screen() { tmux -L "$socket" capture-pane -p -S - -E -; }
	for _ in $(seq 100); do screen | grep -q 'bash\$' && break; sleep 0.1; done
	# typed LINE SHOWN: after LINE and Tab, the command line reads SHOWN.
	typed() {
		local shown
		tmux -L "$socket" send-keys C-u C-l
		tmux -L "$socket" clear-history
		tmux -L "$socket" send-keys -l "$1"
		tmux -L "$socket" send-keys Tab
		for _ in $(seq 50); do
			sleep 0.1
			shown=$(screen | grep 'bash\$' | tail -1)
			[ "$shown" = "bash\$ $2" ] && return 0
		done
		echo "FAIL: '$1' Tab gives '$shown', not 'bash\$ $2'"
		failures=$((failures + 1))
	}
	typed "vorlane --net=$scratch/ne" "vorlane --net=$scratch/netns"
	typed "vorlane --root=$scratch/d" "vorlane --root=$scratch/dir/"
	typed "vorlane --target=$sleeper" "vorlane --target=$sleeper"
	typed "vorlane -t 1 " "vorlane -t 1 --"
	typed "vorlane -t dock" "vorlane -t docker:web"
	typed "vorlane --target=k8s:sh" "vorlane --target=k8s:shop/cart/app"
	# A name chosen by an image's maker reaches the command line quoted, never to be run.
	typed "vorlane -t docker:webz" 'vorlane -t docker:webzz\$\(touch\$\{IFS\}F\)'
	typed "vorlane --target=docker:webz" 'vorlane --target=docker:webzz\$\(touch\$\{IFS\}F\)'
else
	echo "tmux is not installed: the completion was not tried in an interactive bash"
	[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
fi

if ((failures)); then
	exit 1
fi
echo "completion: all cases passed"

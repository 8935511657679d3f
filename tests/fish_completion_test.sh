#!/usr/bin/env bash
# Drives the fish completion in a real fish, with fish's own completions for other programs
# and no user configuration: complete -C gives what fish offers for a command line, one
# candidate a line, with its description after a tab.
set -uo pipefail
completion=$1
if ! command -v fish >/dev/null; then
	echo "fish is not installed"
	[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
	exit 77
fi

scratch=$(mktemp -d)
# Containers come from vorlane --list, which the stub lists a few of.
PATH=$(cd "$(dirname "$0")/stub" && pwd):$PATH
sleep 120 &
sleeper=$!
trap 'kill "$sleeper" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir "$scratch/dir" && touch "$scratch/netns" "$scratch/dir/file"

failures=0
# expect LINE PATTERN [absent]: some candidate (with its description) matches the extended
# regular expression PATTERN (or, with "absent", none does).
expect() {
	local offered
	offered=$(HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
		fish -c 'source $argv[1]; complete -C $argv[2]' "$completion" "$1")
	if [ "${3:-}" = absent ]; then
		grep -Eq -- "$2" <<<"$offered" || return 0
	else
		grep -Eq -- "$2" <<<"$offered" && return 0
	fi
	echo "FAIL: '$1' ${3:-expected} '$2'; offered:"
	printf '%s\n' "$offered" | head -20
	failures=$((failures + 1))
}

tab=$'\t'
expect "vorlane --ta" "^--target${tab}target process to get namespaces from$"
expect "vorlane --no" "^--no-fork${tab}"
expect "vorlane --join" "^--join-cgroup${tab}join the cgroups of the target$"
expect "vorlane --time=$scratch/ne" "^--time=$scratch/netns$"
expect "vorlane -" "^-G${tab}set gid in user namespace$"
expect "vorlane -t " "^$sleeper${tab}sleep$"
expect "vorlane --target=$sleeper" "^--target=$sleeper${tab}sleep$"
expect "vorlane -t dock" "^docker:web${tab}docker container$"
expect "vorlane --target=k8s:" "^--target=k8s:shop/cart/app${tab}k8s container$"
expect "vorlane -t podman@" "^podman@alice:cache${tab}podman@alice container$"
expect "vorlane -t " "^runc:old" absent
expect "vorlane --net=$scratch/ne" "^--net=$scratch/netns$"
expect "vorlane --mount=$scratch/dir/" "^--mount=$scratch/dir/file$"
expect "vorlane --root=$scratch/" "^--root=$scratch/dir/"
expect "vorlane --root=$scratch/" "netns" absent
expect "vorlane --wd=$scratch/d" "^--wd=$scratch/dir/"
expect "vorlane --net ech" "^echo${tab}"
expect "vorlane --net ech" "^--" absent
expect "vorlane -t 1 --pid -- ech" "^echo${tab}"
# After --, the program's own completion, not the commands.
expect "vorlane -t 1 -a -- ip ad" "^address"
expect "vorlane -t 1 -a -- ip ad" "^addgroup" absent
# Kernel threads have no namespaces to enter.
expect "vorlane -t " "^2${tab}kthreadd$" absent
expect "vorlane -- ls $scratch/d" "^$scratch/dir/"
# Without "--", vorlane would take the program's options as its own: none is offered.
expect "vorlane --target 1 ls --al" "^--all" absent
expect "vorlane --setuid " "." absent

# A name chosen by an image's maker reaches the command line quoted, never to be run: in an
# interactive fish inside tmux, as a user sees the line after Tab.
if command -v tmux >/dev/null; then
	socket=vorlane-fish-$$
	trap 'tmux -L "$socket" kill-server 2>/dev/null; kill "$sleeper" 2>/dev/null; rm -rf "$scratch"' EXIT
	tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 20 \
		env -i PATH="$PATH" HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
		TERM=xterm fish --no-config --init-command "source $completion; function fish_prompt; echo 'fish> '; end"
	for _ in $(seq 100); do tmux -L "$socket" capture-pane -p | grep -q '^fish> ' && break; sleep 0.1; done
	tmux -L "$socket" send-keys -l "vorlane -t docker:webz"
	tmux -L "$socket" send-keys Tab
	wanted='fish> vorlane -t docker:webzz\$\(touch\$\{IFS\}F\)'
	for _ in $(seq 50); do
		sleep 0.1
		shown=$(tmux -L "$socket" capture-pane -p | grep '^fish> ' | tail -1 | sed 's/ *$//')
		[ "$shown" = "$wanted" ] && break
	done
	if [ "$shown" != "$wanted" ]; then
		echo "FAIL: 'vorlane -t docker:webz' Tab gives '$shown', not '$wanted'"
		failures=$((failures + 1))
	fi
else
	echo "tmux is not installed: the completion was not tried in an interactive fish"
	[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
fi

if ((failures)); then
	exit 1
fi
echo "fish completion: all cases passed"

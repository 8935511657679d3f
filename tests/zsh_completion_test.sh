#!/usr/bin/env bash
# Drives the zsh completion in a real interactive zsh, with compinit and the completion on
# fpath, inside tmux: the test types a command line and Tab, and reads the screen as a user
# sees it.
set -uo pipefail
completions=$1
vorlane_dir=$2
for tool in zsh tmux; do
	if ! command -v "$tool" >/dev/null; then
		echo "$tool is not installed"
		[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
		exit 77
	fi
done

scratch=$(mktemp -d)
socket=vorlane-zsh-$$
# Containers come from vorlane --list, which the stub lists a few of.
stub=$(cd "$(dirname "$0")/stub" && pwd)
sleep 120 &
first=$!
sleep 120 &
second=$!
trap 'tmux -L "$socket" kill-server 2>/dev/null; kill "$first" "$second" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir "$scratch/dir" && touch "$scratch/netns" "$scratch/dir/file"
cat >"$scratch/.zshrc" <<ZSHRC
fpath=($completions \$fpath)
autoload -Uz compinit && compinit -u -D
PS1='zsh$ '
LISTMAX=10000
ZSHRC
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 60 \
	env -i PATH="$stub:$vorlane_dir:/usr/bin:/bin" HOME="$scratch" ZDOTDIR="$scratch" TERM=xterm zsh -i

# The screen as tmux shows it, history included, without trailing blanks.
screen() { tmux -L "$socket" capture-pane -p -S - -E -; }
for _ in $(seq 100); do screen | grep -q 'zsh\$' && break; sleep 0.1; done

# A prefix shared by both sleepers' ids, so that zsh lists them rather than completes one.
prefix=$first
while [[ $second != "$prefix"* ]]; do prefix=${prefix%?}; done

failures=0
# expect LINE PATTERN [absent]: after LINE and Tab, some line of the screen matches the
# extended regular expression PATTERN (or, with "absent", none does).
expect() {
	local shown found=1
	tmux -L "$socket" send-keys C-u C-l
	tmux -L "$socket" clear-history
	tmux -L "$socket" send-keys -l "$1"
	tmux -L "$socket" send-keys Tab
	for _ in $(seq 30); do
		sleep 0.1
		shown=$(screen)
		grep -Eq -- "$2" <<<"$shown" && { found=0; break; }
	done
	if [ "${3:-}" = absent ]; then
		[ "$found" -ne 0 ] && return 0
	else
		[ "$found" -eq 0 ] && return 0
	fi
	echo "FAIL: '$1' ${3:-expected} '$2'; the screen:"
	grep -v '^$' <<<"$shown"
	failures=$((failures + 1))
}

expect "vorlane --ta" "^zsh\\$ vorlane --target=$"
expect "vorlane --no" "^zsh\\$ vorlane --no-fork$"
expect "vorlane --join" "^zsh\\$ vorlane --join-cgroup$"
expect "vorlane --cgroup=$scratch/ne" "^zsh\\$ vorlane --cgroup=$scratch/netns$"
expect "vorlane -" "^--setgid +-G +-- set gid in user namespace$"
# zsh lists ids with the same command name on one line, before their description.
expect "vorlane -t $prefix" "(^| )$first( .*)? +-- sleep$"
expect "vorlane -t $prefix" "(^| )$second( .*)? +-- sleep$"
expect "vorlane --target=$first" "^zsh\\$ vorlane --target=$first$"
expect "vorlane -t dock" "^zsh\\$ vorlane -t docker:web$"
expect "vorlane --target=k8s:sh" "^zsh\\$ vorlane --target=k8s:shop/cart/app$"
expect "vorlane -t podman@al" "^zsh\\$ vorlane -t podman@alice:cache$"
# A name chosen by an image's maker reaches the command line quoted, never to be run.
expect "vorlane -t docker:webz" '^zsh\$ vorlane -t docker:webzz\\\$\\\(touch\\\$\\\{IFS\\\}F\\\)$'
expect "vorlane -t run" "runc:old" absent
expect "vorlane --net=$scratch/ne" "^zsh\\$ vorlane --net=$scratch/netns$"
expect "vorlane --mount=$scratch/dir/" "^zsh\\$ vorlane --mount=$scratch/dir/file$"
expect "vorlane --root=$scratch/" "^zsh\\$ vorlane --root=$scratch/dir/$"
expect "vorlane --root=$scratch/" "netns" absent
expect "vorlane --wd=$scratch/d" "^zsh\\$ vorlane --wd=$scratch/dir/$"
expect "vorlane --net ech" "^zsh\\$ vorlane --net echo$"
expect "vorlane -t 1 --pid -- ls --al" "^--all +-- "
# Without "--", vorlane would take the program's options as its own: none is offered, and
# "--" is offered where the program is yet to be typed.
expect "vorlane --target 1 ls --al" "^--all +-- " absent
expect "vorlane --target 1 " "^zsh\\$ vorlane --target 1 --$"
expect "vorlane --setuid " "^--" absent
# Kernel threads have no namespaces to enter.
expect "vorlane -t 2" "-- kthreadd" absent

if ((failures)); then
	exit 1
fi
echo "zsh completion: all cases passed"

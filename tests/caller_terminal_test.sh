#!/usr/bin/env bash
# The caller's terminal, in a real terminal (an interactive bash in tmux), against a real runc
# container, with and without a user namespace of its own (mapped to host uid 100000): the
# container's program opens /dev/tty and types a command into it (TIOCSTI), which the caller's
# shell would run once vorlane has ended.
# - Entered plainly, the program stays in the caller's session: the shell runs the command
#   (the control, which shows the attack works here).
# - With -X (input from a pipe, and from the terminal, which gives a terminal of its own) and
#   with --confine, it is in a session of its own: /dev/tty cannot be opened (ENXIO), and the
#   shell runs nothing.
# - A root of the container's with CAP_SYS_PTRACE that stops the program's process the moment
#   it appears finds it without the caller's terminal (with none, or with the terminal of a
#   session of its own), in every round, with -X in the terminal (a terminal of its own) and
#   with input from a pipe.
#
#   caller_terminal_test.sh VORLANE PROBE
set -euo pipefail
vorlane=$1
probe=$2
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "runc needs root"
command -v runc >/dev/null || skip "runc is not installed (tools/deps installs it)"
command -v tmux >/dev/null || skip "tmux is not installed (tools/deps installs it)"
[ "$(cat /proc/sys/dev/tty/legacy_tiocsti 2>/dev/null)" = 1 ] || skip "this kernel refuses TIOCSTI: nothing to type"

dir=$(mktemp -d)
socket=vorlane-caller-terminal-$$
ids=()
cleanup() {
	tmux -L "$socket" kill-server 2>/dev/null || true
	for id in "${ids[@]}"; do
		runc kill "$id" KILL >/dev/null 2>&1 || true
		runc delete --force "$id" >/dev/null 2>&1 || true
	done
	rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"

# start_container ID [USER_NAMESPACE]: a container of the probe, paused, as its root; with a
# second word, with a user namespace that maps its ids to 100000 and up.
start_container() {
	local id=$1 bundle=$dir/$1 user_namespace="" mappings=""
	mkdir -p "$bundle/rootfs/proc" "$bundle/rootfs/dev"
	cp "$probe" "$bundle/rootfs/probe"
	if [ -n "${2:-}" ]; then
		user_namespace=', {"type": "user"}'
		mappings='"uidMappings": [{"containerID": 0, "hostID": 100000, "size": 65536}],
			"gidMappings": [{"containerID": 0, "hostID": 100000, "size": 65536}],'
	fi
	cat >"$bundle/config.json" <<END
{
	"ociVersion": "1.0.2",
	"process": {
		"user": {"uid": 0, "gid": 0},
		"args": ["/probe", "pause"],
		"env": ["PATH=/bin"],
		"cwd": "/",
		"capabilities": {
			"bounding": ["CAP_CHOWN", "CAP_KILL", "CAP_SYS_PTRACE", "CAP_DAC_OVERRIDE"],
			"effective": ["CAP_CHOWN", "CAP_KILL"],
			"permitted": ["CAP_CHOWN", "CAP_KILL"]
		}
	},
	"root": {"path": "rootfs", "readonly": true},
	"hostname": "$id",
	"mounts": [
		{"destination": "/proc", "type": "proc", "source": "proc"},
		{"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755"]},
		{"destination": "/dev/pts", "type": "devpts", "source": "devpts",
		 "options": ["nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"]}
	],
	"linux": {
		$mappings
		"namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}$user_namespace]
	}
}
END
	ids+=("$id")
	runc run --detach --bundle "$bundle" "$id" </dev/null >/dev/null 2>"$bundle/run.err" ||
		skip "runc cannot start a container here: $(cat "$bundle/run.err")"
}

screen() { tmux -L "$socket" capture-pane -p -J -S - -E -; }
# Types a command line into the terminal.
type_line() { tmux -L "$socket" send-keys -l "$1"$'\n'; }
# Waits, for 20 seconds at the most, until a line of the screen is the text given.
wait_for_line() {
	for _ in $(seq 200); do
		screen | grep -qxF -- "$1" && return 0
		sleep 0.1
	done
	echo "no line \"$1\" on the screen:"
	screen
	exit 1
}

# Waits, for 30 seconds at the most, until the hijacker has said what it caught (also in the
# caller's shell, where it ends the program's input).
until_caught() {
	for _ in $(seq 300); do
		[ "$(wc -l <"$dir/hijack")" -ge 2 ] && return
		sleep 0.1
	done
}
tmux -L "$socket" -f /dev/null new-session -d -x 400 -y 50 \
	"env -i PATH=$PATH TERM=screen PS1='test\$ ' ASAN_OPTIONS=detect_leaks=0 bash --norc --noprofile -i"
type_line "dir=$dir; $(declare -f until_caught); echo ready"
wait_for_line ready

for variant in rootful user-namespace; do
	id=vorlane-tty-$variant-$$
	if [ "$variant" = rootful ]; then start_container "$id"; else start_container "$id" user; fi
	pid=$(runc state "$id" | sed -n 's/^\s*"pid": \([0-9]*\),$/\1/p')
	# Each variant reads a screen of its own.
	type_line "clear; echo start-$variant"
	wait_for_line "start-$variant"
	tmux -L "$socket" clear-history

	# The rounds, each with its own number in the command typed, so that the screen tells
	# which of them the caller's shell ran: the command line shows INJ$((N))ECTED, the shell's
	# run of it INJNECTED.
	inject() { echo "/probe inject \$'echo INJ\$(($1))ECTED\\n' /dev/tty"; }
	# Each ends with its status: 0 where the program typed, 1 where it could not open /dev/tty
	# (which it says in its output, kept in a file).
	type_line "$vorlane -t $pid --all -r -w -- $(inject 1) </dev/null; echo done-$variant-1-\$?"
	wait_for_line done-$variant-1-0
	type_line "echo x | $vorlane -t runc:$id -X -- $(inject 2) >$dir/out-2 2>&1; echo done-$variant-2-\$?"
	wait_for_line done-$variant-2-1
	type_line "$vorlane -t runc:$id --all --confine -- $(inject 3) </dev/null >$dir/out-3 2>&1; echo done-$variant-3-\$?"
	wait_for_line done-$variant-3-1
	type_line "$vorlane -t runc:$id -X -- $(inject 4); echo done-$variant-4-\$?"
	wait_for_line done-$variant-4-0
	type_line "echo end-$variant"
	wait_for_line "end-$variant"
	shown=$(screen)
	if ! grep -qx INJ1ECTED <<<"$shown"; then
		echo "$variant: the control failed: the caller's shell did not run what the plainly entered program typed"
		echo "$shown"
		exit 1
	fi
	for round in 2 3 4; do
		if grep -qx "INJ${round}ECTED" <<<"$shown"; then
			echo "$variant: the caller's shell ran what the contained program of round $round typed:"
			echo "$shown"
			exit 1
		fi
	done
	for round in 2 3; do
		if [ "$(cat "$dir/out-$round")" != "open /dev/tty: 6" ]; then
			echo "$variant: the contained program of round $round opened the caller's terminal as /dev/tty:"
			cat "$dir/out-$round"
			exit 1
		fi
	done
	echo "$variant: typed into /dev/tty, the caller's shell ran the plainly entered program's line, and none of -X's (piped or in the terminal) nor --confine's"

	# The program's process as the container's root first sees it: never holding the caller's
	# terminal, whenever it is caught.
	for round in $(seq 5); do
		for input in terminal pipe; do
			runc exec --user 0:0 --cap CAP_SYS_PTRACE --cap CAP_DAC_OVERRIDE "$id" /probe hijack >"$dir/hijack" 2>&1 &
			hijacker=$!
			for _ in $(seq 200); do
				grep -q watching "$dir/hijack" && break
				sleep 0.1
			done
			# The program waits for the end of its input, which comes once the hijacker has
			# said what it caught, so that it is there to be caught on a busy machine too.
			if [ "$input" = terminal ]; then
				type_line "$vorlane -t runc:$id -X -- /probe wait 0; echo caught-$variant-$round-$input-\$?"
				until_caught
				tmux -L "$socket" send-keys C-d
			else
				type_line "until_caught | $vorlane -t runc:$id -X -- /probe wait 0; echo caught-$variant-$round-$input-\$?"
			fi
			wait_for_line "caught-$variant-$round-$input-0"
			wait "$hijacker" || true
			caught=$(sed -n 2p "$dir/hijack")
			# Inside a user namespace of its own the container's root may not trace a process
			# that is not dumpable (EPERM): that is caught with nothing.
			if [[ "$variant" = user-namespace && "$caught" =~ ^cannot\ stop\ [0-9]+:\ 1$ ]]; then
				echo "$caught" >>"$dir/caught-$variant"
				continue
			fi
			if ! [[ "$caught" =~ ^mount=.*\ tty=(none|own)$ ]]; then
				echo "$variant, round $round, input from the $input: the container caught the program's process with the caller's terminal:"
				cat "$dir/hijack"
				exit 1
			fi
			echo "$caught" >>"$dir/caught-$variant"
		done
	done
	echo "$variant: the container's root lay in wait for the program's process 10 times, and never caught it with the caller's terminal; it caught:"
	sort "$dir/caught-$variant" | uniq -c
done

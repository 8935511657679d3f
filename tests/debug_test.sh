#!/usr/bin/env bash
# --debug against a real runc container whose root holds one static program and nothing else
# (no shell, no libc): by its name and by its pid, with the new mount API and, under the
# older_kernel wrapper, without it. What the session's program sees: the container's
# namespaces but its mount namespace, its processes alone in /proc (pid 1 its program, which
# strace and gdb attach to), its root at /container (also $VORLANE_ROOT) where the program
# starts in its working directory and what it writes lands, the host's tools, its network's
# devices in /sys and its /etc/hosts, the caller's PATH and TERM and nothing else of the
# caller's environment, a tracer's privileges (the container's own with --confine), the
# container's masks over /proc kept (its /proc/sys read-only, /proc/timer_list empty); the
# container's and the caller's mount tables unchanged; nothing left behind; the status
# relayed. Then, as a hostile container would, its root with CAP_SYS_PTRACE walks /proc/*/root
# of every process it sees during a session and tries to read the host's secrets and to write
# into the host's places: through a debug session it reaches nothing, through the same
# program entered in the caller's mount namespace (the control) it reaches them. Skips
# (status 77) only where runc cannot start a container here, and says why.
#
#   debug_test.sh VORLANE PROBE OLDER_KERNEL
set -euo pipefail
vorlane=$1
probe=$2
older_kernel=$3
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "runc needs root"
command -v runc >/dev/null || skip "runc is not installed (tools/deps installs it)"
for tool in strace gdb ip ps; do
	command -v $tool >/dev/null || skip "$tool is not installed (tools/deps installs it)"
done

bundle=$(mktemp -d)
id=vorlane-debug-$$
tag=$$
escape_places=(/ /tmp /root /etc /usr/local/bin /var/tmp /run)
cleanup() {
	runc kill "$id" KILL >/dev/null 2>&1 || true
	runc delete --force "$id" >/dev/null 2>&1 || true
	for place in "${escape_places[@]}"; do
		rm -f "${place%/}/vorlane-escape-$tag"
	done
	rm -f "/root/vorlane-secret-$tag"
	rm -rf "$bundle"
}
trap cleanup EXIT

mkdir -p "$bundle/rootfs/work" "$bundle/rootfs/proc" "$bundle/rootfs/dev" "$bundle/rootfs/etc" \
	"$bundle/rootfs/data" "$bundle/rootfs/sys"
cp "$probe" "$bundle/rootfs/probe"
echo "10.9.8.7 inside-the-container" >"$bundle/rootfs/etc/hosts"
cat >"$bundle/config.json" <<'END'
{
	"ociVersion": "1.0.2",
	"process": {
		"terminal": false,
		"user": {"uid": 0, "gid": 0},
		"args": ["/probe", "pause"],
		"env": ["PATH=/", "MARK=container"],
		"cwd": "/work",
		"capabilities": {
			"bounding": ["CAP_CHOWN", "CAP_KILL"],
			"effective": ["CAP_CHOWN", "CAP_KILL"],
			"permitted": ["CAP_CHOWN", "CAP_KILL"]
		}
	},
	"root": {"path": "rootfs", "readonly": true},
	"hostname": "debugged",
	"mounts": [
		{"destination": "/proc", "type": "proc", "source": "proc"},
		{"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755", "size=65536k"]},
		{"destination": "/dev/pts", "type": "devpts", "source": "devpts",
		 "options": ["nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"]},
		{"destination": "/data", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "size=1024k"]}
	],
	"linux": {
		"namespaces": [
			{"type": "pid"}, {"type": "network"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"},
			{"type": "cgroup"}
		],
		"readonlyPaths": ["/proc/sys"],
		"maskedPaths": ["/proc/timer_list"]
	}
}
END
if ! runc run --detach --bundle "$bundle" "$id" </dev/null >/dev/null 2>"$bundle/run.err"; then
	skip "runc cannot start a container here: $(cat "$bundle/run.err")"
fi
pid=$(runc state "$id" | sed -n 's/^\s*"pid": \([0-9]*\),$/\1/p')

fail() {
	echo "$*"
	exit 1
}

# What the session's program reports, one fact a line.
report='
	for kind in net pid uts ipc cgroup mnt; do echo "ns $kind $(readlink /proc/self/ns/$kind)"; done
	echo "processes $(ls /proc | grep -c "^[0-9]")"
	echo "first $(cat /proc/1/comm)"
	echo "root $VORLANE_ROOT"
	echo "cwd $(pwd)"
	echo "host-name $(cat /proc/sys/kernel/hostname)"
	echo "hosts $(cat /etc/hosts)"
	echo "devices $(ls /sys/class/net | tr "\n" " ")"
	echo "links $(ip -o link | cut -d" " -f2 | tr "\n" " ")"
	strace -p 1 -o /dev/null 2>/dev/null & tracer=$!
	i=0; while [ "$(grep TracerPid /proc/1/status | cut -f2)" = 0 ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
	[ "$(grep TracerPid /proc/1/status | cut -f2)" != 0 ] && echo "strace attached"
	kill $tracer; wait $tracer 2>/dev/null
	timeout 60 gdb -batch -p 1 -ex "info inferiors" 2>/dev/null | grep -q "process 1 " && echo "gdb attached"
	echo "shadow $(cat /etc/shadow 2>&1 >/dev/null | sed "s/.*: //")"
	echo "home-dirs $(ls -d /root /home /var/lib /run 2>/dev/null | wc -l)"
	echo "environment $(env | cut -d= -f1 | sort | tr "\n" " ")"
	echo "write-root $(touch $VORLANE_ROOT/written 2>&1 | sed "s/.*: //")"
	touch $VORLANE_ROOT/data/written-by-debug && echo "write-data done"
	echo "ids $(id -u) $(grep CapEff /proc/self/status | cut -f2)"
	echo "proc-sys $(awk "\$5 == \"/proc/sys\" { split(\$6, o, \",\"); print o[1] }" /proc/self/mountinfo)"
	echo "timer-list $(wc -c </proc/timer_list)"
'
expected_report() {
	local kind
	for kind in net pid uts ipc cgroup; do
		echo "ns $kind $(readlink "/proc/$pid/ns/$kind")"
	done
}

# check_session TARGET [WRAPPER...]: a session by TARGET reports what the container holds.
check_session() {
	local target=$1 shown
	shift
	local mounts_before own_before
	mounts_before=$(cat "/proc/$pid/mountinfo")
	own_before=$(cat /proc/self/mountinfo)
	# What the session writes, each session anew.
	rm -f "/proc/$pid/root/data/written-by-debug"
	shown=$(SECRET_OF_THE_CALLER=x TERM=vt100 SHELL=/bin/sh "$@" "$vorlane" -t "$target" --debug -- sh -c "$report" </dev/null 2>&1)
	[ "$(expected_report)" = "$(grep -E '^ns (net|pid|uts|ipc|cgroup) ' <<<"$shown")" ] ||
		fail "the namespaces differ from the container's ($(expected_report | tr '\n' ' ')): $shown"
	local own
	own=$(grep "^ns mnt " <<<"$shown" | cut -d' ' -f3)
	[ "$own" != "$(readlink "/proc/$pid/ns/mnt")" ] && [ "$own" != "$(readlink /proc/self/ns/mnt)" ] ||
		fail "the mount namespace is not the session's own: $own"
	# Its own three (the reaper, sh and what it runs) beside the container's one.
	local line
	for line in "first probe" "root /container" "cwd /container/work" "host-name debugged" \
		"hosts 10.9.8.7 inside-the-container" "devices lo " "links lo: " "strace attached" "gdb attached" \
		"shadow No such file or directory" "home-dirs 0" \
		"environment HOME PATH PWD SHELL TERM VORLANE_ROOT " "write-root Read-only file system" \
		"write-data done" "ids 0 0000000000080021" "proc-sys ro" "timer-list 0"; do
		grep -qxF "$line" <<<"$shown" || fail "vorlane -t $target --debug${*:+ under $*}: no line \"$line\" in:
$shown"
	done
	grep -Eqx "processes [4-7]" <<<"$shown" || fail "not the container's processes alone: $shown"
	[ "$(runc exec "$id" /probe open /data/written-by-debug)" = 0 ] || fail "the write did not land in the container"
	[ "$mounts_before" = "$(cat "/proc/$pid/mountinfo")" ] || fail "the container's mount table changed"
	[ "$own_before" = "$(cat /proc/self/mountinfo)" ] || fail "the caller's mount table changed"
	echo "vorlane -t $target --debug${*:+ under $*}:"
	echo "$shown" | grep -v '^ns '
}

check_session "runc:$id"
check_session "$pid"
check_session "runc:$id" "$older_kernel"

# The status is relayed; a background job the program leaves, and a process that left its
# parent, are ended and collected: nothing stays in the container, no zombie with its first
# process.
for case in "exit 3:3" "kill -TERM \$\$:143"; do
	"$vorlane" -t "runc:$id" --debug -- sh -c "${case%%:*}" </dev/null && status=0 || status=$?
	[ "$status" = "${case#*:}" ] || fail "sh -c '${case%%:*}': status $status"
done
echo "statuses relayed: exit 3 as 3, death by SIGTERM as 143"

# The session's reaper is seen by the container (it has no user namespace, so its root could
# write vorlane's file): its file is the sealed copy of the start stub, never vorlane's.
reaper_file=$("$vorlane" -t "runc:$id" --debug -- sh -c 'readlink /proc/$PPID/exe' </dev/null)
[ "$reaper_file" = "/memfd:vorlane-start (deleted)" ] || fail "the reaper runs $reaper_file"
echo "the reaper runs $reaper_file"
"$vorlane" -t "runc:$id" --debug -- sh -c 'sleep 1000 & (sleep 1001 &); exit 0' </dev/null
left=$(runc ps --format json "$id")
children=$(cat "/proc/$pid/task/$pid/children")
[ "$left" = "[$pid]" ] && [ -z "$children" ] || fail "left in the container: $left; children of its first process: $children"
echo "after a session that left two background processes: the container holds $left; its first process has no child"

# --confine: the container's own privileges in place of a tracer's.
confined=$("$vorlane" -t "runc:$id" --debug --confine -- sh -c 'grep -E "^(CapEff|NoNewPrivs|Seccomp):" /proc/self/status' </dev/null)
[ "$(tr -s '\t\n' '  ' <<<"$confined")" = "CapEff: 0000000000000021 NoNewPrivs: 0 Seccomp: 0 " ] ||
	fail "vorlane --debug --confine: $confined"
echo "with --confine: $(tr '\t\n' ' ' <<<"$confined")"

# In a terminal: a terminal of the container's own devpts, with job control.
shown=$(script -qec "$vorlane -t runc:$id --debug -- sh -c 'tty; ps -o stat= -p \$\$'" /dev/null </dev/null | tr -d '\r' | sed 's/\^@//g')
grep -qx "/dev/pts/[0-9]*" <<<"$shown" && grep -q "+" <<<"$shown" || fail "in a terminal: $shown"
echo "in a terminal: $(tr '\n' ' ' <<<"$shown")"

# As a hostile container would: its root, with CAP_SYS_PTRACE and CAP_DAC_OVERRIDE, walks
# /proc/*/root of every process it sees while a session runs (until it has walked the
# session's program, cat, which waits for its input to end).
echo "a secret of the host's" >"/root/vorlane-secret-$tag"
walk_during() {
	local walk_input session_input
	mkfifo "$bundle/walk" "$bundle/session"
	exec {walk_input}<>"$bundle/walk" {session_input}<>"$bundle/session"
	runc exec --user 0:0 --cap CAP_SYS_PTRACE --cap CAP_DAC_OVERRIDE "$id" /probe escape "$tag" \
		<"$bundle/walk" >"$bundle/walked" 2>&1 {walk_input}>&- {session_input}>&- &
	local walker=$!
	"$@" -- cat <"$bundle/session" >/dev/null 2>&1 {walk_input}>&- {session_input}>&- &
	local session=$!
	for _ in $(seq 300); do
		grep -qx "walked cat" "$bundle/walked" && break
		sleep 0.1
	done
	exec {session_input}>&- {walk_input}>&-
	wait "$session" || true
	wait "$walker" || true
	rm -f "$bundle/walk" "$bundle/session"
	grep -qx "walked cat" "$bundle/walked" || fail "the walker never saw the session's program: $(cat "$bundle/walked")"
}
walk_during "$vorlane" -t "runc:$id" --debug
# (The session's own /tmp, a tmpfs of its view, is the only place it may write.)
if grep -q "^reached read" "$bundle/walked"; then
	fail "through a debug session the container reached: $(grep '^reached' "$bundle/walked")"
fi
for place in "${escape_places[@]}"; do
	[ ! -e "${place%/}/vorlane-escape-$tag" ] || fail "a file appeared in the host's $place"
done
echo "through a debug session, a container with CAP_SYS_PTRACE walked $(grep -c "^walked" "$bundle/walked") kinds of process and reached no secret and no place of the host's"
walk_during "$vorlane" -t "$pid" -n -p -u -i -C
reached=$(grep '^reached' "$bundle/walked" | sort | tr '\n' ' ')
for what in "read /etc/shadow" "read /root/vorlane-secret-$tag" "write /tmp" "write /root" "write /etc"; do
	grep -q "reached $what " <<<"$reached " || fail "the control did not reach $what: $reached"
done
echo "through the same program entered in the caller's mount namespace (the control): $reached"

#!/usr/bin/env bash
# A real runc container (a root holding only the static test probe; namespaces pid, net, ipc,
# uts, mount and cgroup; a user of 1000 with two more groups, three capabilities, no_new_privs,
# a lower limit of open files, a higher OOM score adjustment and a seccomp filter that fails
# mknodat) is entered once by runc exec and once by vorlane --all --root --wd --join-cgroup
# --env, with and without --confine: the probe's view of its namespaces, cgroups, environment,
# working directory and host name must be the same, and with --confine also its ids, groups,
# capabilities, no_new_privs, seccomp state, limits, OOM score adjustment and the rest of its
# status entry. Skips (status 77) only where runc cannot start a container here, and says why.
# Last, the container's root, given CAP_SYS_PTRACE, lies in wait for vorlane's process, as a
# hostile container would.
#
#   runc_test.sh VORLANE PROBE
set -euo pipefail
vorlane=$1
probe=$2
# In a sanitizer build the leak check at exit stops the process with ptrace, which hangs once
# vorlane is inside other namespaces; the command allocates nothing worth checking.
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "runc needs root"
command -v runc >/dev/null || skip "runc is not installed (tools/deps installs it)"

bundle=$(mktemp -d)
id=vorlane-test-$$
exec_name="runc exec"
cleanup() {
	for each in "$id" "$id-drift"; do
		runc kill "$each" KILL >/dev/null 2>&1 || true
		runc delete --force "$each" >/dev/null 2>&1 || true
	done
	rm -rf "$bundle"
}
trap cleanup EXIT

mkdir -p "$bundle/rootfs/work" "$bundle/rootfs/proc" "$bundle/rootfs/dev"
cp "$probe" "$bundle/rootfs/probe"
# The container's configuration: the probe pauses in /work under the host name runc-test,
# with a marked environment and namespaces of its own, a cgroup namespace among them.
cat >"$bundle/config.json" <<'END'
{
	"ociVersion": "1.0.2",
	"process": {
		"terminal": false,
		"user": {"uid": 1000, "gid": 1000, "additionalGids": [10, 20]},
		"args": ["/probe", "pause"],
		"env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm", "MARK=container"],
		"cwd": "/work",
		"capabilities": {
			"bounding": ["CAP_CHOWN", "CAP_KILL", "CAP_NET_BIND_SERVICE"],
			"effective": ["CAP_CHOWN", "CAP_KILL", "CAP_NET_BIND_SERVICE"],
			"inheritable": ["CAP_CHOWN", "CAP_KILL", "CAP_NET_BIND_SERVICE"],
			"permitted": ["CAP_CHOWN", "CAP_KILL", "CAP_NET_BIND_SERVICE"],
			"ambient": ["CAP_CHOWN", "CAP_KILL", "CAP_NET_BIND_SERVICE"]
		},
		"noNewPrivileges": true,
		"rlimits": [{"type": "RLIMIT_NOFILE", "hard": 99, "soft": 99}],
		"oomScoreAdj": 500
	},
	"root": {"path": "rootfs", "readonly": true},
	"hostname": "runc-test",
	"mounts": [
		{"destination": "/proc", "type": "proc", "source": "proc"},
		{"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=755", "size=65536k"]}
	],
	"linux": {
		"namespaces": [
			{"type": "pid"}, {"type": "network"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"},
			{"type": "cgroup"}
		],
		"seccomp": {
			"defaultAction": "SCMP_ACT_ALLOW",
			"architectures": ["SCMP_ARCH_X86_64", "SCMP_ARCH_AARCH64"],
			"syscalls": [{"names": ["mknodat"], "action": "SCMP_ACT_ERRNO", "errnoRet": 93}]
		}
	}
}
END
# The container's process keeps runc's standard streams: none of them may be a pipe of ours.
if ! runc run --detach --bundle "$bundle" "$id" </dev/null >/dev/null 2>"$bundle/run.err"; then
	skip "runc cannot start a container here: $(cat "$bundle/run.err")"
fi
pid=$(runc state "$id" | sed -n 's/^\s*"pid": \([0-9]*\),$/\1/p')

# The probe's report, through runc exec and through vorlane with the options given.
compare() {
	local report=$1
	shift
	from_runc=$(runc exec "$id" /probe $report 2>&1)
	from_vorlane=$("$vorlane" -t "${target:-$pid}" --all -r -w -c -e "$@" -- /probe $report 2>&1)
	if [ "$from_runc" != "$from_vorlane" ]; then
		echo "vorlane${*:+ $*} differs from runc exec in /probe $report:"
		diff <(echo "$from_runc") <(echo "$from_vorlane") || true
		exit 1
	fi
	echo "/probe $report, the same through runc exec and vorlane${*:+ $*}:"
	echo "$from_vorlane"
}

mknodat=$(printf '#include <sys/syscall.h>\nSYS_mknodat\n' | cpp -P | tail -1)
grep -qx 'runc-test' <<<"$(runc exec "$id" /probe container 2>&1)" || {
	echo "runc exec did not report the container:"
	runc exec "$id" /probe container
	exit 1
}
compare container
compare container --confine
compare "privileges $mknodat" --confine
compare oom --confine
compare status --confine
# By its name, from runc's state alone, and listed with its pid; with --as-exec alone, all that
# runc exec gives (its input is no terminal here: no --pty).
target=runc:$id compare status --confine
# Named, with nothing asked of it, the container is entered as runc exec enters it too.
from_runc=$(runc exec "$id" /probe status 2>&1)
for options in -X ""; do
	# shellcheck disable=SC2086 # no word where no option is given
	from_vorlane=$("$vorlane" -t "runc:$id" $options -- /probe status 2>&1)
	if [ "$from_runc" != "$from_vorlane" ]; then
		echo "vorlane -t runc:$id ${options:-with no option} differs from runc exec in /probe status:"
		diff <(echo "$from_runc") <(echo "$from_vorlane") || true
		exit 1
	fi
	echo "/probe status, the same through runc exec and vorlane -t runc:$id ${options:-with no option}"
done

# A container of the same configuration whose first process changed its environment and
# working directory before it started its program: -X starts from the configuration, as runc
# exec does.
mkdir "$bundle/drift"
sed -e 's|"args": \["/probe", "pause"\]|"args": ["/probe", "drift", "/dev"]|' \
	-e "s|\"path\": \"rootfs\"|\"path\": \"$bundle/rootfs\"|" "$bundle/config.json" >"$bundle/drift/config.json"
runc run --detach --bundle "$bundle/drift" "$id-drift" </dev/null >/dev/null
drift_same_as_exec "runc:$id-drift" "$(runc state "$id-drift" | sed -n 's/^\s*"pid": \([0-9]*\),$/\1/p')" \
	runc exec "$id-drift"

# A program that the container does not hold is said to be missing there.
missing=$("$vorlane" -t "runc:$id" -X -- /nonexistent 2>&1) && status=0 || status=$?
if [ "$status" != 1 ] || [ "$missing" != "vorlane: failed to execute /nonexistent: not found in the container" ]; then
	echo "vorlane -t runc:$id -X -- /nonexistent: status $status: $missing"
	exit 1
fi
echo "vorlane -t runc:$id -X -- /nonexistent: $missing"
listed=$("$vorlane" --list | grep "^runc	$id	")
if [ "$listed" != "runc	$id	$id	$pid	running" ]; then
	echo "vorlane --list shows the container as: $listed"
	exit 1
fi
echo "vorlane --list: $listed"
# For a person, in a terminal: a header and columns.
shown=$(script -qec "$vorlane --list runc" /dev/null </dev/null | tr -d '\r')
if [ "$(sed -n 1p <<<"$shown" | tr -s ' ')" != "RUNTIME NAME ID PID STATE" ] ||
	! grep -Eqx "runc +$id +$id +$pid +running" <<<"$shown"; then
	echo "vorlane --list runc in a terminal shows:"
	echo "$shown"
	exit 1
fi
echo "vorlane --list runc in a terminal:"
echo "$shown"

# As a hostile container would: its root, given CAP_SYS_PTRACE and CAP_DAC_OVERRIDE, lies in wait for vorlane's
# process, stops it the moment it appears and looks at what it holds. Whenever it is caught,
# before its exec or after (the program waits for its input to end, so that it is there to be
# caught on a busy machine too), that process must already be in the container's mount
# namespace and root, and hold what the program holds: the container user's id and
# capabilities, no descriptor but 0 to 2.
expected="mount=ours root=ours fds=0,1,2 uid=1000 effective=0000000000000421 tty=none"
# Waits, for 30 seconds at the most, until the hijacker has said what it caught.
until_caught() {
	for _ in $(seq 300); do
		[ "$(wc -l <"$bundle/hijack")" -ge 2 ] && return
		sleep 0.1
	done
}
for round in $(seq 10); do
	runc exec --user 0:0 --cap CAP_SYS_PTRACE --cap CAP_DAC_OVERRIDE "$id" /probe hijack >"$bundle/hijack" 2>&1 &
	hijacker=$!
	for _ in $(seq 200); do
		grep -q watching "$bundle/hijack" && break
		sleep 0.1
	done
	until_caught | "$vorlane" -t "$pid" --all -r -w -c -e --confine -- /probe wait 0 || true
	wait "$hijacker" || true
	caught=$(sed -n 2p "$bundle/hijack")
	if [ "$caught" != "$expected" ]; then
		echo "round $round: the container caught vorlane's process before it was complete:"
		cat "$bundle/hijack"
		exit 1
	fi
done
echo "what the container's root with CAP_SYS_PTRACE caught, in each of 10 rounds:"
echo "$expected"

# With -c only the program enters the container's cgroups: the waiting parent counts against
# none of its limits, and the runtime lists the program alone beside the container's own.
mkfifo "$bundle/hold"
exec {hold}<>"$bundle/hold"
"$vorlane" -t "$pid" --all -c -- /probe wait 0 <"$bundle/hold" {hold}>&- &
entered=$!
for _ in $(seq 200); do
	[ "$(runc ps --format json "$id" | tr -cd ',' | wc -c)" -ge 1 ] && break
	sleep 0.1
done
listed=""
for member in $(runc ps --format json "$id" | tr -d '[]' | tr ',' ' '); do
	listed+="$(cat "/proc/$member/comm") "
done
exec {hold}>&-
wait "$entered" || true
if [ "$listed" != "probe probe " ]; then
	echo "runc ps lists more than the container's own process and the program: $listed"
	exit 1
fi
echo "runc ps, with vorlane -c running: $listed"

# A paused container is refused at once, before anything is joined, where the run would enter
# its frozen cgroups (-c) or need it to stop for ptrace (--confine reads its seccomp filters):
# a process of vorlane's would freeze there beyond the reach of SIGKILL. runc exec refuses too.
runc pause "$id"
for options in "--all -c" "--confine"; do
	# shellcheck disable=SC2086 # the options' words
	paused=$(timeout -s KILL 10 "$vorlane" -t "$pid" $options -- /probe exit 0 2>&1) && status=0 || status=$?
	if [ "$status" != 1 ] || ! grep -qx "vorlane: cannot enter the target: cgroup .* is frozen (a paused container)" <<<"$paused"; then
		echo "vorlane $options against a paused container: status $status:"
		echo "$paused"
		runc resume "$id"
		exit 1
	fi
	echo "vorlane $options against a paused container: $paused"
done
# By its name, a paused container is refused whatever the run would enter, and listed so.
paused=$(timeout -s KILL 10 "$vorlane" -t "runc:$id" -- /probe exit 0 2>&1) && status=0 || status=$?
listed=$("$vorlane" --list | grep "^runc	$id	")
runc resume "$id"
if [ "$status" != 1 ] || [ "$paused" != "vorlane: container runc:$id is paused" ] ||
	[ "$listed" != "runc	$id	$id	$pid	paused" ]; then
	echo "vorlane -t runc:$id against a paused container: status $status: $paused; listed as: $listed"
	exit 1
fi
echo "vorlane -t runc:$id against a paused container: $paused; listed as: $listed"

#!/usr/bin/env bash
# A real containerd container (ctr run with a root holding only the static test probe, in a
# containerd namespace of the test's own; containerd's defaults otherwise) is entered by ctr
# task exec and by vorlane -t containerd:NAMESPACE/ID --as-exec: the probe's view of its
# namespaces, cgroups, environment, working directory, host name, ids, capabilities, limits
# and the rest of its status entry must be the same. Then the daemon hangs (stopped by
# SIGSTOP: ctr waits for it) and is gone (the container lives on in its shim): vorlane,
# which reads the runtime's files alone, still enters the container and sees the same.
# Starts its own containerd where none runs, and stops it again. Skips (status 77) only
# where containerd cannot start a container here, and says why.
#
#   containerd_test.sh VORLANE PROBE
set -euo pipefail
vorlane=$1
probe=$2
export ASAN_OPTIONS=detect_leaks=0

skip() {
	echo "skipped: $*"
	[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
	exit 77
}
[ "$(id -u)" = 0 ] || skip "containerd needs root"
command -v containerd >/dev/null && command -v ctr >/dev/null ||
	skip "containerd is not installed (tools/deps installs it)"

root=$(mktemp -d)
space=vorlane-test-$$
id=probe
ctr=(ctr --namespace "$space")
daemon=
start_daemon() {
	containerd >>"$root/containerd.log" 2>&1 &
	daemon=$!
	for _ in $(seq 300); do
		ctr version >/dev/null 2>&1 && return 0
		kill -0 "$daemon" 2>/dev/null || break
		sleep 0.1
	done
	return 1
}
stop_daemon() {
	kill -CONT "$daemon" 2>/dev/null || true
	kill -TERM "$daemon" 2>/dev/null || true
	wait "$daemon" 2>/dev/null || true
}
cleanup() {
	[ -n "$daemon" ] && kill -CONT "$daemon" 2>/dev/null
	if ctr version >/dev/null 2>&1 || { [ -n "$daemon" ] && start_daemon; }; then
		"${ctr[@]}" task kill --signal KILL "$id" >/dev/null 2>&1 || true
		for _ in $(seq 100); do
			"${ctr[@]}" task delete "$id" >/dev/null 2>&1 && break
			sleep 0.1
		done
		"${ctr[@]}" container delete "$id" >/dev/null 2>&1 || true
		ctr namespace remove "$space" >/dev/null 2>&1 || true
	fi
	rmdir "/run/containerd/runc/$space" 2>/dev/null || true
	[ -n "$daemon" ] && stop_daemon
	rm -rf "$root"
}
trap cleanup EXIT

if ! ctr version >/dev/null 2>&1; then
	start_daemon || skip "containerd does not start here: $(tail -3 "$root/containerd.log")"
fi
mkdir -p "$root/tree/work" "$root/tree/proc" "$root/tree/dev"
cp "$probe" "$root/tree/probe"
if ! "${ctr[@]}" run --detach --null-io --cwd /work --env MARK=container --rootfs "$root/tree" "$id" /probe pause \
	>/dev/null 2>"$root/run.err"; then
	skip "containerd cannot start a container here: $(cat "$root/run.err")"
fi
pid=$("${ctr[@]}" task list | awk -v id="$id" '$1 == id { print $2 }')

declare -A through_ctr
for report in container status oom; do
	through_ctr[$report]=$("${ctr[@]}" task exec --exec-id "$report" "$id" /probe $report 2>&1)
done
# same_as_ctr_exec TARGET WHEN: vorlane -t TARGET -X shows what ctr task exec showed.
same_as_ctr_exec() {
	for report in container status oom; do
		from_vorlane=$("$vorlane" -t "$1" -X -- /probe $report 2>&1)
		if [ "${through_ctr[$report]}" != "$from_vorlane" ]; then
			echo "vorlane -t $1 -X $2 differs from ctr task exec in /probe $report:"
			diff <(echo "${through_ctr[$report]}") <(echo "$from_vorlane") || true
			exit 1
		fi
	done
	echo "/probe container, status and oom: the same through ctr task exec and vorlane -t $1 -X $2"
}
same_as_ctr_exec "containerd:$space/$id" ""
same_as_ctr_exec "$space/$id" ""
echo "${through_ctr[container]}"

listed=$("$vorlane" --list | grep "^containerd	$space/$id	")
if [ "$listed" != "containerd	$space/$id	$space/$id	$pid	running" ]; then
	echo "vorlane --list shows the container as: $listed"
	exit 1
fi
echo "vorlane --list: $listed"

# A daemon of the test's own can be made to hang, and be stopped.
if [ -n "$daemon" ]; then
	kill -STOP "$daemon"
	timeout 3 "${ctr[@]}" task exec --exec-id hung "$id" /probe exit 0 >/dev/null 2>&1 && status=0 || status=$?
	if [ "$status" != 124 ]; then
		echo "ctr task exec did not wait for the stopped daemon (status $status): nothing was shown"
		exit 1
	fi
	same_as_ctr_exec "containerd:$space/$id" "while the daemon hangs (ctr task exec waited 3 s)"
	stop_daemon
	[ -d "/proc/$pid" ] || { echo "the container did not outlive its daemon"; exit 1; }
	same_as_ctr_exec "containerd:$space/$id" "with the daemon stopped"
	daemon=
	start_daemon || { echo "containerd did not start again"; exit 1; }
else
	echo "a containerd of the machine's own runs: it is neither made to hang nor stopped"
fi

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

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "containerd needs root"
command -v containerd >/dev/null && command -v ctr >/dev/null ||
	skip "containerd is not installed (tools/deps installs it)"

root=$(mktemp -d)
space=vorlane-test-$$
id=probe
ctr=(ctr --namespace "$space")
exec_name="ctr task exec"
daemon_command=(containerd)
daemon_ready() { ctr version >/dev/null 2>&1; }
cleanup() {
	[ -n "$daemon" ] && kill -CONT "$daemon" 2>/dev/null
	if daemon_ready || { [ -n "$daemon" ] && start_daemon; }; then
		for each in "$id" "$id-drift"; do
			"${ctr[@]}" task kill --signal KILL "$each" >/dev/null 2>&1 || true
			for _ in $(seq 100); do
				"${ctr[@]}" task delete "$each" >/dev/null 2>&1 && break
				sleep 0.1
			done
			"${ctr[@]}" container delete "$each" >/dev/null 2>&1 || true
		done
		ctr namespace remove "$space" >/dev/null 2>&1 || true
	fi
	rmdir "/run/containerd/runc/$space" 2>/dev/null || true
	[ -n "$daemon" ] && stop_daemon
	rm -rf "$root"
}
trap cleanup EXIT

if ! daemon_ready; then
	start_daemon || skip "containerd does not start here: $(tail -3 "$root/daemon.log")"
fi
mkdir -p "$root/tree/work" "$root/tree/proc" "$root/tree/dev"
cp "$probe" "$root/tree/probe"
if ! "${ctr[@]}" run --detach --null-io --cwd /work --env MARK=container --rootfs "$root/tree" "$id" /probe pause \
	>/dev/null 2>"$root/run.err"; then
	skip "containerd cannot start a container here: $(cat "$root/run.err")"
fi
pid=$("${ctr[@]}" task list | awk -v id="$id" '$1 == id { print $2 }')

for report in container status oom; do
	through_exec[$report]=$("${ctr[@]}" task exec --exec-id "$report" "$id" /probe $report 2>&1)
done
same_as_exec "containerd:$space/$id" ""
same_as_exec "$space/$id" ""
# As ctr's users type it: the id alone, unique across containerd's namespaces.
same_as_exec "containerd:$id" ""
echo "${through_exec[container]}"

# A container whose entry point changed its environment, working directory and user first:
# -X starts from the configuration, as ctr task exec does.
"${ctr[@]}" run --detach --null-io --cwd /work --env MARK=container --rootfs "$root/tree" "$id-drift" \
	/probe drift /dev 1000 >/dev/null
drift_same_as_exec "containerd:$id-drift" \
	"$("${ctr[@]}" task list | awk -v id="$id-drift" '$1 == id { print $2 }')" \
	"${ctr[@]}" task exec --exec-id drift "$id-drift"

listed=$("$vorlane" --list | grep "^containerd	$space/$id	")
if [ "$listed" != "containerd	$space/$id	$space/$id	$pid	running" ]; then
	echo "vorlane --list shows the container as: $listed"
	exit 1
fi
echo "vorlane --list: $listed"

without_daemon "containerd:$space/$id" "${ctr[@]}" task exec --exec-id hung "$id" /probe exit 0

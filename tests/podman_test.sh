#!/usr/bin/env bash
# A real podman container (an image imported from a root holding only the static test probe,
# podman's defaults otherwise: its capabilities, seccomp profile, cgroups and namespaces) is
# entered by podman exec and by vorlane -t podman:NAME --as-exec: the probe's view of its
# namespaces, cgroups, environment, working directory, host name, ids, capabilities, limits
# and the rest of its status entry must be the same. podman has no daemon: what vorlane reads
# is its store and the state of the runc below it. The container is also found by a prefix of
# its id and listed, and refused while paused. Skips (status 77) only where podman cannot
# start a container here, and says why.
#
#   podman_test.sh VORLANE PROBE
set -euo pipefail
vorlane=$1
probe=$2
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "podman's containers here need root"
command -v podman >/dev/null || skip "podman is not installed (tools/deps installs it)"

root=$(mktemp -d)
name=vorlane-test-$$
image=localhost/vorlane-probe-$$
exec_name="podman exec"
cleanup() {
	podman rm --force --time 0 "$name" "$name-drift" >/dev/null 2>&1 || true
	podman rmi --force "$image" >/dev/null 2>&1 || true
	rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/tree/work" "$root/tree/proc" "$root/tree/dev" "$root/tree/etc"
cp "$probe" "$root/tree/probe"
tar -C "$root/tree" -cf "$root/tree.tar" .
podman import --quiet --change 'WORKDIR /work' --change 'ENV MARK=container' "$root/tree.tar" "$image" >/dev/null
# runc, as the machine's cgroup layout may not suit crun; limits no higher than podman's own
# (it lowers its process limit to 32768 and cannot raise any without CAP_SYS_RESOURCE); no
# network, which needs no set-up.
files=$(ulimit -Hn)
processes=$(ulimit -Hu)
[ "$files" = unlimited ] || [ "$files" -gt 4096 ] && files=4096
[ "$processes" = unlimited ] || [ "$processes" -gt 32768 ] && processes=32768
run_probe() {
	podman --runtime runc run --detach --name "$1" --network none --ulimit "nofile=1024:$files" \
		--ulimit "nproc=$processes:$processes" "$image" "${@:2}" >/dev/null 2>"$root/run.err"
}
run_probe "$name" /probe pause || skip "podman cannot start a container here: $(cat "$root/run.err")"
id=$(podman inspect --format '{{.Id}}' "$name")
pid=$(podman inspect --format '{{.State.Pid}}' "$name")

# podman exec alone leaves out the HOSTNAME that the container's process was started with;
# vorlane gives the program the environment of that process, as runc exec and docker exec do.
without_hostname() {
	grep -v '^HOSTNAME=' || true
}

for target in "podman:$name" "$name" "podman:${id:0:12}"; do
	for report in container status oom; do
		from_podman=$(podman exec "$name" /probe $report 2>&1 | without_hostname)
		from_vorlane=$("$vorlane" -t "$target" -X -- /probe $report 2>&1 | without_hostname)
		if [ "$from_podman" != "$from_vorlane" ]; then
			echo "vorlane -t $target -X differs from podman exec in /probe $report:"
			diff <(echo "$from_podman") <(echo "$from_vorlane") || true
			exit 1
		fi
	done
	echo "/probe container, status and oom: the same through podman exec and vorlane -t $target -X"
done
echo "$from_vorlane"

# A container whose entry point changed its environment, working directory and user first:
# -X starts from the configuration, as podman exec does.
run_probe "$name-drift" /probe drift /dev 1000 || { cat "$root/run.err"; exit 1; }
FILTER=without_hostname drift_same_as_exec "podman:$name-drift" \
	"$(podman inspect --format '{{.State.Pid}}' "$name-drift")" podman exec "$name-drift"

listed=$("$vorlane" --list | grep "	$id	")
if [ "$listed" != "podman	$name	$id	$pid	running" ]; then
	echo "vorlane --list shows the container as: $listed"
	exit 1
fi
echo "vorlane --list: $listed"

podman pause "$name" >/dev/null
paused=$(timeout -s KILL 10 "$vorlane" -t "podman:$name" -- /probe exit 0 2>&1) && status=0 || status=$?
listed=$("$vorlane" --list | grep "	$id	")
podman unpause "$name" >/dev/null
if [ "$status" != 1 ] || [ "$paused" != "vorlane: container podman:$name is paused" ]; then
	echo "vorlane -t podman:$name against the paused container: status $status: $paused"
	exit 1
fi
if [ "$listed" != "podman	$name	$id	$pid	paused" ]; then
	echo "vorlane --list shows the paused container as: $listed"
	exit 1
fi
echo "paused: $paused; listed as: $listed"

#!/usr/bin/env bash
# A real LXC container (a root holding only the static test probe as its init; LXC's
# namespaces, cgroups, capabilities and mounts otherwise) is entered by lxc-attach and by
# vorlane -t lxc:NAME --as-exec: the probe's view of its namespaces, cgroups, working
# directory, host name, ids, capabilities, limits and the rest of its status entry must be
# the same, but for what lxc-attach does differently from the other runtimes' exec: it gives
# the program a fresh environment, a cgroup of its own below the container's in the unified
# hierarchy and the caller's working directory where the container has one of that name;
# vorlane gives the container's own, as docker, podman and runc exec do. LXC keeps no
# state file: vorlane finds the container through its monitor's cgroup. Skips (status 77)
# only where LXC cannot start a container here, and says why.
#
#   lxc_test.sh VORLANE PROBE
set -euo pipefail
vorlane=$1
probe=$2
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "LXC's containers here need root"
command -v lxc-start >/dev/null || skip "LXC is not installed (tools/deps installs it)"

name=vorlane-test-$$
config=/var/lib/lxc/$name
cleanup() {
	lxc-stop --kill --name "$name" >/dev/null 2>&1 || true
	rm -rf "$config"
}
trap cleanup EXIT

mkdir -p "$config/rootfs/work" "$config/rootfs/proc" "$config/rootfs/dev" "$config/rootfs/sys"
cp "$probe" "$config/rootfs/probe"
cat >"$config/config" <<END
lxc.uts.name = lxc-test
lxc.rootfs.path = dir:$config/rootfs
lxc.init.cmd = /probe pause
lxc.init.cwd = /work
lxc.environment = MARK=container
lxc.net.0.type = empty
lxc.autodev = 1
lxc.mount.auto = proc:mixed sys:ro
lxc.cap.drop = sys_module sys_time
lxc.prlimit.nofile = 99
END
if ! lxc-start --name "$name" --logfile "$config/start.log" 2>"$config/start.err" ||
	! lxc-wait --name "$name" --state RUNNING --timeout 30; then
	skip "LXC cannot start a container here: $(cat "$config/start.err")"
fi
pid=$(lxc-info --name "$name" --pid --no-humanize)

# What lxc-attach alone does differently (see above), left out of the comparison.
common_part() {
	grep -v '^[A-Za-z_]*=\|^0::\|^/' || true
}

for report in container status oom; do
	from_lxc=$(lxc-attach --name "$name" --clear-env -- /probe $report 2>&1 | common_part)
	from_vorlane=$("$vorlane" -t "lxc:$name" -X -- /probe $report 2>&1 | common_part)
	if [ "$report" = status ]; then
		# How many descriptors the process's table has room for: each one's own history.
		from_lxc=$(grep -v '^FDSize:' <<<"$from_lxc")
		from_vorlane=$(grep -v '^FDSize:' <<<"$from_vorlane")
	fi
	if [ "$from_lxc" != "$from_vorlane" ]; then
		echo "vorlane -t lxc:$name -X differs from lxc-attach in /probe $report:"
		diff <(echo "$from_lxc") <(echo "$from_vorlane") || true
		exit 1
	fi
done
echo "/probe container, status and oom: the same through lxc-attach and vorlane -t lxc:$name -X"

# The environment, the unified hierarchy's cgroup and the working directory are the
# container's own.
expected=$(tr '\0' '\n' <"/proc/$pid/environ"; echo "0::/"; echo /work)
from_vorlane=$("$vorlane" -t "$name" -X -- /probe container 2>&1 | grep '^[A-Za-z_]*=\|^0::\|^/' || true)
if [ "$(sort <<<"$expected")" != "$(sort <<<"$from_vorlane")" ]; then
	echo "vorlane -t $name -X does not give the container's environment, cgroup and working directory:"
	diff <(sort <<<"$expected") <(sort <<<"$from_vorlane") || true
	exit 1
fi
echo "the container's environment, cgroup and working directory: $(tr '\n' ' ' <<<"$from_vorlane")"

listed=$("$vorlane" --list | grep "^lxc	$name	")
if [ "$listed" != "lxc	$name	$name	$pid	running" ]; then
	echo "vorlane --list shows the container as: $listed"
	exit 1
fi
echo "vorlane --list: $listed"

lxc-freeze --name "$name"
paused=$(timeout -s KILL 10 "$vorlane" -t "lxc:$name" -- /probe exit 0 2>&1) && status=0 || status=$?
lxc-unfreeze --name "$name"
if [ "$status" != 1 ] || [ "$paused" != "vorlane: container lxc:$name is paused" ]; then
	echo "vorlane -t lxc:$name against the frozen container: status $status: $paused"
	exit 1
fi
echo "frozen: $paused"

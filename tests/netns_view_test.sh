#!/usr/bin/env bash
# A named network namespace (ip netns add), with a hosts file of its own below /etc/netns, is
# entered by ip netns exec and by vorlane -t netns:NAME --as-exec: the program must see the
# same network namespace, the same /sys (the namespace's devices) and the same /etc/hosts,
# in a mount namespace that is not the caller's, and the caller's mounts must be as before.
# Without --as-exec, netns:NAME joins the network namespace alone.
#
#   netns_view_test.sh VORLANE
set -euo pipefail
vorlane=$1
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "ip netns add needs root"
command -v ip >/dev/null || skip "ip is not installed (tools/deps installs iproute2)"

name=vorlane-view-$$
made_etc_netns=
cleanup() {
	ip netns delete "$name" 2>/dev/null || true
	rm -rf "/etc/netns/$name"
	[ -n "$made_etc_netns" ] && rmdir /etc/netns 2>/dev/null
	true
}
trap cleanup EXIT
ip netns add "$name" || skip "ip netns add failed"
[ -d /etc/netns ] || made_etc_netns=1
mkdir -p "/etc/netns/$name"
echo "10.9.9.9 only-in-$name" >"/etc/netns/$name/hosts"

# What the program sees: its network namespace, its /etc/hosts, the devices /sys shows, and
# whether its mount namespace is the caller's.
report='readlink /proc/self/ns/net; cat /etc/hosts; ls /sys/class/net
[ "$(readlink /proc/self/ns/mnt)" = "$1" ] && echo "the caller'"'"'s mounts" || echo "mounts of its own"'
callers_mounts=$(readlink /proc/self/ns/mnt)
mounts_before=$(cat /proc/self/mountinfo)

from_ip=$(ip netns exec "$name" sh -c "$report" sh "$callers_mounts" 2>&1)
from_vorlane=$("$vorlane" -t "netns:$name" -X -- sh -c "$report" sh "$callers_mounts" 2>&1)
if [ "$from_ip" != "$from_vorlane" ]; then
	echo "vorlane -t netns:$name -X differs from ip netns exec:"
	diff <(echo "$from_ip") <(echo "$from_vorlane") || true
	exit 1
fi
if ! grep -qx "10.9.9.9 only-in-$name" <<<"$from_vorlane" || ! grep -qx "mounts of its own" <<<"$from_vorlane"; then
	echo "vorlane -t netns:$name -X does not give the namespace's view:"
	echo "$from_vorlane"
	exit 1
fi
echo "the same through ip netns exec and vorlane -t netns:$name -X:"
echo "$from_vorlane"
if [ "$(cat /proc/self/mountinfo)" != "$mounts_before" ]; then
	echo "the caller's mounts changed:"
	diff <(echo "$mounts_before") /proc/self/mountinfo || true
	exit 1
fi

plain=$("$vorlane" -t "netns:$name" -- sh -c "$report" sh "$callers_mounts" 2>&1)
expected="$(ip netns exec "$name" readlink /proc/self/ns/net)
$(cat /etc/hosts)
$(ls /sys/class/net)
the caller's mounts"
if [ "$plain" != "$expected" ]; then
	echo "vorlane -t netns:$name without -X gives more than the network namespace:"
	diff <(echo "$expected") <(echo "$plain") || true
	exit 1
fi
echo "without -X: the network namespace alone"

#!/usr/bin/env bash
# A real runc container (a busybox root, namespaces pid, net, ipc, uts, mount and cgroup) is
# entered once by runc exec and once by vorlane --all --root --wd --join-cgroup --env; the
# program's namespaces, cgroups, environment, working directory and host name must be the same.
# Skips (status 77) only where runc cannot start a container here, and says why.
set -euo pipefail
vorlane=$1
# In a sanitizer build the leak check at exit stops the process with ptrace, which hangs once
# vorlane is inside other namespaces; the command allocates nothing worth checking.
export ASAN_OPTIONS=detect_leaks=0

skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" = 0 ] || skip "runc needs root"
command -v runc >/dev/null || skip "runc is not installed (tools/deps installs it)"
[ -x /usr/bin/busybox ] && file_is_static=$(readelf -d /usr/bin/busybox 2>&1 | grep -c NEEDED || true)
[ "${file_is_static:-1}" = 0 ] || skip "no static busybox (package busybox-static)"

bundle=$(mktemp -d)
id=vorlane-test-$$
cleanup() {
	runc kill "$id" KILL >/dev/null 2>&1 || true
	runc delete --force "$id" >/dev/null 2>&1 || true
	rm -rf "$bundle"
}
trap cleanup EXIT

mkdir -p "$bundle/rootfs/bin" "$bundle/rootfs/work"
cp /usr/bin/busybox "$bundle/rootfs/bin/"
for applet in sh sleep cat env sort readlink hostname pwd; do
	ln -s busybox "$bundle/rootfs/bin/$applet"
done
(cd "$bundle" && runc spec)
# The spec as runc writes it, changed where this container differs: it sleeps in /work under
# the host name runc-test, with a marked environment and a cgroup namespace of its own.
sed -i -e 's/"terminal": true/"terminal": false/' -e 's/^\(\s*\)"sh"$/\1"sleep", "1000"/' \
	-e 's|"cwd": "/"|"cwd": "/work"|' -e 's/"TERM=xterm"/"TERM=xterm", "MARK=container"/' \
	-e 's/"hostname": "runc"/"hostname": "runc-test"/' \
	-e 's/"type": "mount"/"type": "mount"\n\t\t\t},\n\t\t\t{\n\t\t\t\t"type": "cgroup"/' "$bundle/config.json"
# The container's process keeps runc's standard streams: none of them may be a pipe of ours.
if ! runc run --detach --bundle "$bundle" "$id" </dev/null >/dev/null 2>"$bundle/run.err"; then
	skip "runc cannot start a container here: $(cat "$bundle/run.err")"
fi
pid=$(runc state "$id" | sed -n 's/^\s*"pid": \([0-9]*\),$/\1/p')

report='for kind in cgroup ipc mnt net pid pid_for_children time user uts; do readlink /proc/self/ns/$kind; done
cat /proc/self/cgroup; env | sort; pwd; hostname'
from_runc=$(runc exec "$id" sh -c "$report" 2>&1)
from_vorlane=$("$vorlane" -t "$pid" --all -r -w -c -e -- sh -c "$report" 2>&1)
grep -qx 'runc-test' <<<"$from_runc" || {
	echo "runc exec did not report the container:"
	echo "$from_runc"
	exit 1
}
if [ "$from_runc" != "$from_vorlane" ]; then
	echo "vorlane's program differs from runc exec's:"
	diff <(echo "$from_runc") <(echo "$from_vorlane") || true
	exit 1
fi
echo "the same as runc exec:"
echo "$from_vorlane"

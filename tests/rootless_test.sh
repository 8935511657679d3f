#!/usr/bin/env bash
# A user's rootless podman containers (a user made for the test, with subordinate ids; the vfs
# storage driver; an image imported from a root holding only the static test probe): vorlane
# run by that user finds them by name in the user's own places and, with --as-exec, starts the
# program as podman exec run by the user does (status, capabilities, seccomp, cgroups: field
# for field), the seccomp filter compiled from the container's configuration, since the kernel
# hands the live one to no user; its verdict on every call equals the live filter's, with
# podman's profile and with one whose default error needs runc's ENOSYS stub. Root reaches the
# same containers by RUNTIME@USER:NAME alone, and lists them so. A state file that the user
# forges to name root's process is never entered, by the user or by root, and root reads
# nothing of the user's through XDG_RUNTIME_DIR or HOME pointed at the user's directories.
#
#   rootless_test.sh VORLANE PROBE FILTER_VERDICTS
set -euo pipefail
vorlane=$1
probe=$2
verdicts=$3
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "making a user for the test needs root"
command -v podman >/dev/null || skip "podman is not installed (tools/deps installs it)"
command -v newuidmap >/dev/null || skip "newuidmap is not installed (tools/deps installs uidmap)"

user=vorlane-rootless
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
uid=$(id -u "$user")
home=$(getent passwd "$user" | cut -d: -f6)
grep -q "^$user:" /etc/subuid || usermod --add-subuids 300000-365535 --add-subgids 300000-365535 "$user"
# The runtime directory that a login gives the user.
mkdir -p "/run/user/$uid"
chown "$user:" "/run/user/$uid"
chmod 700 "/run/user/$uid"

root=$(mktemp -d)
chmod 755 "$root"
name=rootless-$$
as_user() {
	(cd / && runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="/run/user/$uid" "$@")
}
user_podman() {
	as_user podman --storage-driver vfs "$@"
}
cleanup() {
	user_podman rm --force --time 0 "$name" "$name-eperm" >/dev/null 2>&1 || true
	user_podman rmi --force localhost/vorlane-probe >/dev/null 2>&1 || true
	rm -rf "$root" "/run/user/$uid/runc/forged"
}
trap cleanup EXIT

mkdir -p "$root/tree/work" "$root/tree/proc" "$root/tree/dev" "$root/tree/etc"
cp "$probe" "$root/tree/probe"
tar -C "$root/tree" -cf "$root/tree.tar" .
chmod -R a+rX "$root"
user_podman import --quiet --change 'WORKDIR /work' --change 'ENV MARK=container' "$root/tree.tar" \
	localhost/vorlane-probe >/dev/null 2>"$root/import.err" ||
	skip "rootless podman cannot import an image here: $(cat "$root/import.err")"
run_probe() {
	user_podman --runtime runc run --detach --name "$1" --network none "${@:2}" localhost/vorlane-probe \
		/probe pause >/dev/null 2>"$root/run.err"
}
run_probe "$name" || skip "rootless podman cannot start a container here: $(cat "$root/run.err")"
# A profile whose default error is EPERM rather than ENOSYS: runc puts its stub in front.
sed 's/"defaultErrnoRet": *38/"defaultErrnoRet": 1/' /usr/share/containers/seccomp.json >"$root/eperm.json"
grep -q '"defaultErrnoRet": 1' "$root/eperm.json"
chmod a+r "$root/eperm.json"
run_probe "$name-eperm" --security-opt "seccomp=$root/eperm.json" || { cat "$root/run.err"; exit 1; }
id=$(user_podman inspect --format '{{.Id}}' "$name")
pid=$(user_podman inspect --format '{{.State.Pid}}' "$name")

# podman exec leaves out the HOSTNAME that the container's process was started with.
without_hostname() {
	grep -v '^HOSTNAME=' || true
}
# same TARGET WHO...: vorlane -t TARGET -X run by WHO (a command to run it with) shows what
# podman exec run by the user shows.
same() {
	local target=$1 report from_podman from_vorlane
	shift
	for report in status container oom; do
		from_podman=$(user_podman exec "${target##*:}" /probe $report 2>&1 | without_hostname)
		from_vorlane=$("$@" "$vorlane" -t "$target" -X -- /probe $report 2>&1 | without_hostname)
		if [ "$from_podman" != "$from_vorlane" ]; then
			echo "vorlane -t $target -X run by ${*:-root} differs from the user's podman exec in /probe $report:"
			diff <(echo "$from_podman") <(echo "$from_vorlane") || true
			exit 1
		fi
	done
	echo "/probe status, container and oom: the same through the user's podman exec and vorlane -t $target -X run by ${*:-root}"
}
same "$name" as_user
same "podman:$name-eperm" as_user
same "podman@$user:$name"
same "podman@$uid:$name-eperm"
as_user "$vorlane" -t "$name" -X -- /probe status | grep -E '^(Cap|Seccomp)' 

# The compiled filter decides every call as the live one does: the program's process, held in
# pause, against the container's first process.
for container in "$name" "$name-eperm"; do
	live=$(user_podman inspect --format '{{.State.Pid}}' "$container")
	before=$(pgrep -x probe | tr '\n' ' ')
	as_user "$vorlane" -t "$container" -X -- /probe pause &
	starter=$!
	program=
	for _ in $(seq 100); do
		program=$(pgrep -x probe | grep -vxF -f <(tr ' ' '\n' <<<"$before" | grep .) || true)
		[ -n "$program" ] && break
		sleep 0.1
	done
	"$verdicts" "$live" "$program"
	kill "$program"
	wait "$starter" || true
done

# By pid alone no configuration is known: refused, as before.
refused=$(as_user "$vorlane" -t "$pid" -X -- /probe exit 0 2>&1) && status=0 || status=$?
if [ "$status" != 1 ] || [ "$refused" != "vorlane: cannot read the seccomp filters of /proc/$pid: Permission denied" ]; then
	echo "vorlane -t PID -X by the user: status $status: $refused"
	exit 1
fi

listed=$(as_user "$vorlane" --list | head -2 | grep "	$id	" || true)
if [ "$listed" != "podman	$name	$id	$pid	running" ]; then
	echo "vorlane --list by the user shows its container first as: $listed"
	as_user "$vorlane" --list
	exit 1
fi
echo "vorlane --list by the user: $listed"
listed=$("$vorlane" --list | grep "	$id	")
if [ "$listed" != "podman@$user	$name	$id	$pid	running" ]; then
	echo "vorlane --list by root shows the user's container as: $listed"
	exit 1
fi
echo "vorlane --list by root: $listed"

# Root's look-ups read the system's places alone, whatever the environment says.
pointed=$(env XDG_RUNTIME_DIR="/run/user/$uid" HOME="$home" XDG_DATA_HOME="$home/.local/share" \
	"$vorlane" -t "podman:$name" -- /probe exit 0 2>&1) && status=0 || status=$?
if [ "$status" != 1 ] || [ "$pointed" != "vorlane: no container podman:$name" ]; then
	echo "root with the user's directories in its environment: status $status: $pointed"
	exit 1
fi
echo "root with XDG_RUNTIME_DIR and HOME of the user's: $pointed"

# A forged state in the user's own places names root's process: refused to both.
started=$(awk '{ sub(/.*\) /, ""); split($0, f, " "); print f[20] }' /proc/$$/stat)
as_user mkdir -p "/run/user/$uid/runc/forged"
printf '{"id":"forged","init_process_pid":%s,"init_process_start":%s,"config":{"labels":[]}}\n' "$$" "$started" |
	as_user tee "/run/user/$uid/runc/forged/state.json" >/dev/null
for who in as_user ""; do
	target=runc:forged
	[ -z "$who" ] && target=runc@$user:forged
	forged=$($who "$vorlane" -t "$target" -- /probe exit 0 2>&1) && status=0 || status=$?
	if [ "$status" != 1 ] || [ "$forged" != "vorlane: container $target is not running: its pid $$ is no longer its process" ]; then
		echo "vorlane -t $target with a state naming root's process, run by ${who:-root}: status $status: $forged"
		exit 1
	fi
	echo "forged state, run by ${who:-root}: $forged"
done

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
# The user's unprivileged LXC container (in cgroups delegated to the user, as a login's are)
# is found running by its monitor, listed, and entered by root as lxc-attach enters it.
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
# The users run copies of vorlane and the probe: the build may lie where only root may look
# (a clone in a directory that mktemp made, mode 700).
cp "$vorlane" "$root/vorlane"
cp "$probe" "$root/probe"
vorlane=$root/vorlane
probe=$root/probe
name=rootless-$$
as_user() {
	(cd / && runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="/run/user/$uid" \
		ASAN_OPTIONS="$ASAN_OPTIONS" "$@")
}
user_podman() {
	as_user podman --storage-driver vfs "$@"
}
lxc_name=rootless-lxc-$$
lxc_store=$home/.local/share/lxc
# Rootless docker's container id, made of the test's pid.
docker_id=$(printf '%064d' "$$")
# The processes that the test starts in user namespaces of their own, ended by the clean-up.
spawned=()
cleanup() {
	kill "${spawned[@]}" 2>/dev/null || true
	user_podman rm --force --time 0 "$name" "$name-eperm" >/dev/null 2>&1 || true
	user_podman rmi --force localhost/vorlane-probe >/dev/null 2>&1 || true
	as_user lxc-stop --kill --name "$lxc_name" >/dev/null 2>&1 || true
	rm -rf "$root" "/run/user/$uid/runc/forged-$$" "/run/user/$uid/runc/forged-other-$$" \
		"/run/user/$uid/docker/runtime-runc/moby/$docker_id" "$home/.local/share/docker/containers/$docker_id" \
		"${lxc_store:?}/$lxc_name"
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

# started_probe PID: the probe that a descendant of PID runs, once it runs (other tests may run
# probes of their own meanwhile).
started_probe() {
	local generation next found
	for _ in $(seq 100); do
		generation=$1
		while [ -n "$generation" ]; do
			for found in $generation; do
				[ "$(cat "/proc/$found/comm" 2>/dev/null)" = probe ] && echo "$found" && return
			done
			next=
			for found in $generation; do
				next+=" $(pgrep -P "$found" | tr '\n' ' ')"
			done
			generation=$(tr -s ' ' <<<"$next" | sed 's/^ //; s/ $//')
		done
		sleep 0.1
	done
}

# The compiled filter decides every call as the live one does: the program's process, held in
# pause, against the container's first process.
for container in "$name" "$name-eperm"; do
	live=$(user_podman inspect --format '{{.State.Pid}}' "$container")
	as_user "$vorlane" -t "$container" -X -- /probe pause &
	starter=$!
	program=$(started_probe "$starter")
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

# write_state DIR PID: a runc state in the user's places naming PID, written by the user.
write_state() {
	local started
	started=$(awk '{ sub(/.*\) /, ""); split($0, f, " "); print f[20] }' "/proc/$2/stat")
	as_user mkdir -p "$1"
	printf '{"id":"x","init_process_pid":%s,"init_process_start":%s,"config":{"labels":[]}}\n' "$2" "$started" |
		as_user tee "$1/state.json" >/dev/null
}
# A process in a user namespace of its own, run by the user named.
in_own_namespace() {
	runuser -u "$1" -- unshare --user --map-root-user "$probe" pause >/dev/null 2>&1 &
	local starter=$! process
	for _ in $(seq 100); do
		process=$(pgrep -P "$starter" || true)
		[ -z "$process" ] && [ "$(readlink "/proc/$starter/exe" 2>/dev/null)" = "$probe" ] && process=$starter
		[ -n "$process" ] && break
		sleep 0.1
	done
	echo "$process"
}

# Forged states in the user's own places name root's process and another user's process in a
# user namespace of its own: refused to the user and to root.
others=$(in_own_namespace nobody)
spawned+=("$others")
write_state "/run/user/$uid/runc/forged-$$" $$
write_state "/run/user/$uid/runc/forged-other-$$" "$others"
for who in as_user ""; do
	for forged in "forged-$$ $$" "forged-other-$$ $others"; do
		set -- $forged
		target=runc:$1
		[ -z "$who" ] && target=runc@$user:$1
		refused=$($who "$vorlane" -t "$target" -- /probe exit 0 2>&1) && status=0 || status=$?
		if [ "$status" != 1 ] || [ "$refused" != "vorlane: container $target is not running: its pid $2 is no longer its process" ]; then
			echo "vorlane -t $target with a forged state, run by ${who:-root}: status $status: $refused"
			exit 1
		fi
		echo "forged state, run by ${who:-root}: $refused"
	done
done
kill "$others"

# Rootless docker keeps its state below the user's runtime directory and its store below the
# user's data directory: its layout around a real process of the user's, in a user namespace
# the user made, as rootlesskit makes it.
docker_process=$(in_own_namespace "$user")
spawned+=("$docker_process")
write_state "/run/user/$uid/docker/runtime-runc/moby/$docker_id" "$docker_process"
as_user mkdir -p "$home/.local/share/docker/containers/$docker_id"
echo "{\"Name\":\"/web-$$\",\"Id\":\"$docker_id\"}" |
	as_user tee "$home/.local/share/docker/containers/$docker_id/config.v2.json" >/dev/null
listed=$(as_user "$vorlane" --list | grep "	$docker_id	" || true)
by_root=$("$vorlane" --list | grep "	$docker_id	" || true)
if [ "$listed" != "docker	web-$$	$docker_id	$docker_process	running" ] ||
	[ "$by_root" != "docker@$user	web-$$	$docker_id	$docker_process	running" ]; then
	echo "vorlane --list shows the user's rootless docker container, to the user as: $listed; to root as: $by_root"
	exit 1
fi
for who in as_user ""; do
	target=docker:web-$$
	[ -z "$who" ] && target=docker@$user:web-$$
	by_name=$($who "$vorlane" -t "$target" -a -- "$probe" container 2>&1)
	by_pid=$($who "$vorlane" -t "$docker_process" -a -- "$probe" container 2>&1)
	if [ "$by_name" != "$by_pid" ]; then
		echo "vorlane -t $target -a run by ${who:-root} differs from the same by pid:"
		diff <(echo "$by_pid") <(echo "$by_name") || true
		exit 1
	fi
	echo "rootless docker's layout: -t $target run by ${who:-root} enters as by pid"
done
kill "$docker_process"

# An unprivileged LXC container of the user's.
command -v lxc-start >/dev/null || skip "LXC is not installed (tools/deps installs it)"
first_subuid=$(grep "^$user:" /etc/subuid | head -1 | cut -d: -f2)
first_subgid=$(grep "^$user:" /etc/subgid | head -1 | cut -d: -f2)
for hierarchy in /sys/fs/cgroup/*/; do
	[ -e "$hierarchy/cgroup.procs" ] || continue
	mkdir -p "$hierarchy/$user"
	[ -e "$hierarchy/cpuset.cpus" ] && cat "$hierarchy/cpuset.cpus" >"$hierarchy/$user/cpuset.cpus" &&
		cat "$hierarchy/cpuset.mems" >"$hierarchy/$user/cpuset.mems"
	chown -R "$user:" "$hierarchy/$user"
done
rootfs=$lxc_store/$lxc_name/rootfs
mkdir -p "$rootfs/work" "$rootfs/proc" "$rootfs/dev" "$rootfs/sys"
cp "$probe" "$rootfs/probe"
cat >"$lxc_store/$lxc_name/config" <<END
lxc.include = /usr/share/lxc/config/common.conf
lxc.include = /usr/share/lxc/config/userns.conf
lxc.idmap = u 0 $first_subuid 65536
lxc.idmap = g 0 $first_subgid 65536
lxc.uts.name = lxc-rootless
lxc.rootfs.path = dir:$rootfs
lxc.init.cmd = /probe pause
lxc.init.cwd = /work
lxc.net.0.type = empty
lxc.autodev = 1
lxc.mount.auto = proc:mixed sys:ro
END
chown -R "$user:" "$home/.local"
chown -R "$first_subuid:$first_subgid" "$rootfs"
chmod 755 "$home" "$home/.local" "$home/.local/share" "$lxc_store" "$lxc_store/$lxc_name"
# lxc-start run by the user from its delegated cgroups, as from a login.
# shellcheck disable=SC2016
if ! bash -c 'for procs in /sys/fs/cgroup/*/"$1"/cgroup.procs; do echo $$ >"$procs" || true; done; shift; exec "$@"' \
	_ "$user" runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" XDG_RUNTIME_DIR="/run/user/$uid" \
	lxc-start --name "$lxc_name" --logfile "$lxc_store/$lxc_name/lxc.log" 2>"$root/lxc.err" ||
	! as_user lxc-wait --name "$lxc_name" --state RUNNING --timeout 30; then
	skip "unprivileged LXC cannot start a container here: $(cat "$root/lxc.err")"
fi
lxc_pid=$(pgrep -P "$(pgrep -f "^\[lxc monitor\] $lxc_store $lxc_name\$")")
listed=$(as_user "$vorlane" --list | grep "^lxc	$lxc_name	" || true)
if [ "$listed" != "lxc	$lxc_name	$lxc_name	$lxc_pid	running" ]; then
	echo "vorlane --list by the user shows its LXC container as: $listed"
	exit 1
fi
echo "vorlane --list by the user: $listed"
# What lxc-attach alone does differently (the environment, the cgroup of its own, the working
# directory, the size of the descriptor table), left out as in the LXC test.
common_part() {
	grep -v '^[A-Za-z_]*=\|^0::\|^/\|^FDSize:' || true
}
for report in container status oom; do
	from_lxc=$(lxc-attach -P "$lxc_store" --name "$lxc_name" --clear-env -- /probe $report 2>&1 | common_part)
	from_vorlane=$("$vorlane" -t "lxc@$user:$lxc_name" -X -- /probe $report 2>&1 | common_part)
	if [ "$from_lxc" != "$from_vorlane" ]; then
		echo "vorlane -t lxc@$user:$lxc_name -X differs from lxc-attach -P $lxc_store in /probe $report:"
		diff <(echo "$from_lxc") <(echo "$from_vorlane") || true
		exit 1
	fi
done
echo "/probe container, status and oom: the same through lxc-attach and vorlane -t lxc@$user:$lxc_name -X run by root"
# The user reaches the container's namespaces by name as by its pid.
by_name=$(as_user "$vorlane" -t "$lxc_name" -a -r -w -- /probe container 2>&1 | grep -v '^[A-Za-z_]*=')
by_pid=$(as_user "$vorlane" -t "$lxc_pid" -a -r -w -- /probe container 2>&1 | grep -v '^[A-Za-z_]*=')
if [ "$by_name" != "$by_pid" ] || ! grep -q "lxc-rootless" <<<"$by_name"; then
	echo "vorlane -t $lxc_name -a -r -w by the user differs from the same by pid:"
	diff <(echo "$by_pid") <(echo "$by_name") || true
	exit 1
fi
echo "the user's LXC container entered by the user by name as by pid"
# By the user, --as-exec takes the environment through the container's user namespace (its
# processes run as the user's subordinate ids, whose environ only that namespace's privileges
# read) and compiles the filter from the profile that the container's LXC configuration names,
# as LXC does; the unified cgroup, which the user may not join, is left as the user's own.
for report in status container oom; do
	by_root=$("$vorlane" -t "lxc@$user:$lxc_name" -X -- /probe $report 2>&1 | grep -v '^0::')
	by_user=$(as_user "$vorlane" -t "$lxc_name" -X -- /probe $report 2>&1 | grep -v '^0::')
	if [ "$by_root" != "$by_user" ]; then
		echo "vorlane -t $lxc_name -X by the user differs from the same by root in /probe $report:"
		diff <(echo "$by_root") <(echo "$by_user") || true
		exit 1
	fi
done
echo "/probe status, container and oom: the same through vorlane -X by the user and by root"
as_user "$vorlane" -t "$lxc_name" -X -- /probe pause &
starter=$!
program=$(started_probe "$starter")
"$verdicts" "$lxc_pid" "$program"
kill "$program"
wait "$starter" || true

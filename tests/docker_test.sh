#!/usr/bin/env bash
# A real docker container (an image imported from a root holding only the static test probe,
# docker's defaults otherwise: its capabilities, seccomp profile, cgroups and namespaces) is
# entered by docker exec and by vorlane -t docker:NAME --as-exec: the probe's view of its
# namespaces, cgroups, environment, working directory, host name, ids, capabilities, limits
# and the rest of its status entry must be the same, and in a terminal its terminal. Then the daemon hangs (stopped by
# SIGSTOP: docker exec waits for it) and is gone (the containers live on, as with
# live-restore): vorlane, which reads the daemon's files alone, still enters the container
# and sees the same. Starts its own dockerd where none runs, and stops it again. Skips
# (status 77) only where docker cannot start a container here, and says why.
#
#   docker_test.sh VORLANE PROBE
set -euo pipefail
vorlane=$1
probe=$2
export ASAN_OPTIONS=detect_leaks=0

# shellcheck source=tests/container_support.sh
source "$(dirname "$0")/container_support.sh"
[ "$(id -u)" = 0 ] || skip "docker's daemon needs root"
command -v dockerd >/dev/null || skip "docker is not installed (tools/deps installs docker.io)"
# The client of the same package as the daemon.
docker=/usr/bin/docker
[ -x "$docker" ] || docker=docker

root=$(mktemp -d)
name=vorlane-test-$$
image=vorlane-probe-$$:test
exec_name="docker exec"
daemon_command=(dockerd --live-restore --iptables=false --ip6tables=false --bridge=none)
daemon_ready() { "$docker" info >/dev/null 2>&1; }
cleanup() {
	[ -n "$daemon" ] && kill -CONT "$daemon" 2>/dev/null
	if daemon_ready || { [ -n "$daemon" ] && start_daemon; }; then
		"$docker" rm --force "$name" "$name-stopped" "$name-shell" "$name-realdb" "$name-impostor" \
			"$name-traced" "$name-drift" >/dev/null 2>&1 || true
		"$docker" rmi --force "$image" "$image-labelled" >/dev/null 2>&1 || true
	fi
	[ -n "$daemon" ] && stop_daemon
	rm -rf "$root"
}
trap cleanup EXIT

if ! daemon_ready; then
	start_daemon || skip "dockerd does not start here: $(tail -3 "$root/daemon.log")"
fi
mkdir -p "$root/tree/work" "$root/tree/proc" "$root/tree/dev" "$root/tree/etc"
cp "$probe" "$root/tree/probe"
# Users and groups of the container's own, which the host does not have.
printf 'root:x:0:0:root:/root:/bin/sh\nvorlane-alice:x:1000:1000::/home/alice:/bin/sh\n' >"$root/tree/etc/passwd"
printf 'root:x:0:\nvorlane-staff:x:50:vorlane-alice\nvorlane-alice:x:1000:\n' >"$root/tree/etc/group"
tar -C "$root/tree" -cf - . | "$docker" import --change 'WORKDIR /work' --change 'ENV MARK=container' - "$image" >/dev/null
if ! "$docker" run --detach --name "$name" --network none "$image" /probe pause >/dev/null 2>"$root/run.err"; then
	skip "docker cannot start a container here: $(cat "$root/run.err")"
fi
id=$("$docker" inspect --format '{{.Id}}' "$name")
pid=$("$docker" inspect --format '{{.State.Pid}}' "$name")

for report in container status oom; do
	through_exec[$report]=$("$docker" exec "$name" /probe $report 2>&1)
done
same_as_exec "docker:$name" ""
same_as_exec "$name" ""
same_as_exec "docker:${id:0:12}" ""
echo "${through_exec[container]}"

# As another user, named as docker exec -u takes it: by number, with or without an entry of
# the container's /etc/passwd, by name, with a group by name or number; the program holds what
# docker exec gives that user (the ids, groups and home, and capabilities: root's bounding set,
# none for another), and an unknown name is refused.
for user in 0 1000 vorlane-alice vorlane-alice:vorlane-staff 4242 0:50; do
	words=(-S "${user%%:*}")
	[[ $user == *:* ]] && words+=(-G "${user#*:}")
	through_docker=$("$docker" exec -u "$user" "$name" /probe status 2>&1; "$docker" exec -u "$user" "$name" /probe container 2>&1)
	from_vorlane=$("$vorlane" -t "docker:$name" -X "${words[@]}" -- /probe status 2>&1
		"$vorlane" -t "docker:$name" -X "${words[@]}" -- /probe container 2>&1)
	if [ "$through_docker" != "$from_vorlane" ]; then
		echo "vorlane -X ${words[*]} differs from docker exec -u $user:"
		diff <(echo "$through_docker") <(echo "$from_vorlane") || true
		exit 1
	fi
	echo "as docker exec -u $user, vorlane -X ${words[*]}: $(grep -E '^(Uid|Groups|CapEff):|^HOME=' <<<"$from_vorlane" | tr '\t\n' '  ')"
done
for words in "-S nobody-here" "-G nobody-here"; do
	# shellcheck disable=SC2086 # the option and its name
	refused=$("$vorlane" -t "docker:$name" -X $words -- /probe exit 0 2>&1) && status=0 || status=$?
	what=user
	[ "${words:1:1}" = G ] && what=group
	if [ "$status" != 1 ] || [ "$refused" != "vorlane: no $what nobody-here in the container" ]; then
		echo "vorlane -X $words: status $status: $refused"
		exit 1
	fi
	echo "vorlane -X $words: $refused"
done

# A container whose entry point exported, unset, changed directory and became another user
# before its program started: -X gives what docker exec gives, from the configuration.
"$docker" run --detach --name "$name-drift" --network none "$image" /probe drift /dev 1000 >/dev/null
drift_same_as_exec "docker:$name-drift" "$("$docker" inspect --format '{{.State.Pid}}' "$name-drift")" \
	"$docker" exec "$name-drift"

# With a terminal as standard input, as a user types it: docker exec -it and vorlane -X give
# the program a terminal of the container's devpts that controls its session, and the same
# environment. (script passes
# the end of its own input on as a NUL, which the terminal echoes as ^@ wherever it lands.)
in_a_terminal() {
	script -qec "$*" /dev/null </dev/null | tr -d '\r' | sed 's/\^@//g'
}
# The container sets no TERM: both give the terminal a type (xterm).
for report in terminal container; do
	through_docker=$(in_a_terminal "$docker" exec -it "$name" /probe $report)
	from_vorlane=$(in_a_terminal "$vorlane" -t "docker:$name" -X -- /probe $report)
	if [ "$through_docker" != "$from_vorlane" ] ||
		! grep -qx "0: terminal of /dev/pts\|TERM=xterm" <<<"$from_vorlane"; then
		echo "in a terminal, vorlane -t docker:$name -X differs from docker exec -it in /probe $report:"
		diff <(echo "$through_docker") <(echo "$from_vorlane") || true
		exit 1
	fi
	echo "in a terminal, the same through docker exec -it and vorlane -t docker:$name -X:"
	echo "$from_vorlane"
done

listed=$("$vorlane" --list | grep "	$id	")
if [ "$listed" != "docker	$name	$id	$pid	running" ]; then
	echo "vorlane --list shows the container as: $listed"
	exit 1
fi
echo "vorlane --list: $listed"

# A container docker keeps but does not run is refused by name, and listed as stopped.
"$docker" create --name "$name-stopped" --network none "$image" /probe pause >/dev/null
stopped_id=$("$docker" inspect --format '{{.Id}}' "$name-stopped")
refused=$("$vorlane" -t "$name-stopped" -- /probe exit 0 2>&1) && status=0 || status=$?
listed=$("$vorlane" --list | grep "	$stopped_id	")
if [ "$status" != 1 ] || [ "$refused" != "vorlane: container docker:$name-stopped is not running" ] ||
	[ "$listed" != "docker	$name-stopped	$stopped_id	0	stopped" ]; then
	echo "vorlane -t $name-stopped: status $status: $refused; listed as: $listed"
	exit 1
fi
echo "a created container: $refused; listed as: $listed"

# As a hostile container would: a process of a container given CAP_SYS_PTRACE lies in wait
# for the program's process, entered by name without --confine, stops it the moment it
# appears and looks at what it holds: the caller's descriptors (0 to 2 alone here) and none
# of vorlane's, such as the store it named the container from.
"$docker" run --detach --name "$name-traced" --network none --cap-add SYS_PTRACE "$image" /probe pause >/dev/null
for round in $(seq 5); do
	"$docker" exec "$name-traced" /probe hijack >"$root/hijack" 2>&1 &
	hijacker=$!
	for _ in $(seq 200); do
		grep -q watching "$root/hijack" && break
		sleep 0.1
	done
	{
		for _ in $(seq 300); do
			[ "$(wc -l <"$root/hijack")" -ge 2 ] && break
			sleep 0.1
		done
	} | only_standard_streams "$vorlane" -t "docker:$name-traced" --all -r -w -- /probe wait 0 || true
	wait "$hijacker" || true
	caught=$(sed -n 2p "$root/hijack")
	if ! [[ "$caught" =~ ^mount=ours\ root=ours\ fds=0,1,2\  ]]; then
		echo "round $round: the container caught the program's process holding more than the caller's descriptors:"
		cat "$root/hijack"
		exit 1
	fi
done
echo "what a process of a container with CAP_SYS_PTRACE caught, in each of 5 rounds: $caught"

# A container whose environment names vorlane's own running file as its shell: with no
# program, -X starts the container's shell, a file of the container's, never one that a magic
# link of /proc leads to (vorlane would run itself again inside, for ever).
"$docker" run --detach --name "$name-shell" --network none --env SHELL=/proc/self/exe "$image" /probe pause >/dev/null
refused=$(timeout -s KILL 20 "$vorlane" -t "docker:$name-shell" -X </dev/null 2>&1) && status=0 || status=$?
if [ "$status" != 1 ] || [ "$refused" != "vorlane: failed to execute /proc/self/exe: Too many levels of symbolic links" ]; then
	echo "vorlane -t docker:$name-shell -X with SHELL=/proc/self/exe: status $status: $refused"
	exit 1
fi
echo "SHELL=/proc/self/exe in the container's environment: $refused"

# An image whose label "Name" spells another container's name: its container is named as
# docker names it, never by the label, so with the real one stopped that name enters nothing.
tar -C "$root/tree" -cf - . |
	"$docker" import --change "LABEL Name=/$name-realdb" - "$image-labelled" >/dev/null
"$docker" create --name "$name-realdb" --network none "$image" /probe pause >/dev/null
"$docker" run --detach --name "$name-impostor" --network none "$image-labelled" /probe pause >/dev/null
impostor_id=$("$docker" inspect --format '{{.Id}}' "$name-impostor")
refused=$("$vorlane" -t "docker:$name-realdb" -- /probe exit 0 2>&1) && status=0 || status=$?
listed=$("$vorlane" --list | grep "	$impostor_id	" | cut -f1,2)
if [ "$status" != 1 ] || [ "$refused" != "vorlane: container docker:$name-realdb is not running" ] ||
	[ "$listed" != "docker	$name-impostor" ]; then
	echo "an image labelled Name=/$name-realdb: vorlane -t docker:$name-realdb: status $status: $refused; its container listed as: $listed"
	exit 1
fi
echo "an image labelled Name=/$name-realdb: $refused; its own container listed as: $listed"

without_daemon "docker:$name" "$docker" exec "$name" /probe exit 0

# What the tests against real container runtimes share; sourced by them.

# Says why the test cannot run here and skips (status 77); where VORLANE_NO_SKIP is set (as
# in CI), fails instead.
skip() {
	echo "skipped: $*"
	[ -n "${VORLANE_NO_SKIP:-}" ] && exit 1
	exit 77
}

# A runtime's daemon of the test's own: daemon_command (an array) starts it, daemon_ready
# (a function) tells when it answers; its output goes to $root/daemon.log. daemon holds its
# pid while it runs.
daemon=
start_daemon() {
	"${daemon_command[@]}" >>"$root/daemon.log" 2>&1 &
	daemon=$!
	for _ in $(seq 300); do
		daemon_ready && return 0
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

# through_exec[REPORT] holds what the runtime's own exec (named exec_name in messages) showed
# of /probe REPORT, for container, status and oom. same_as_exec TARGET WHEN: vorlane -t
# TARGET -X shows the same (WHEN says when, in messages).
declare -A through_exec
same_as_exec() {
	local report from_vorlane
	for report in container status oom; do
		from_vorlane=$("$vorlane" -t "$1" -X -- /probe $report 2>&1)
		if [ "${through_exec[$report]}" != "$from_vorlane" ]; then
			echo "vorlane -t $1 -X $2 differs from $exec_name in /probe $report:"
			diff <(echo "${through_exec[$report]}") <(echo "$from_vorlane") || true
			exit 1
		fi
	done
	echo "/probe container, status and oom: the same through $exec_name and vorlane -t $1 -X $2"
}

# drift_same_as_exec TARGET PID EXEC...: the container's first process, PID, changed its
# environment and working directory (and maybe its user) before it started its program, as
# entry point scripts do (/probe drift); EXEC, the runtime's own exec to which the probe's
# words are added, and vorlane -t TARGET -X both start from the container's configuration
# alike, never from what that process made of itself. FILTER, where set, is a command that
# both outputs pass through.
drift_same_as_exec() {
	local target=$1 pid=$2 report through from_vorlane
	shift 2
	if ! tr '\0' '\n' <"/proc/$pid/environ" | grep -qx TOKEN=s3cret; then
		echo "the container's first process did not change its environment:"
		tr '\0' '\n' <"/proc/$pid/environ"
		exit 1
	fi
	for report in status container; do
		through=$("$@" /probe $report 2>&1 | ${FILTER:-cat})
		from_vorlane=$("$vorlane" -t "$target" -X -- /probe $report 2>&1 | ${FILTER:-cat})
		if [ "$through" != "$from_vorlane" ] || grep -q TOKEN <<<"$from_vorlane"; then
			echo "vorlane -t $target -X differs from $exec_name in /probe $report after the first process changed itself:"
			diff <(echo "$through") <(echo "$from_vorlane") || true
			exit 1
		fi
	done
	echo "after its first process changed its environment and working directory, the same through $exec_name and vorlane -t $target -X:"
	grep -E '^[A-Za-z_]+=|^/' <<<"$from_vorlane"
}

# without_daemon TARGET EXEC...: with a daemon of the test's own, makes it hang (SIGSTOP:
# EXEC, the runtime's own exec, waits for it) and then ends it (the container lives on),
# and vorlane -t TARGET -X shows the same each time, from the runtime's files alone; the
# daemon is started anew for the clean-up.
without_daemon() {
	local target=$1 status
	shift
	if [ -z "$daemon" ]; then
		echo "a daemon of the machine's own runs: it is neither made to hang nor stopped"
		return
	fi
	kill -STOP "$daemon"
	timeout 3 "$@" >/dev/null 2>&1 && status=0 || status=$?
	if [ "$status" != 124 ]; then
		echo "$exec_name did not wait for the stopped daemon (status $status): nothing was shown"
		exit 1
	fi
	same_as_exec "$target" "while the daemon hangs ($exec_name waited 3 s)"
	stop_daemon
	[ -d "/proc/$pid" ] || { echo "the container did not outlive its daemon"; exit 1; }
	same_as_exec "$target" "with the daemon stopped"
	daemon=
	start_daemon || { echo "the daemon did not start again"; exit 1; }
}

# only_standard_streams COMMAND...: runs COMMAND with no descriptor open but 0 to 2, so that
# what a process it starts holds beyond them is its own.
only_standard_streams() {
	(
		for fd in /proc/$BASHPID/fd/*; do
			fd=${fd##*/}
			((fd > 2)) && eval "exec $fd>&-"
		done 2>/dev/null
		exec "$@"
	)
}

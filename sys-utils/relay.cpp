// The fork for a PID namespace and the relay: setns() with a PID namespace moves only later
// children into it, so the program runs in a child, and the parent stands in for it towards
// whoever started vorlane. To the starter the parent looks like the program: it is stopped
// while the program is stopped and ends as the program ended.
//
// Who may see what: the target's processes see only what is in their PID namespace, and one
// of theirs with CAP_SYS_PTRACE can stop and rewrite any process it sees. So no process that
// they can see shares anything with one outside, and none becomes visible before it holds
// exactly what the program will hold. The parent makes an intermediate that shares its memory
// (vfork(): nothing is copied) and stays a process of the caller's PID namespace, which the
// target cannot name; the intermediate enters everything (cgroups, namespaces, root, working
// directory, credentials, confinement, terminal), lets go of every descriptor of vorlane's and,
// where the program is to be contained, of the caller's session, and only then makes the
// program's process as a copy of itself, a child of the parent's (CLONE_PARENT), born complete
// into the target's PID namespace. It tells the parent its pid through a page they share, which
// the program's process does not inherit, and ends.
//
// Where the run joins nothing but namespaces that change nothing this process reaches (IPC,
// UTS, network, cgroup and PID, and a time namespace that the parent joined itself) and changes
// nothing else of it, there is nothing the parent could lose to the program's process: it makes
// that process itself, as a copy, once it holds what the program will, and goes back to its own
// PID namespace before it makes any other child (the waker shares its memory).
//
// Otherwise the parent stays where the caller put it: its cgroups, its mount namespace, and
// above all its user namespace. The owner of a user namespace holds every capability over the processes in
// it, so a parent that joined the target's could be stopped or have its limits lowered by the
// target's owner wherever the target shares the caller's PID namespace (an unprivileged
// sandbox). The intermediate joins it. The kernel admits no process that shares its memory into
// a time namespace, and none into a user namespace before Linux 4.3: the parent joins the time
// namespace where it may (the intermediate's children take it from the parent's); where it
// may not (only a caller privileged over its own user namespace may), and where an older
// kernel refuses the intermediate the user namespace, the intermediate is a copy of the
// parent's memory instead (fork()), and joins them itself.
//
// A program that is to be contained (--confine, --pty) starts a session of its own: in the
// caller's, it would hold the caller's controlling terminal, open it as /dev/tty and type into
// it (TIOCSTI), and the caller's shell would run what it typed. The intermediate leaves the
// caller's session before the program's process is made, so that this process is never seen
// in it; the program's process then starts its own session. The caller's terminal then sends
// its keys' signals to vorlane's parent alone, which passes them on (see
// relay_with_signals_passed_on()).
//
// Why no stop is mirrored twice or too late, whatever the order in which signals arrive:
// while it waits, the parent blocks every signal a terminal sends to the foreground job
// (SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU) and never unblocks them, so none of them ever
// acts on it: a blocked stop signal is dropped by the next continue, the rest die with the
// parent. (Blocked rather than ignored: two calls instead of ten, and the program inherits the
// starter's dispositions untouched.) Ctrl-Z therefore stops the program alone; the
// parent learns of that stop from waitpid() and only then stops itself. Each stop that
// waitpid() reports is reported once, so the parent never acts on a stop it has already
// mirrored, and it keeps no record of having been continued that could go stale. When it is
// continued, it passes the continue on only where the kernel shows that nothing has happened
// to the program since (see continue_if_still_stopped()). Nor does the parent stay stopped
// beside a program that has ended: a waker continues it (see waker.cpp).
//
// The first process of a PID namespace can neither stop nor kill itself: as such, the parent
// leaves a stop of the program to whoever made it, and ends as a shell tells a death by a
// signal.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptors.h"
#include "relay.h"
#include "sealed_start.h"
#include "translate.h"
#include "waker.h"

namespace {

// The starter's mask, which the child restores as it starts the program, and its SIGCHLD action.
// SIGCHLD must not be ignored while the parent waits, or the kernel might reap the child and
// its status would be lost.
sigset_t starter_mask;
struct sigaction starter_sigchld;
bool relay_signals_taken;

void take_relay_signals()
{
	sigset_t terminal;

	sigemptyset(&terminal);
	for (const int signo : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
		sigaddset(&terminal, signo);
	hold_signals(terminal);
}

pid_t parent_pid = -1;  // the waiting parent; also tells its children's exit from its own
pid_t program_pid = -1; // the program's process, in the parent

// The parent's exit handlers are not the intermediate's: they would close the parent's
// streams under it. Registered last, this handler runs first and ends the intermediate, or the
// program's process before its exec, at once.
void leave_child_at_once(int status, void * /*unused*/)
{
	if (getpid() != parent_pid)
		_exit(status);
}

// The starter's CPUs. From the intermediate's start on, vorlane's processes keep to the CPU that
// the parent runs on: each waits for the next, so nothing would run beside them, and a process
// started on another CPU would cost a wake-up across CPUs, and another back, every start. The
// program gets the starter's CPUs back; the parent, which mostly sleeps, keeps to its CPU, so
// that the program's end wakes it where the program ran.
cpu_set_t starter_cpus;
bool cpus_kept;

void keep_to_this_cpu()
{
	const int here = sched_getcpu();
	cpu_set_t only;
	CPU_ZERO(&only);
	if (here < 0 || sched_getaffinity(0, sizeof starter_cpus, &starter_cpus) != 0)
		return;
	CPU_SET(static_cast<size_t>(here), &only);
	cpus_kept = sched_setaffinity(0, sizeof only, &only) == 0;
}

// This process from now on: the parent that waits for the program's process and stands in for
// it, at its CPU.
void become_waiting_parent()
{
	parent_pid = getpid();
	on_exit(leave_child_at_once, nullptr);
	keep_to_this_cpu();
}

bool in_intermediate; // true while the intermediate runs, in the memory it shares with the parent

// Where the intermediate writes the program's pid for the parent: a page they share even where
// the intermediate is a copy of the parent's memory. The program's process does not inherit it.
pid_t *told_program_pid = nullptr;
constexpr pid_t make_a_copy = -2; // told instead: make the intermediate again, as a copy
bool intermediate_is_a_copy;      // in the intermediate

bool program_made_here;             // by the parent itself, without an intermediate
bool children_in_own_pid_namespace; // the parent makes its children in its own PID namespace again

// The parent that made the program's process itself: makes later children in its own PID
// namespace again (setns() with a pidfd of its own, Linux 5.8, or with its /proc entry, which
// is the caller's: it joined no mount namespace); false where it cannot.
bool make_children_in_own_pid_namespace()
{
	// Joins the PID namespace that fd leads to, for the children, and closes fd; false where fd
	// is -1 or the kernel refuses.
	const auto join_and_close = [](int fd) {
		const bool joined = fd >= 0 && setns(fd, CLONE_NEWPID) == 0;
		if (fd >= 0)
			close(fd);
		return joined;
	};
	if (!children_in_own_pid_namespace)
		children_in_own_pid_namespace =
			join_and_close(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0))) ||
			join_and_close(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
	return children_in_own_pid_namespace;
}

// The page's file, where the start stub maps it (see sealed_start.h); -1 otherwise.
int program_pid_page_fd = -1;

void share_program_pid_page()
{
	int flags = MAP_SHARED | MAP_ANONYMOUS;
	if (program_starts_sealed) {
		program_pid_page_fd = memfd_create("vorlane", MFD_CLOEXEC);
		if (program_pid_page_fd < 0 || ftruncate(program_pid_page_fd, sizeof *told_program_pid) != 0)
			err(EXIT_FAILURE, _("fork failed"));
		flags = MAP_SHARED;
		// Confinement closes every other descriptor before the stub runs.
		keep_for_the_stub(program_pid_page_fd);
	}
	void *page = mmap(nullptr, sizeof *told_program_pid, PROT_READ | PROT_WRITE, flags, program_pid_page_fd, 0);
	if (page == MAP_FAILED)
		err(EXIT_FAILURE, _("fork failed"));
	told_program_pid = static_cast<pid_t *>(page);
	*told_program_pid = -1;
}

// The whole page, as mmap() rounded it.
void keep_program_pid_page_from_children()
{
	const long page_size = sysconf(_SC_PAGESIZE);
	madvise(told_program_pid, static_cast<size_t>(page_size > 0 ? page_size : 4096), MADV_DONTFORK);
}

[[noreturn]] void run_intermediate(void (*become_program)(void *context), void *context)
{
	become_program(context);
	_exit(EXIT_FAILURE);
}

// Continues the child when this process is continued while the child is still in the stop
// that this process mirrored. When the job was continued as a whole (fg), the child may have
// been continued too, may have run, and may even have stopped again (another Ctrl-Z) before
// this process ran: a continue sent then would undo the new stop. The kernel keeps the child's
// latest change of state until it is collected: a continue or a new stop since the mirrored
// stop shows here, and then the child is left as it is (a new stop is mirrored next).
void continue_if_still_stopped(pid_t pid)
{
	siginfo_t info = {};

	if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WCONTINUED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
	    info.si_pid == 0)
		kill(pid, SIGCONT);
}

// Stops this process as the child pid stopped, until it is continued, and passes the continue
// on. The first process of a PID namespace cannot stop itself; the program stays stopped until
// whoever stopped it continues it.
void mirror_stop(pid_t pid)
{
	if (getpid() == 1)
		return;
	if (!program_made_here || make_children_in_own_pid_namespace())
		start_relay_waker(parent_pid, program_pid);
	kill(getpid(), SIGSTOP);
	continue_if_still_stopped(pid);
}

// Waits for the child, mirrors its stops onto this process and ends as the child ended.
[[noreturn]] void relay_child_status(pid_t pid)
{
	int status;

	for (;;) {
		if (waitpid(pid, &status, WUNTRACED) != pid)
			err(EXIT_FAILURE, _("waitpid failed"));
		if (!WIFSTOPPED(status))
			break;
		mirror_stop(pid);
	}
	stop_waker();
	end_as_child_ended(status);
}

// Of passed_on_signals, those the caller did not leave ignored (they stay so).
sigset_t signals_to_pass_on;

void take_signals_to_pass_on()
{
	struct sigaction action = {};
	sigset_t held;

	sigemptyset(&signals_to_pass_on);
	for (const int signo : passed_on_signals) {
		if (sigaction(signo, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
			sigaddset(&signals_to_pass_on, signo);
	}
	held = signals_to_pass_on;
	for (const int signo : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD})
		sigaddset(&held, signo);
	hold_signals(held);
}

// Whether the status entry of the process pid shows signo in the mask on the line that
// field opens ("\nSigIgn:", "\nSigCgt:"); false where that cannot be read.
bool status_mask_holds(pid_t pid, const char *field, int signo)
{
	char path[sizeof "/proc/2147483647/status"];
	char text[4096];
	snprintf(path, sizeof path, "/proc/%d/status", pid);
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return false;
	text[n] = '\0';
	const char *line = strstr(text, field);
	const unsigned long long mask = line ? strtoull(line + strlen(field), nullptr, 16) : 0;
	return (mask >> (signo - 1) & 1) != 0;
}

// Ctrl-Z for a program in a session of its own. Its process group has no member whose parent
// is in its session, and the kernel drops a SIGTSTP for such a group unless it is caught: so
// the program gets SIGTSTP where it catches it, SIGSTOP where it leaves it at its default, and
// nothing where it ignores it. It decides whether it stops, as in the caller's session.
void pass_on_stop_request(pid_t pid)
{
	if (status_mask_holds(pid, "\nSigIgn:", SIGTSTP))
		return;
	kill(pid, status_mask_holds(pid, "\nSigCgt:", SIGTSTP) ? SIGTSTP : SIGSTOP);
}

// Passes each signal that has arrived on to the program; SIGCHLD only wakes the relay.
void pass_on_signals(int signals, pid_t pid)
{
	signalfd_siginfo info = {};
	while (read(signals, &info, sizeof info) == sizeof info) {
		const int signo = static_cast<int>(info.ssi_signo);
		if (signo == SIGTSTP)
			pass_on_stop_request(pid);
		else if (signo != SIGCHLD)
			kill(pid, signo);
	}
}

// relay_child_status() for a program in a session of its own, which the caller's terminal no
// longer reaches: the signals it would have had arrive at this process, which passes them on.
[[noreturn]] void relay_with_signals_passed_on(pid_t pid)
{
	sigset_t watched = signals_to_pass_on;
	sigaddset(&watched, SIGCHLD);
	const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
	if (signals < 0)
		err(EXIT_FAILURE, _("waitpid failed"));
	int status = 0;
	for (;;) {
		const pid_t changed = waitpid(pid, &status, WUNTRACED | WNOHANG);
		if (changed < 0 && errno != EINTR)
			err(EXIT_FAILURE, _("waitpid failed"));
		if (changed == pid && !WIFSTOPPED(status))
			break;
		if (changed == pid) {
			mirror_stop(pid);
			continue;
		}
		// A change of the program's state after the look above is a SIGCHLD held for the read.
		pollfd ready = {signals, POLLIN, 0};
		if (poll(&ready, 1, -1) < 0 && errno != EINTR)
			err(EXIT_FAILURE, _("waitpid failed"));
		pass_on_signals(signals, pid);
	}
	stop_waker();
	end_as_child_ended(status);
}

// Waits until the intermediate has ended; its status.
int wait_for_intermediate(pid_t intermediate)
{
	int status = 0;
	in_intermediate = false;
	if (intermediate < 0)
		err(EXIT_FAILURE, _("fork failed"));
	while (waitpid(intermediate, &status, 0) != intermediate) {
		if (errno != EINTR)
			err(EXIT_FAILURE, _("waitpid failed"));
	}
	return status;
}

// Makes the intermediate and waits until it has ended; its status.
int run_intermediate_to_its_end(void (*become_program)(void *context), void *context, bool copy_memory)
{
	// Set for the intermediate, and read by it alone.
	in_intermediate = true;
	intermediate_is_a_copy = copy_memory;
	if (copy_memory) {
		const pid_t intermediate = fork();
		if (intermediate == 0)
			run_intermediate(become_program, context);
		return wait_for_intermediate(intermediate);
	}
	// The intermediate shares this process's memory and stack, as posix_spawn's child does, and
	// this process sleeps until it has ended; it never returns from here, and it must share the
	// memory: that is what spares the start a copy of it.
	// NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
	const pid_t intermediate = vfork();
	if (intermediate == 0)
		run_intermediate(become_program, context); // NOLINT(clang-analyzer-unix.Vfork)
	return wait_for_intermediate(intermediate);
}

} // namespace

void hold_signals(const sigset_t &held)
{
	struct sigaction action = {};

	sigprocmask(SIG_BLOCK, &held, &starter_mask);
	action.sa_handler = SIG_DFL;
	sigaction(SIGCHLD, &action, &starter_sigchld);
	relay_signals_taken = true;
}

void die_of(int signo)
{
	sigset_t only;

	prctl(PR_SET_DUMPABLE, 0);
	sigemptyset(&only);
	sigaddset(&only, signo);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	kill(getpid(), signo);
}

pid_t start_program_process(void (*become_program)(void *context), void *context, bool copy_memory)
{
	become_waiting_parent();
	share_program_pid_page();
	int status = run_intermediate_to_its_end(become_program, context, copy_memory);
	if (*told_program_pid == make_a_copy)
		status = run_intermediate_to_its_end(become_program, context, true);
	program_pid = *told_program_pid;
	if (program_pid > 0)
		return program_pid;
	// It said why, unless a signal ended it: a seccomp filter of the target's that kills a
	// call of the last steps, say.
	if (WIFSIGNALED(status))
		errx(EXIT_FAILURE, _("cannot start the program: killed by signal %d before its start"),
		     WTERMSIG(status));
	end_as_child_ended(status);
}

void start_again_as_a_copy()
{
	if (!in_intermediate || intermediate_is_a_copy)
		return;
	*told_program_pid = make_a_copy;
	_exit(EXIT_SUCCESS);
}

void become_visible()
{
	if (!in_intermediate)
		return;
	close_own_descriptors();
	if (!program_made_here)
		keep_program_pid_page_from_children();
	// A copy, not a sharer, of this process's memory; made by an intermediate, with
	// CLONE_PARENT the waiting parent's child. No wrapper of libc's takes flags for a fork.
	const long pid = syscall(SYS_clone, (program_made_here ? 0 : CLONE_PARENT) | SIGCHLD, 0, 0, 0, 0);
	if (pid < 0)
		err(EXIT_FAILURE, _("fork failed"));
	in_intermediate = false;
	if (pid == 0) {
		give_back_starter_cpus();
		return;
	}
	if (program_made_here) {
		program_pid = static_cast<pid_t>(pid);
		relay_child_status(program_pid);
	}
	*told_program_pid = static_cast<pid_t>(pid);
	_exit(EXIT_SUCCESS);
}

void end_as_child_ended(int status)
{
	if (WIFEXITED(status))
		exit(WEXITSTATUS(status));
	if (WIFSIGNALED(status)) {
		die_of(WTERMSIG(status));
		// The first process of a PID namespace cannot kill itself: the shell's form of death by
		// a signal.
		if (getpid() == 1)
			exit(128 + WTERMSIG(status));
	}
	exit(EXIT_FAILURE);
}

[[noreturn]] void fork_and_relay(void (*become_program)(void *context), void *context, bool copy_memory,
				 bool own_session)
{
	// Taken before the fork, so that no key typed at the terminal can end or stop the parent
	// before it waits.
	if (!own_session) {
		take_relay_signals();
		relay_child_status(start_program_process(become_program, context, copy_memory));
	}
	take_signals_to_pass_on();
	relay_with_signals_passed_on(start_program_process(become_program, context, copy_memory));
}

[[noreturn]] void fork_and_relay_without_intermediate(void (*become_program)(void *context), void *context)
{
	take_relay_signals();
	become_waiting_parent();
	in_intermediate = true;
	program_made_here = true;
	// Returns nowhere: become_visible() makes the program's process and relays it here.
	become_program(context);
	_exit(EXIT_FAILURE);
}

void release_relay_signals()
{
	sigset_t stops;
	const timespec at_once = {};

	if (!relay_signals_taken)
		return;
	sigemptyset(&stops);
	for (const int signo : {SIGTSTP, SIGTTIN, SIGTTOU})
		sigaddset(&stops, signo);
	while (sigtimedwait(&stops, nullptr, &at_once) > 0)
		;
	sigaction(SIGCHLD, &starter_sigchld, nullptr);
	sigprocmask(SIG_SETMASK, &starter_mask, nullptr);
}

// A filter of the target's or a cpuset may refuse it: then the program keeps to fewer CPUs.
void give_back_starter_cpus()
{
	if (cpus_kept)
		sched_setaffinity(0, sizeof starter_cpus, &starter_cpus);
}

int program_pid_page_descriptor()
{
	return program_pid_page_fd;
}

bool starter_signals(unsigned long &mask, bool &sigchld_ignored)
{
	mask = 0;
	for (int signo = 1; signo <= 64 && signo < SIGRTMAX + 1; signo++) {
		if (sigismember(&starter_mask, signo) == 1)
			mask |= 1UL << (signo - 1);
	}
	sigchld_ignored = starter_sigchld.sa_handler == SIG_IGN;
	return relay_signals_taken;
}

// The fork for a PID namespace and the relay: setns() with a PID namespace moves only later
// children into it, so the program runs in a child, and the parent stands in for it towards
// whoever started vorlane. To the starter the parent looks like the program: it is stopped
// while the program is stopped and ends as the program ended.
//
// Why no stop is mirrored twice or too late, whatever the order in which signals arrive:
// while it waits, the parent ignores every signal a terminal sends to the foreground job
// (SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU). Ctrl-Z therefore stops the program alone; the
// parent learns of that stop from waitpid() and only then stops itself. Each stop that
// waitpid() reports is reported once, so the parent never acts on a stop it has already
// mirrored, and it keeps no record of having been continued that could go stale. When it is
// continued, it passes the continue on only where the kernel shows that nothing has happened
// to the program since (see continue_if_still_stopped()).
//
// Why the parent never stays stopped beside a program that has ended: a stopped process runs
// again only on SIGCONT, and the kernel sends the parent SIGCHLD when the program ends. So
// before anything is joined the parent starts a waker, a process of the caller's own. It waits
// for the program's end through a pidfd, then sends the parent SIGCONT, again every few
// milliseconds until the parent ends it: the parent may have collected a stop a moment before
// the end and stop itself only after the first continue. The waker's own termination signal
// is SIGCONT too, so that even its death continues the parent. (The program itself cannot
// carry that signal: exec resets a process's termination signal to SIGCHLD.) A process with
// its own termination signal takes the raw clone3 call, and is then waited for with __WALL.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relay.h"
#include "translate.h"

namespace {

pid_t waker_pid = -1;
int waker_channel = -1; // write end: the program's pid goes to the waker

// What the parent does with a signal while it waits; the child restores what the starter gave
// before it goes on, so the program inherits the starter's dispositions. SIGCHLD must not be
// ignored, or the kernel might reap the child and its status would be lost.
struct relay_disposition {
	int signo;
	bool ignored_while_waiting; // else at its default
	struct sigaction starter;
};

constinit relay_disposition relay_dispositions[] = {
	{SIGINT, true, {}},  {SIGQUIT, true, {}}, {SIGTSTP, true, {}},
	{SIGTTIN, true, {}}, {SIGTTOU, true, {}}, {SIGCHLD, false, {}},
};

void take_relay_signals()
{
	for (relay_disposition &d : relay_dispositions) {
		struct sigaction action = {};
		action.sa_handler = d.ignored_while_waiting ? SIG_IGN : SIG_DFL;
		sigaction(d.signo, &action, &d.starter);
	}
}

void restore_starter_signals()
{
	for (const relay_disposition &d : relay_dispositions)
		sigaction(d.signo, &d.starter, nullptr);
}

// Ends this process by signo, as the program ended. The signal is unblocked as the very last
// step, since a starter may have blocked it and the mask is inherited. The image of this
// process is no core of the program's: none is dumped, so the program's own core is not
// overwritten and the caller's environment lands in no file. Returns only where the starter
// ignores signo.
void die_of(int signo)
{
	sigset_t only;

	restore_starter_signals();
	prctl(PR_SET_DUMPABLE, 0);
	sigemptyset(&only);
	sigaddset(&only, signo);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	kill(getpid(), signo);
}

// fork(), except that the child is born in the cgroup of the directory cgroup_fd: the
// cgroup's limits apply to its very start, as they do not to a process moved in.
pid_t fork_into_cgroup(int cgroup_fd)
{
	clone_args args = {};
	args.flags = CLONE_INTO_CGROUP;
	args.exit_signal = SIGCHLD;
	args.cgroup = static_cast<unsigned>(cgroup_fd);
	return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// fork(), except that the child's end sends this process SIGCONT.
pid_t fork_continuing_at_its_end()
{
	clone_args args = {};
	args.exit_signal = SIGCONT;
	return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// The waker's whole life: it keeps nothing of the caller's but the channel, leaves the job's
// process group so that no job control stops or ends it, and dies with the parent. Once the
// program has ended it continues the parent until the parent ends it.
[[noreturn]] void be_waker(int channel, pid_t parent)
{
	pid_t program = 0;

	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(EXIT_SUCCESS);
	close_range(0, static_cast<unsigned>(channel) - 1, 0);
	close_range(static_cast<unsigned>(channel) + 1, UINT_MAX, 0);
	setpgid(0, 0);
	if (read(channel, &program, sizeof program) != sizeof program)
		_exit(EXIT_SUCCESS); // the parent is gone, or never forked
	pollfd end = {static_cast<int>(syscall(SYS_pidfd_open, program, 0)), POLLIN, 0};
	while (end.fd >= 0 && poll(&end, 1, -1) < 0 && errno == EINTR)
		;
	// The program has ended. The parent may have collected a stop just before and be about
	// to stop itself: a continue sent before that stop would be lost. So it is sent again
	// until the parent, having collected the end, ends this process.
	const timespec interval = {0, 10'000'000};
	for (;;) {
		kill(parent, SIGCONT);
		nanosleep(&interval, nullptr);
	}
}

void stop_waker()
{
	kill(waker_pid, SIGKILL);
	waitpid(waker_pid, nullptr, __WALL);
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

// Waits for the child, mirrors its stops onto this process and ends as the child ended.
[[noreturn]] void relay_child_status(pid_t pid)
{
	int status;

	for (;;) {
		if (waitpid(pid, &status, WUNTRACED) != pid)
			err(EXIT_FAILURE, _("waitpid failed"));
		if (!WIFSTOPPED(status))
			break;
		kill(getpid(), SIGSTOP);
		continue_if_still_stopped(pid);
	}
	stop_waker();
	if (WIFEXITED(status))
		exit(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		die_of(WTERMSIG(status));
	exit(EXIT_FAILURE);
}

} // namespace

void start_relay_waker()
{
	int channel[2];
	const pid_t parent = getpid();

	if (pipe2(channel, O_CLOEXEC) != 0)
		err(EXIT_FAILURE, _("fork failed"));
	waker_pid = fork_continuing_at_its_end();
	if (waker_pid < 0)
		err(EXIT_FAILURE, _("fork failed"));
	if (waker_pid == 0)
		be_waker(channel[0], parent);
	close(channel[0]);
	waker_channel = channel[1];
}

void fork_and_relay(int cgroup_fd)
{
	// Taken before the fork, so that no key typed at the terminal can end or stop the parent
	// before it waits.
	take_relay_signals();
	const pid_t pid = cgroup_fd < 0 ? fork() : fork_into_cgroup(cgroup_fd);
	close(cgroup_fd);

	if (pid < 0)
		err(EXIT_FAILURE, _("fork failed"));
	if (pid > 0) {
		// Four bytes into an empty pipe: the write cannot fall short.
		static_cast<void>(write(waker_channel, &pid, sizeof pid));
		close(waker_channel);
		relay_child_status(pid);
	}
	close(waker_channel);
	restore_starter_signals();
}

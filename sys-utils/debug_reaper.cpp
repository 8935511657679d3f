// The reaper of a debug session. It is the child subreaper of the program, so every process
// that the program's descendants leave becomes its child, in the container's PID namespace;
// it holds what the program holds and nothing more (it is the program's process, made as the
// forking path makes it). Without a terminal of the program's own it mirrors the program's
// stops, so that the relay mirrors them to the caller's job; with one, a stop is the
// program's business, as in any terminal.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "debug_reaper.h"
#include "relay.h"
#include "translate.h"

namespace {

// Caught, so that the relay sees SIGTSTP caught and sends it, not SIGSTOP; each signal it
// passes on is taken by sigwaitinfo() and passed on again, to the program.
void pass_on_nothing(int /*signo*/) {}

// The program's process leads a process group of its own and makes it the terminal's
// foreground group, so that the terminal's keys reach the program and not the reaper.
void take_foreground()
{
	sigset_t ttou;
	sigset_t before;
	sigemptyset(&ttou);
	sigaddset(&ttou, SIGTTOU);
	sigprocmask(SIG_BLOCK, &ttou, &before);
	if (setpgid(0, 0) != 0 || tcsetpgrp(STDIN_FILENO, getpid()) != 0)
		err(EXIT_FAILURE, _("cannot make the program's terminal its own"));
	sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Ends every child of this process (those the program left, given to it as their reaper) and
// collects them, and those that their ends hand on, until none is left.
void end_what_the_program_left()
{
	char path[sizeof "/proc/self/task/4294967295/children"];
	snprintf(path, sizeof path, "/proc/self/task/%d/children", getpid());
	for (;;) {
		char listed[4096];
		const int fd = open(path, O_RDONLY | O_CLOEXEC);
		const ssize_t length = fd < 0 ? -1 : read(fd, listed, sizeof listed - 1);
		if (fd >= 0)
			close(fd);
		listed[length > 0 ? length : 0] = '\0';
		for (char *at = listed, *end = nullptr;; at = end) {
			const long child = strtol(at, &end, 10);
			if (end == at)
				break;
			kill(static_cast<pid_t>(child), SIGKILL);
		}
		if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
			return;
	}
}

// Collects every child that has changed; true, with its status, once the program has ended.
bool collect(pid_t program, int &status)
{
	int changed = 0;
	for (pid_t child; (child = waitpid(-1, &changed, WNOHANG | WUNTRACED)) > 0;) {
		if (child != program)
			continue;
		if (!WIFSTOPPED(changed)) {
			status = changed;
			return true;
		}
		if (!program_terminal) {
			kill(getpid(), SIGSTOP);
			kill(program, SIGCONT);
		}
	}
	return false;
}

[[noreturn]] void reap_until_the_program_ends(pid_t program, const sigset_t &watched)
{
	int status = 0;
	for (;;) {
		const int signo = sigwaitinfo(&watched, nullptr);
		if (signo > 0 && signo != SIGCHLD)
			kill(program, signo);
		if (collect(program, status))
			break;
	}
	end_what_the_program_left();
	// The signals it passes on have handlers of its own here.
	if (WIFSIGNALED(status))
		signal(WTERMSIG(status), SIG_DFL);
	end_as_child_ended(status);
}

} // namespace

void stay_as_reaper()
{
	sigset_t watched;
	sigset_t before;
	struct sigaction kept[std::size(passed_on_signals)] = {};
	struct sigaction noted = {};
	noted.sa_handler = pass_on_nothing;
	sigemptyset(&watched);
	sigaddset(&watched, SIGCHLD);
	for (size_t i = 0; i < std::size(passed_on_signals); i++) {
		sigaddset(&watched, passed_on_signals[i]);
		sigaction(passed_on_signals[i], &noted, &kept[i]);
	}
	// The caller may have left SIGCHLD ignored, which would collect every child unseen.
	struct sigaction child_ends = {};
	struct sigaction kept_child_ends = {};
	child_ends.sa_handler = SIG_DFL;
	sigaction(SIGCHLD, &child_ends, &kept_child_ends);
	sigprocmask(SIG_BLOCK, &watched, &before);
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
		err(EXIT_FAILURE, _("fork failed"));
	const pid_t program = fork();
	if (program < 0)
		err(EXIT_FAILURE, _("fork failed"));
	if (program > 0)
		reap_until_the_program_ends(program, watched);
	if (program_terminal)
		take_foreground();
	for (size_t i = 0; i < std::size(passed_on_signals); i++)
		sigaction(passed_on_signals[i], &kept[i], nullptr);
	sigaction(SIGCHLD, &kept_child_ends, nullptr);
	sigprocmask(SIG_SETMASK, &before, nullptr);
}

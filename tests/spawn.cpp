/*
 * Runs programs, or a function in a forked copy of the test, and hands back what they wrote and
 * how they ended. Output goes to in-memory files rather than pipes, so a child can't block on a
 * full pipe and the parent can wait first and read afterwards. start_process builds the argument
 * and environment arrays before it forks; finish_process then enforces the time limit, collects
 * the status, reads and closes the files, and resets the running_process. A started process needs
 * one finish_process call, or its descriptors and exit status stay behind.
 */
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::vector<std::string> build_environment(const std::vector<std::string> &changes)
{
	std::vector<std::string> env;
	for (char **entry = environ; *entry; entry++)
		env.emplace_back(*entry);

	auto apply = [&env](const std::string &change) {
		const std::string name = change.substr(0, change.find('='));
		// The '=' is part of the comparison, so changing "LC" does not remove "LC_ALL=...".
		// Removing first also keeps a name from appearing twice.
		std::erase_if(env,
			      [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
		if (change.find('=') != std::string::npos)
			env.push_back(change);
	};
	// Defaults go first so that the caller's changes, applied after them, win.
	apply("LC_ALL=C");
	apply("POSIXLY_CORRECT");
	for (const std::string &change : changes)
		apply(change);
	return env;
}

int capture_file(const char *name)
{
	// The name is only a label, so two calls with the same name still create separate files.
	// Close-on-exec keeps this number from the program; the copies that dup2 makes don't inherit
	// the flag.
	const int fd = memfd_create(name, MFD_CLOEXEC);
	if (fd < 0)
		abort();
	return fd;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void setup_stream(int target, stream_setup setup, int capture_fd)
{
	switch (setup) {
	case stream_setup::capture:
		dup2(capture_fd, target);
		break;
	case stream_setup::closed:
		close(target);
		break;
	case stream_setup::full_device: {
		const int fd = open("/dev/full", O_WRONLY);
		dup2(fd, target);
		close(fd);
		break;
	}
	case stream_setup::broken_pipe: {
		int fds[2];
		if (pipe(fds) != 0)
			_exit(126);
		close(fds[0]);
		dup2(fds[1], target);
		close(fds[1]);
		break;
	}
	case stream_setup::inherit:
		break;
	}
}

std::string read_all(int fd)
{
	std::string text;
	char buffer[4096];
	ssize_t n;

	// The offset is shared with the child and stands where its writes ended.
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(n));
	close(fd);
	return text;
}

// A program that hangs is ended, so that its test fails instead of stalling the run. The
// status stays for waitpid to collect.
void kill_when_late(pid_t pid, int seconds)
{
	for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 10) {
		// Cleared each round, because waitid also returns 0 when nothing has ended yet; only
		// si_pid tells the two apart.
		siginfo_t info = {};
		if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
		    info.si_pid == pid)
			return;
		usleep(10000);
	}
	kill(pid, SIGKILL);
}

} // namespace

running_process start_process(const spawn_request &request)
{
	std::vector<std::string> env = build_environment(request.env);
	std::vector<char *> envp;
	for (std::string &entry : env)
		envp.push_back(entry.data());
	envp.push_back(nullptr);

	std::vector<std::string> args = request.argv;
	std::vector<char *> argv;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	const std::string path = request.path.empty() ? request.argv.at(0) : request.path;

	running_process process;
	process.out_fd = capture_file("stdout");
	process.err_fd = capture_file("stderr");

	const int input_fd = request.input_fd >= 0 ? request.input_fd : capture_file("stdin");
	if (request.input_fd < 0 && write(input_fd, request.input.data(), request.input.size()) < 0)
		abort();

	process.pid = fork();
	if (process.pid < 0)
		abort();
	if (process.pid == 0) {
		// The parent's write left the shared offset at the end; without this the program would
		// read nothing.
		lseek(input_fd, 0, SEEK_SET);
		dup2(input_fd, STDIN_FILENO);
		if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0)
			_exit(126);
		// Groups go before the user, since setuid gives up the privilege the other two calls need.
		if (request.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(request.uid)) != 0 ||
					 setuid(static_cast<uid_t>(request.uid)) != 0))
			_exit(126);
		for (int sig : request.ignored_signals)
			signal(sig, SIG_IGN);
		sigset_t blocked;
		sigemptyset(&blocked);
		for (int sig : request.blocked_signals)
			sigaddset(&blocked, sig);
		sigprocmask(SIG_SETMASK, &blocked, nullptr);
		// Where close_range is refused (an older kernel, or the older_kernel wrapper).
		if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
			for (int fd = 3; fd < 65536; fd++)
				fcntl(fd, F_SETFD, FD_CLOEXEC);
		}
		// Must follow the sweep above, which marked these descriptors too.
		for (int fd : request.passed_fds)
			fcntl(fd, F_SETFD, 0);
		if (request.unlimited_core) {
			const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
			setrlimit(RLIMIT_CORE, &limit);
		}
		if (request.fd_limit > 0) {
			const rlimit limit{static_cast<rlim_t>(request.fd_limit),
					   static_cast<rlim_t>(request.fd_limit)};
			setrlimit(RLIMIT_NOFILE, &limit);
		}
		setup_stream(STDOUT_FILENO, request.out, process.out_fd);
		setup_stream(STDERR_FILENO, request.err, process.err_fd);
		execve(path.c_str(), argv.data(), envp.data());
		// Reached only when execve fails; 126 above means that the setup failed instead.
		_exit(127);
	}
	if (request.input_fd < 0)
		close(input_fd);
	process.time_limit = request.time_limit;
	return process;
}

spawn_result finish_process(running_process &process)
{
	spawn_result result;

	if (process.time_limit > 0)
		kill_when_late(process.pid, process.time_limit);
	while (waitpid(process.pid, &result.status, 0) < 0 && errno == EINTR)
		;
	result.out = read_all(process.out_fd);
	result.err = read_all(process.err_fd);
	process = running_process{};
	return result;
}

spawn_result run_process(const spawn_request &request)
{
	running_process process = start_process(request);
	return finish_process(process);
}

spawn_result run_in_child(const std::function<void()> &body)
{
	running_process process;
	process.out_fd = capture_file("stdout");
	process.err_fd = capture_file("stderr");
	// Text still buffered here would otherwise be copied into the child and written a second time
	// when it exits.
	fflush(nullptr);
	process.pid = fork();
	if (process.pid < 0)
		abort();
	if (process.pid == 0) {
		program_invocation_short_name = const_cast<char *>("lib");
		dup2(process.out_fd, STDOUT_FILENO);
		dup2(process.err_fd, STDERR_FILENO);
		body();
		// exit rather than _exit, so that stdio is flushed and exit hooks run before the output is
		// read.
		exit(0);
	}
	return finish_process(process);
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "signal " + std::to_string(WTERMSIG(status));
	if (WIFSTOPPED(status))
		return "stopped " + std::to_string(WSTOPSIG(status));
	// A status that was never collected is -1, matches none of the forms above and reads "status
	// -1".
	return "status " + std::to_string(status);
}

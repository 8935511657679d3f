// What the confinement tests share: targets that confine themselves in known ways, a container
// of the tests' own making, and readers of what a process holds.
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "probe_run.h"

// Other ids and groups, CAP_CHOWN and CAP_NET_BIND_SERVICE kept (the latter ambient), a lower
// limit, no_new_privs and a filter that fails mknodat with errno 93.
inline const std::vector<std::string> confined_settings = {"groups=10,20", "gid=1000",  "uid=1000", "keep=401",
							   "ambient=10",   "nofile=99", "nnp",      "refuse=259:93"};
inline constexpr char refused_call[] = "259";

inline std::vector<std::string> probe_confining_itself(const std::vector<std::string> &settings)
{
	std::vector<std::string> command = {probe_path(), "confine"};
	command.insert(command.end(), settings.begin(), settings.end());
	return command;
}

inline std::string file_text(const std::string &path)
{
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// Waits until the file at path holds text; false after 20 seconds.
inline bool comes_to_hold(const std::string &path, const std::string &text)
{
	for (int tries = 0; tries < 20000; tries++, usleep(1000)) {
		if (file_text(path).find(text) != std::string::npos)
			return true;
	}
	return false;
}

// The probe confining itself in known ways, without namespaces of its own, until the test
// ends; ready once it runs "pause" (or sits in strict mode).
struct confined_target {
	running_process started;
	int input = -1; // kept open: the strict probe reads it for ever
	pid_t pid = -1;

	explicit confined_target(const std::vector<std::string> &settings, const std::vector<std::string> &under = {})
	{
		int pipe_fds[2];
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			return;
		std::vector<std::string> argv = under;
		const std::vector<std::string> command = probe_confining_itself(settings);
		argv.insert(argv.end(), command.begin(), command.end());
		spawn_request request = {.argv = argv};
		request.input_fd = pipe_fds[0];
		started = start_process(request);
		close(pipe_fds[0]);
		input = pipe_fds[1];
		pid = under.empty() ? started.pid : child_running(started.pid, probe_path());
		const std::string proc = "/proc/" + std::to_string(pid);
		if (!comes_to_hold(readiness(proc, settings).first, readiness(proc, settings).second))
			pid = -1;
	}
	// The file and the text that show the probe ready: in strict mode, paused in place, waiting
	// in vfork() (its child named), or paused after its exec.
	static std::pair<std::string, std::string> readiness(const std::string &proc,
							     const std::vector<std::string> &settings)
	{
		const auto has = [&](const std::string &setting) {
			return std::find(settings.begin(), settings.end(), setting) != settings.end();
		};
		const bool stays = std::any_of(settings.begin(), settings.end(), [](const std::string &setting) {
			return setting.starts_with("kill=") || setting.starts_with("trap=") ||
			       setting.starts_with("refuse=" + std::to_string(SYS_execve) + ":");
		});
		if (has("strict"))
			return {proc + "/status", "Seccomp:\t1"};
		if (has("vfork"))
			return {proc + "/task/" + proc.substr(proc.rfind('/') + 1) + "/children", " "};
		if (stays)
			return {proc + "/status", "Name:\tpaused"};
		return {proc + "/cmdline", "pause"};
	}

	~confined_target()
	{
		if (started.pid > 0)
			kill(started.pid, SIGKILL);
		if (pid > 0)
			kill(pid, SIGKILL);
		close(input);
		finish_process(started);
	}
};

// What the probe's "privileges" prints, read from pid's /proc entries by a process in the user
// namespace user_namespace (a /proc/PID/ns/user; empty: this one): the kernel shows ids as the
// reader's namespace sees them.
inline std::string privileges_of(pid_t pid, const std::string &user_namespace)
{
	const spawn_result r = run_in_child([&] {
		const int fd = user_namespace.empty() ? -1 : open(user_namespace.c_str(), O_RDONLY | O_CLOEXEC);
		if (!user_namespace.empty() && (fd < 0 || setns(fd, CLONE_NEWUSER) != 0))
			_exit(1);
		const std::string proc = "/proc/" + std::to_string(pid);
		std::istringstream status(file_text(proc + "/status"));
		for (std::string line; std::getline(status, line);) {
			for (const char *name : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
						 "CapAmb:", "NoNewPrivs:", "Seccomp:", "Seccomp_filters:"}) {
				if (line.starts_with(name))
					printf("%s\n", line.c_str());
			}
		}
		printf("%s", file_text(proc + "/limits").c_str());
		printf("errno=93\n");
	});
	return r.out;
}

// The child of parent that strace holds in the system call number once its status shows
// line (strace stops it at every call for a moment on its way there).
inline pid_t child_held_in(pid_t parent, long number, const std::string &line)
{
	const std::string held = std::to_string(number) + " ";
	for (int tries = 0; tries < 20000; tries++, usleep(1000)) {
		std::istringstream children(first_line("/proc/" + std::to_string(parent) + "/task/" +
						       std::to_string(parent) + "/children"));
		for (pid_t child; children >> child;) {
			const std::string proc = "/proc/" + std::to_string(child);
			if (first_line(proc + "/syscall").starts_with(held) &&
			    file_text(proc + "/status").find(line) != std::string::npos)
				return child;
		}
	}
	return -1;
}

// A container whose root is the caller's root: pid 1 of new mount and PID namespaces, in root
// with a /proc of its own; with id_map, also of a user namespace that maps ids as id_map says
// (for uid_map and gid_map alike). Killed on destruction.
struct rootful_container {
	pid_t helper = -1;
	pid_t target = -1;

	explicit rootful_container(const std::string &root, const std::string &id_map = "")
	{
		int ready[2];
		int told[2]; // the helper tells the target's pid; the target says when it is ready
		if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
			return;
		helper = fork();
		if (helper == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (!id_map.empty() && !enter_user_namespace(id_map))
				_exit(1);
			if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
				_exit(1);
			const pid_t first = fork();
			if (first == 0) {
				prctl(PR_SET_PDEATHSIG, SIGKILL);
				if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
				    mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0 ||
				    chdir(root.c_str()) != 0 || chroot(".") != 0 || write(ready[1], "r", 1) != 1)
					_exit(1);
				for (;;)
					pause();
			}
			if (write(told[1], &first, sizeof first) != sizeof first)
				_exit(1);
			waitpid(first, nullptr, 0);
			_exit(0);
		}
		close(ready[1]);
		close(told[1]);
		char byte = 0;
		if (read(told[0], &target, sizeof target) != sizeof target || read(ready[0], &byte, 1) != 1)
			target = -1;
		close(ready[0]);
		close(told[0]);
	}
	// The maps are written by a process left outside, as only one privileged there may.
	static bool enter_user_namespace(const std::string &id_map)
	{
		int go[2];
		if (pipe2(go, O_CLOEXEC) != 0)
			return false;
		const std::string proc = "/proc/" + std::to_string(getpid()) + "/";
		const pid_t writer = fork();
		if (writer == 0) {
			char byte = 0;
			close(go[1]);
			if (read(go[0], &byte, 1) != 1)
				_exit(1);
			for (const char *map : {"uid_map", "gid_map"}) {
				const int fd = open((proc + map).c_str(), O_WRONLY | O_CLOEXEC);
				if (fd < 0 ||
				    write(fd, id_map.data(), id_map.size()) != static_cast<ssize_t>(id_map.size()))
					_exit(1);
				close(fd);
			}
			_exit(0);
		}
		const bool entered = unshare(CLONE_NEWUSER) == 0 && write(go[1], "u", 1) == 1;
		close(go[1]);
		int status = 0;
		waitpid(writer, &status, 0);
		return entered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}

	~rootful_container()
	{
		if (target > 0)
			kill(target, SIGKILL);
		if (helper > 0) {
			kill(helper, SIGKILL);
			waitpid(helper, nullptr, 0);
		}
	}
};

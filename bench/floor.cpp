// The floor of "join namespaces and start a program": open each namespace file, setns, close,
// execvp, and nothing else. With --fork it also forks and waits, as a PID namespace needs.
// With --apart it forks as the target may see nothing shared: the user and time namespaces
// are joined here, the rest by an intermediate that shares this process's memory (vfork) and
// makes the program's process as a copy of itself (clone with CLONE_PARENT); this process
// waits for both.
//
//   floor [--fork | --apart] FILE... -- PROGRAM [ARG...]
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int most_files = 16;

// Whether a process that shares its memory may not join the namespace of the file at path
// (/proc/PID/ns/KIND): told by the name, so that the floor makes no call that the job does not.
bool joined_before_the_fork(const char *path)
{
	const char *kind = strrchr(path, '/');
	kind = kind ? kind + 1 : path;
	return strcmp(kind, "user") == 0 || strcmp(kind, "time") == 0;
}

int wait_for(pid_t pid)
{
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The intermediate joins the namespaces in later, then makes the program's process.
int start_apart(const int *later, int count, char **command)
{
	static pid_t program = -1; // written by the intermediate, in the memory it shares
	const pid_t intermediate = vfork();
	if (intermediate == 0) {
		for (int n = 0; n < count; n++) {
			if (setns(later[n], 0) != 0)
				_exit(1);
			close(later[n]);
		}
		const long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
		if (pid == 0) {
			execvp(command[0], command);
			_exit(127);
		}
		program = static_cast<pid_t>(pid);
		_exit(pid > 0 ? 0 : 1);
	}
	if (wait_for(intermediate) != 0)
		return 1;
	return wait_for(program);
}

} // namespace

int main(int argc, char *argv[])
{
	int i = 1;
	const bool fork_first = argc > 1 && strcmp(argv[1], "--fork") == 0;
	const bool apart = argc > 1 && strcmp(argv[1], "--apart") == 0;
	int later[most_files];
	int count = 0;
	if (fork_first || apart)
		i++;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
		const int fd = open(argv[i], O_RDONLY);
		if (fd < 0)
			return 1;
		if (apart && !joined_before_the_fork(argv[i]) && count < most_files) {
			later[count++] = fd;
			continue;
		}
		if (setns(fd, 0) != 0)
			return 1;
		close(fd);
	}
	if (++i >= argc)
		return 1;
	if (apart)
		return start_apart(later, count, argv + i);
	if (fork_first) {
		const pid_t pid = fork();
		if (pid > 0)
			return wait_for(pid);
	}
	execvp(argv[i], argv + i);
	return 127;
}

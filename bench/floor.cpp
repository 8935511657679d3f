// The floor of "join namespaces and start a program": open each namespace file, setns, close,
// execvp, and nothing else. With --fork it also forks and waits, as a PID namespace needs.
//
//   floor [--fork] FILE... -- PROGRAM [ARG...]
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	int i = 1;
	const bool fork_first = argc > 1 && strcmp(argv[1], "--fork") == 0;
	if (fork_first)
		i++;
	for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
		const int fd = open(argv[i], O_RDONLY);
		if (fd < 0 || setns(fd, 0) != 0)
			return 1;
		close(fd);
	}
	if (++i >= argc)
		return 1;
	if (fork_first) {
		const pid_t pid = fork();
		if (pid > 0) {
			int status;
			waitpid(pid, &status, 0);
			return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
		}
	}
	execvp(argv[i], argv + i);
	return 127;
}

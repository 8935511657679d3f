// The floor of --pty's throughput: runs a program on a new pseudo-terminal, as its controlling
// terminal, and reads everything it writes there straight to standard output, 64 KiB at a
// time, until the program has closed it; then ends as the program ended.
//
//   pty_reader PROGRAM [ARG...]
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	if (argc < 2)
		return 2;
	const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0)
		return 1;
	const pid_t pid = fork();
	if (pid == 0) {
		setsid();
		const int terminal = open(ptsname(controller), O_RDWR);
		if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0)
			_exit(126);
		for (int fd = 0; fd < 3; fd++)
			dup2(terminal, fd);
		if (terminal > 2)
			close(terminal);
		execvp(argv[1], argv + 1);
		_exit(127);
	}
	static char buffer[65536];
	for (;;) {
		const ssize_t n = read(controller, buffer, sizeof buffer);
		if (n > 0 && write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) == n)
			continue;
		if (n < 0 && errno == EINTR)
			continue;
		break; // EIO: the program's side is closed
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

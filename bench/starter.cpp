// The start loop of the benchmarks: starts a program N times, one after the other (fork,
// exec, wait), its output to /dev/null, and prints the seconds that all of them took. A shell
// loop would add the shell's own work to every start and flatten every ratio toward 1.
//
//   starter N PROGRAM [ARG...]      PROGRAM by its path; fails when a start does not exit 0
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	if (argc < 3)
		return 2;
	const long starts = strtol(argv[1], nullptr, 10);
	const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
	timespec begun = {};
	timespec ended = {};

	clock_gettime(CLOCK_MONOTONIC, &begun);
	for (long i = 0; i < starts; i++) {
		const pid_t pid = fork();
		if (pid == 0) {
			dup2(nothing, STDOUT_FILENO);
			execv(argv[2], argv + 2);
			_exit(127);
		}
		int status = 0;
		if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(stderr, "starter: %s failed (status %#x)\n", argv[2], static_cast<unsigned>(status));
			return 1;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &ended);
	printf("%.9f\n", static_cast<double>(ended.tv_sec - begun.tv_sec) +
				 static_cast<double>(ended.tv_nsec - begun.tv_nsec) / 1e9);
	return 0;
}

// The relay's waker.
//
// Why the parent never stays stopped beside a program that has ended: a stopped process runs
// again only on SIGCONT, and the kernel sends the parent SIGCHLD when the program ends. So
// before it first stops itself, the parent starts a waker, a process of the caller's PID
// namespace that shares its memory, named vorlane-waker so that nobody takes it for the
// program, and made anew where something ended it. It waits for the program's end through a
// pidfd (before Linux 5.3, by looking at its state every few milliseconds), then sends the
// parent SIGCONT, again every few milliseconds until the parent ends: the parent may have
// collected a stop a moment before the end and stop itself only after the first continue.
// The waker's own termination signal is SIGCONT too, so that even its death continues the
// parent. (The program itself cannot carry that signal: exec resets a process's termination
// signal to SIGCHLD.) The parent kills the waker and collects it before it ends, so that no
// zombie is left to a reaper that may never collect it; should the parent die first, the
// kernel kills the waker (PR_SET_PDEATHSIG).
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "waker.h"

namespace {

pid_t waker_pid = -1;

// The waker shares this process's memory, and with it the data that libc keeps once a thread
// (errno among them): it must touch nothing of libc's, so it makes its system calls directly
// and learns of a failure from the result alone. Where this file has no direct call for the
// machine, the waker takes a copy of the memory instead, at the cost of a fork.
#if defined(__x86_64__)
constexpr int waker_clone_flags = CLONE_VM | SIGCONT;
[[gnu::always_inline]] inline long waker_call(long number, long a, long b = 0, long c = 0)
{
	long result;
	asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return result;
}
#elif defined(__aarch64__)
constexpr int waker_clone_flags = CLONE_VM | SIGCONT;
[[gnu::always_inline]] inline long waker_call(long number, long a, long b = 0, long c = 0)
{
	register long x8 asm("x8") = number;
	register long x0 asm("x0") = a;
	register long x1 asm("x1") = b;
	register long x2 asm("x2") = c;
	asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
	return x0;
}
#else
constexpr int waker_clone_flags = SIGCONT;
inline long waker_call(long number, long a, long b = 0, long c = 0)
{
	const long result = syscall(number, a, b, c);
	return result < 0 ? -errno : result;
}
#endif

// What the waker starts from, set before it is made.
pid_t parent_pid = -1;                             // the waiting parent
pid_t program_pid = -1;                            // the program's process
char program_stat[sizeof "/proc/2147483647/stat"]; // the program's stat file, for the waker
long descriptor_bound;                             // above every descriptor the parent holds, for the waker
alignas(64) constinit char waker_stack[16384] = {};

// Whether the program has ended, as its stat file shows: its state is Z (or X) once it has,
// until the parent collects it. For kernels without pidfds (before Linux 5.3).
__attribute__((no_sanitize("address", "undefined"))) bool program_has_ended()
{
	char text[256]; // filled by the read below, which the analyser cannot see
	const long fd = waker_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(program_stat), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return true;
	const long n = waker_call(SYS_read, fd, reinterpret_cast<long>(text), sizeof text - 1);
	waker_call(SYS_close, fd);
	// The state follows the last ')': the name before it may hold anything.
	long state = -1;
	for (long at = 0; at + 2 < n; at++) {
		if (text[at] == ')') // NOLINT(clang-analyzer-core.UndefinedBinaryOperatorResult)
			state = at + 2;
	}
	return state < 0 || text[state] == 'Z' || text[state] == 'X';
}

// Waits for the program's end: through a pidfd, or, before Linux 5.3, by looking every few
// milliseconds.
__attribute__((no_sanitize("address", "undefined"))) void wait_for_program_end(pid_t program)
{
	const timespec interval = {0, 10'000'000};
	pollfd end = {static_cast<int>(waker_call(SYS_pidfd_open, program, 0)), POLLIN, 0};
	if (end.fd >= 0) {
		while (waker_call(SYS_poll, reinterpret_cast<long>(&end), 1, -1) == -EINTR)
			;
		return;
	}
	while (!program_has_ended())
		waker_call(SYS_nanosleep, reinterpret_cast<long>(&interval), 0);
}

// The waker's whole life: it keeps nothing of the caller's, leaves the job's process group so
// that no job control stops or ends it, and dies with the parent. Once the program has ended
// it continues the parent until the parent ends it.
__attribute__((no_sanitize("address", "undefined"))) int be_waker(void * /*unused*/)
{
	const pid_t parent = parent_pid;
	const pid_t program = program_pid;

	waker_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
	if (waker_call(SYS_getppid, 0) != parent)
		return EXIT_SUCCESS;
	if (waker_call(SYS_close_range, 0, UINT_MAX) != 0) {
		for (long fd = 0; fd < descriptor_bound; fd++)
			waker_call(SYS_close, fd);
	}
	waker_call(SYS_setpgid, 0, 0);
	wait_for_program_end(program);
	// The program has ended. The parent may have collected a stop just before and be about
	// to stop itself: a continue sent before that stop would be lost. So it is sent again
	// until the parent, having collected the end, ends this process.
	const timespec interval = {0, 10'000'000};
	for (;;) {
		waker_call(SYS_kill, parent, SIGCONT);
		waker_call(SYS_nanosleep, reinterpret_cast<long>(&interval), 0);
	}
}

// Above every descriptor this process holds: the size of its descriptor table.
long size_of_descriptor_table()
{
	char text[4096];
	const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
	if (fd >= 0)
		close(fd);
	if (n > 0) {
		text[n] = '\0';
		if (const char *line = strstr(text, "\nFDSize:"))
			return strtol(line + strlen("\nFDSize:"), nullptr, 10);
	}
	return sysconf(_SC_OPEN_MAX);
}

} // namespace

// Made at the first stop that the parent mirrors, which most runs never see, and made anew
// where it has ended (whoever killed it): its end sent this process SIGCONT. Where it cannot
// be made, the parent stops all the same, as it would without a waker.
void start_relay_waker(pid_t parent, pid_t program)
{
	parent_pid = parent;
	program_pid = program;
	if (waker_pid > 0 && waitpid(waker_pid, nullptr, WNOHANG | __WALL) == waker_pid)
		waker_pid = -1;
	if (waker_pid > 0)
		return;
	snprintf(program_stat, sizeof program_stat, "/proc/%d/stat", program_pid);
	descriptor_bound = size_of_descriptor_table();
	// Named for what it is from its first moment, so that nobody takes it for the program: it
	// takes this process's name as it is made.
	char own_name[16] = {};
	prctl(PR_GET_NAME, own_name);
	prctl(PR_SET_NAME, "vorlane-waker");
	waker_pid = clone(be_waker, waker_stack + sizeof waker_stack, waker_clone_flags, nullptr);
	prctl(PR_SET_NAME, own_name);
}

void stop_waker()
{
	if (waker_pid < 0)
		return;
	kill(waker_pid, SIGKILL);
	waitpid(waker_pid, nullptr, __WALL);
}

// Runs a command as on a kernel before clone3 (5.3), pidfd_open (5.3), close_range (5.9),
// openat2 (5.6) and TIOCGPTPEER (4.13), or under a container engine's seccomp profile that
// refuses them: each call fails as such a kernel fails it. Everything the command starts
// inherits the filter.
//
//   older_kernel <program> [args...]
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "no audit architecture for this machine"
#endif

// A jump, where the system call is nr, to the instruction distance instructions further on.
constexpr sock_filter refuse_if(unsigned nr, unsigned char distance)
{
	return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, distance, 0);
}

int main(int argc, char *argv[])
{
	if (argc < 2) {
		fprintf(stderr, "usage: older_kernel <program> [args...]\n");
		return 2;
	}
	sock_filter program[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		refuse_if(SYS_clone3, 5),
		refuse_if(SYS_pidfd_open, 4),
		refuse_if(SYS_close_range, 3),
		refuse_if(SYS_openat2, 2),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 2, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
		// An ioctl: TIOCGPTPEER is unknown to such a kernel's terminals.
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCGPTPEER, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
	};
	sock_fprog filter = {sizeof program / sizeof program[0], program};
	// Without CAP_SYS_ADMIN only a process without new privileges may install a filter.
	if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0 &&
	    (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)) {
		perror("older_kernel: seccomp");
		return 2;
	}
	execvp(argv[1], argv + 1);
	perror(argv[1]);
	return 127;
}

// Runs a command as on a kernel before clone3 (5.3), pidfd_open (5.3), close_range (5.9),
// openat2 (5.6), the new mount API (open_tree, move_mount, fsopen, fsconfig, fsmount: 5.2;
// mount_setattr: 5.12) and TIOCGPTPEER (4.13), or under a container engine's seccomp profile
// that refuses them: each call fails as such a kernel fails it. Everything the command starts
// inherits the filter.
//
//   older_kernel <program> [args...]
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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
	constexpr unsigned refused[] = {SYS_clone3,    SYS_pidfd_open, SYS_close_range,  SYS_openat2,
					SYS_open_tree, SYS_move_mount, SYS_fsopen,       SYS_fsconfig,
					SYS_fsmount,   SYS_fspick,     SYS_mount_setattr};
	constexpr unsigned char count = std::size(refused);
	std::vector<sock_filter> program = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	};
	// Each refused call jumps over the rest of them, the ioctl test and the allowing return.
	for (unsigned char i = 0; i < count; i++)
		program.push_back(refuse_if(refused[i], static_cast<unsigned char>(count - i + 1)));
	program.insert(program.end(), {
					      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 2, 0),
					      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
					      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
					      // An ioctl: TIOCGPTPEER is unknown to such a kernel's terminals.
					      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
					      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCGPTPEER, 1, 0),
					      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
					      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
				      });
	sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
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

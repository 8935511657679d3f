// The program's own terminal (--pty). A program that holds the caller's terminal could type
// into it (TIOCSTI) and have the caller's shell run what it typed once vorlane has ended; with
// a terminal of its own it reaches only that. The terminal is made by the intermediate, inside
// the namespaces and root it entered, so that the program's tty names a device it can see.
// Since the container owns those devices, nothing there is trusted by path, and nothing is
// opened before it is known to be what it should be: a device node the container made could
// be any device of the host's. The multiplexer is a devpts file system's own where that can be
// opened (nothing else can lie there), or else a node checked to be the multiplexer before it
// is opened, through the descriptor that was checked; the terminal side is taken from the
// multiplexer (TIOCGPTPEER), or, where the kernel has no such call, opened by its number in
// the same devpts file system, and checked.
//
// A program to be contained, with a terminal of its own or none, is never in the caller's
// session, where it would hold the caller's terminal as its controlling terminal (see
// relay.cpp): the intermediate leaves that session before the program's process is made, and
// that process starts a session of its own, with its own terminal where it has one.
//
// vorlane's own messages never go to the program's terminal: from the terminal's hand-over
// on, standard error is the hand-over channel, and the parent passes what arrives there on to
// the caller's standard error. The program gets the terminal as its standard error only as
// it starts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "command.h"
#include "descriptors.h"
#include "terminal.h"
#include "terminal_relay.h"
#include "translate.h"

namespace {

constexpr unsigned multiplexer_major = 5; // /dev/ptmx is character device 5:2
constexpr unsigned multiplexer_minor = 2;
constexpr unsigned first_terminal_major = 136; // the terminal sides: majors 136 to 143
constexpr unsigned last_terminal_major = 143;
constexpr unsigned terminals_per_major = 256;

int messages_channel = -1; // in the program's process: the channel, while the terminal is on 2

bool on_devpts(int fd)
{
	struct statfs file_system = {};
	return fstatfs(fd, &file_system) == 0 && file_system.f_type == DEVPTS_SUPER_MAGIC;
}

// The devpts file system that /dev/pts leads to, or -1.
int open_terminal_directory()
{
	const int dir = open_without_magic_links("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0 && !on_devpts(dir)) {
		close(dir);
		return -1;
	}
	return dir;
}

bool is_multiplexer(int fd)
{
	struct stat node = {};
	return fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) && major(node.st_rdev) == multiplexer_major &&
	       minor(node.st_rdev) == multiplexer_minor;
}

[[noreturn]] void refuse_multiplexer()
{
	errx(EXIT_FAILURE, _("%s is no pseudo-terminal multiplexer"), "/dev/ptmx");
}

// /dev/ptmx as a node of its own (the kernel takes the devpts file system beside it): checked
// before it is opened, and then opened through the checked descriptor, not looked up again.
int open_multiplexer_node()
{
	const int node = open_without_magic_links("/dev/ptmx", O_PATH | O_CLOEXEC);
	if (node < 0)
		err(EXIT_FAILURE, _("cannot open %s"), "/dev/ptmx");
	if (!is_multiplexer(node))
		refuse_multiplexer();
	const int controller = reopen_descriptor(node, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (controller < 0)
		err(EXIT_FAILURE, _("cannot open %s"), "/dev/ptmx");
	close(node);
	return controller;
}

// The devpts file system's own multiplexer where it may be opened (its mode is often 0 on a
// host's), else /dev/ptmx.
int open_multiplexer(int terminals)
{
	const int controller =
		terminals < 0 ? -1 : openat(terminals, "ptmx", O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
	return controller >= 0 ? controller : open_multiplexer_node();
}

// The terminal side of controller, taken from it, or opened by its number in terminals where
// the kernel cannot give it (before Linux 4.13, or a seccomp filter refuses the call).
int open_terminal_side(int controller, int terminals)
{
	const int terminal = ioctl(controller, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
	unsigned number = 0;
	char name[sizeof "4294967295"];

	if (terminal >= 0 || terminals < 0 || ioctl(controller, TIOCGPTN, &number) != 0)
		return terminal;
	snprintf(name, sizeof name, "%u", number);
	return openat(terminals, name, O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether terminal is controller's own terminal side, of a devpts file system.
bool is_terminal_of(int terminal, int controller)
{
	struct stat device = {};
	unsigned number = 0;

	if (!on_devpts(terminal) || fstat(terminal, &device) != 0 || !S_ISCHR(device.st_mode) ||
	    ioctl(controller, TIOCGPTN, &number) != 0)
		return false;
	const unsigned terminal_major = major(device.st_rdev);
	return terminal_major >= first_terminal_major && terminal_major <= last_terminal_major &&
	       (terminal_major - first_terminal_major) * terminals_per_major + minor(device.st_rdev) == number;
}

} // namespace

void take_program_terminal()
{
	int unlocked = 0;
	const int terminals = open_terminal_directory();
	const int controller = open_multiplexer(terminals);

	if (!is_multiplexer(controller) || ioctl(controller, TIOCSPTLCK, &unlocked) != 0)
		refuse_multiplexer();
	const int terminal = open_terminal_side(controller, terminals);
	if (terminal < 0)
		err(EXIT_FAILURE, _("cannot open the program's terminal"));
	if (!is_terminal_of(terminal, controller))
		refuse_multiplexer();
	if (terminals >= 0)
		close(terminals);
	size_program_terminal(terminal);
	send_controller(controller);
	close(controller);
	if (dup2(terminal, STDIN_FILENO) != STDIN_FILENO || dup2(terminal, STDOUT_FILENO) != STDOUT_FILENO)
		err(EXIT_FAILURE, _("cannot make the program's terminal its own"));
	close(terminal);
	route_messages_to_caller();
}

void leave_callers_session()
{
	if (setsid() < 0)
		err(EXIT_FAILURE, _("cannot give the program a session of its own"));
}

void start_own_session()
{
	if (program_terminal) {
		if (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0)
			err(EXIT_FAILURE, _("cannot make the program's terminal its own"));
		return;
	}
	leave_callers_session();
}

void give_terminal_as_stderr()
{
	messages_channel = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	dup2(STDIN_FILENO, STDERR_FILENO);
}

void take_stderr_for_messages()
{
	const int saved = errno;
	if (messages_channel >= 0)
		dup3(messages_channel, STDERR_FILENO, O_CLOEXEC);
	errno = saved;
}

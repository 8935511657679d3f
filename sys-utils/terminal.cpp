// The program's own terminal (--pty). A program that holds the caller's terminal could type
// into it (TIOCSTI) and have the caller's shell run what it typed once vorlane has ended; with
// a terminal of its own it reaches only that. The terminal is made by the child, inside the
// namespaces and root it entered, so that the program's tty names a device it can see. Since
// the container owns those devices, nothing there is trusted by path: the multiplexer opened
// must be a real one, and the terminal side is taken from it (TIOCGPTPEER), never opened by
// name.
//
// The parent relays both ways through buffers of a fixed size, reading from one side only
// while there is room to pass it on, so that a side that does not read holds the other back
// instead of filling memory. The caller's terminal, where standard input is one, is in raw
// mode meanwhile, so that Ctrl-C, Ctrl-Z and Ctrl-\ reach the program's terminal as keys; it is
// given back its mode on every way out.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "relay.h"
#include "terminal.h"
#include "translate.h"

namespace {

constexpr unsigned multiplexer_major = 5; // /dev/ptmx is character device 5:2
constexpr unsigned multiplexer_minor = 2;
constexpr unsigned first_terminal_major = 136; // the terminal sides: majors 136 to 143
constexpr unsigned last_terminal_major = 143;

int handover[2] = {-1, -1}; // [0] the parent's end, [1] the child's
winsize caller_size = {};
bool caller_size_known;

termios caller_mode;
bool caller_mode_changed;

void give_back_caller_mode()
{
	if (caller_mode_changed)
		tcsetattr(STDIN_FILENO, TCSADRAIN, &caller_mode);
	caller_mode_changed = false;
}

void put_caller_in_raw_mode()
{
	if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &caller_mode) != 0)
		return;
	termios raw = caller_mode;
	cfmakeraw(&raw);
	atexit(give_back_caller_mode);
	caller_mode_changed = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
}

// The caller's window size, from whichever standard stream is a terminal.
bool read_caller_size(winsize &size)
{
	return ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
}

void send_controller(int controller)
{
	char data = 'c';
	iovec part = {&data, 1};
	alignas(cmsghdr) char space[CMSG_SPACE(sizeof controller)] = {};
	msghdr message = {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	message.msg_control = space;
	message.msg_controllen = sizeof space;
	cmsghdr *header = CMSG_FIRSTHDR(&message);
	header->cmsg_level = SOL_SOCKET;
	header->cmsg_type = SCM_RIGHTS;
	header->cmsg_len = CMSG_LEN(sizeof controller);
	memcpy(CMSG_DATA(header), &controller, sizeof controller);
	if (sendmsg(handover[1], &message, MSG_NOSIGNAL) != 1)
		err(EXIT_FAILURE, _("cannot hand over the program's terminal"));
}

// The controller the child sent, or -1 where the child ended before it sent one.
int receive_controller()
{
	char data = 0;
	iovec part = {&data, 1};
	alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
	msghdr message = {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	message.msg_control = space;
	message.msg_controllen = sizeof space;
	ssize_t n;
	while ((n = recvmsg(handover[0], &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR)
		;
	const cmsghdr *header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
	if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
		return -1;
	int controller;
	memcpy(&controller, CMSG_DATA(header), sizeof controller);
	return controller;
}

// Bytes on their way from one side to the other.
struct passage {
	char data[65536];
	size_t start = 0;
	size_t end = 0;
};

bool is_empty(const passage &bytes)
{
	return bytes.start == bytes.end;
}

bool is_full(const passage &bytes)
{
	return bytes.end == sizeof bytes.data;
}

// Reads from fd into the passage's room; false at the end of the input or on an error.
bool fill(passage &bytes, int fd)
{
	const ssize_t n = read(fd, bytes.data + bytes.end, sizeof bytes.data - bytes.end);
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return true;
	if (n <= 0)
		return false;
	bytes.end += static_cast<size_t>(n);
	return true;
}

// Writes what the passage holds to fd; false where fd takes nothing more.
bool drain(passage &bytes, int fd)
{
	const ssize_t n = write(fd, bytes.data + bytes.start, bytes.end - bytes.start);
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return true;
	if (n < 0)
		return false;
	bytes.start += static_cast<size_t>(n);
	if (is_empty(bytes))
		bytes.start = bytes.end = 0;
	return true;
}

// The end of the caller's input becomes the end of input on the program's terminal: its EOF
// character, twice where a line is begun (the first only ends the line).
void pass_end_of_input(passage &to_program, int controller, bool line_begun)
{
	termios mode = {};
	const char eof = tcgetattr(controller, &mode) == 0 ? static_cast<char>(mode.c_cc[VEOF]) : '\004';
	for (int i = line_begun ? 2 : 1; i > 0 && !is_full(to_program); i--)
		to_program.data[to_program.end++] = eof;
}

int relay_signals = -1; // the signals the parent takes through a descriptor while it relays

void take_relay_signals()
{
	sigset_t taken;
	sigemptyset(&taken);
	for (const int signo : {SIGWINCH, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&taken, signo);
	hold_signals(taken);
	relay_signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
	if (relay_signals < 0)
		err(EXIT_FAILURE, _("fork failed"));
}

// Both ways of the relay, and what is known of each side.
struct relay_state {
	int controller;
	passage to_program;
	passage to_caller;
	bool input_open = true;
	bool output_open = true;
	bool caller_reads = true;
	bool line_begun = false;
};

// Follows the caller's window size; a signal that ends vorlane hangs up the program's terminal
// and ends vorlane by it, the caller's terminal given back its mode first.
void take_signals(const relay_state &state)
{
	signalfd_siginfo info = {};
	while (read(relay_signals, &info, sizeof info) == sizeof info) {
		const int signo = static_cast<int>(info.ssi_signo);
		if (signo == SIGWINCH && read_caller_size(caller_size))
			ioctl(state.controller, TIOCSWINSZ, &caller_size);
		else if (signo != SIGWINCH && signo != SIGCHLD) {
			give_back_caller_mode();
			close(state.controller);
			die_of(signo);
			exit(EXIT_FAILURE);
		}
	}
}

void take_input(relay_state &state)
{
	passage &bytes = state.to_program;
	const size_t before = bytes.end;
	state.input_open = fill(bytes, STDIN_FILENO);
	for (size_t at = before; at < bytes.end; at++)
		state.line_begun = bytes.data[at] != '\n' && bytes.data[at] != '\r';
	if (!state.input_open)
		pass_end_of_input(bytes, state.controller, state.line_begun);
}

// What the relay waits for: input where there is room for it, output likewise, and the
// signals.
void watch(const relay_state &state, pollfd (&watched)[4])
{
	const bool wants_input = state.input_open && !is_full(state.to_program);
	const bool wants_output = state.output_open && !is_full(state.to_caller);
	const bool has_output = !is_empty(state.to_caller) && state.caller_reads;
	const short to_terminal = is_empty(state.to_program) ? 0 : POLLOUT;
	watched[0] = {wants_input ? STDIN_FILENO : -1, POLLIN, 0};
	// Not watched at all while there is neither room for its output nor input for it: a hung
	// up terminal would report that at once, over and over.
	watched[1] = {wants_output || to_terminal ? state.controller : -1,
		      static_cast<short>((wants_output ? POLLIN : 0) | to_terminal), 0};
	watched[2] = {has_output ? STDOUT_FILENO : -1, POLLOUT, 0};
	watched[3] = {relay_signals, POLLIN, 0};
}

void act(relay_state &state, const pollfd (&watched)[4])
{
	constexpr short ready = POLLIN | POLLHUP | POLLERR;
	if (watched[3].revents & POLLIN)
		take_signals(state);
	if (watched[0].revents & ready)
		take_input(state);
	if ((watched[1].revents & POLLOUT) && !drain(state.to_program, state.controller))
		state.to_program = {};
	// EIO once no process holds the terminal any longer: the program's end. Only read where
	// there is room: a read of nothing would pass for that end while output is still waiting.
	if ((watched[1].revents & ready) && !is_full(state.to_caller))
		state.output_open = fill(state.to_caller, state.controller) && state.output_open;
	if ((watched[2].revents & (POLLOUT | POLLERR | POLLHUP)) && !drain(state.to_caller, STDOUT_FILENO))
		state.caller_reads = false;
}

// Relays until the program's terminal reports its end (no process holds it any longer) and
// all it wrote has reached the caller.
void relay(int controller)
{
	relay_state state = {controller, {}, {}};
	pollfd watched[4];

	while (state.output_open || (!is_empty(state.to_caller) && state.caller_reads)) {
		watch(state, watched);
		if (poll(watched, 4, -1) < 0 && errno != EINTR)
			err(EXIT_FAILURE, _("cannot relay the program's terminal"));
		act(state, watched);
	}
}

} // namespace

void prepare_program_terminal()
{
	caller_size_known = read_caller_size(caller_size);
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover) != 0)
		err(EXIT_FAILURE, _("fork failed"));
}

void take_program_terminal()
{
	struct stat device = {};
	struct statfs file_system = {};
	int unlocked = 0;

	const int controller = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (controller < 0)
		err(EXIT_FAILURE, _("cannot open %s"), "/dev/ptmx");
	if (fstat(controller, &device) != 0 || !S_ISCHR(device.st_mode) || major(device.st_rdev) != multiplexer_major ||
	    minor(device.st_rdev) != multiplexer_minor || ioctl(controller, TIOCSPTLCK, &unlocked) != 0)
		errx(EXIT_FAILURE, _("%s is no pseudo-terminal multiplexer"), "/dev/ptmx");
	const int terminal = ioctl(controller, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	if (terminal < 0 || fstatfs(terminal, &file_system) != 0 || file_system.f_type != DEVPTS_SUPER_MAGIC ||
	    fstat(terminal, &device) != 0 || major(device.st_rdev) < first_terminal_major ||
	    major(device.st_rdev) > last_terminal_major)
		errx(EXIT_FAILURE, _("%s is no pseudo-terminal multiplexer"), "/dev/ptmx");
	if (caller_size_known)
		ioctl(terminal, TIOCSWINSZ, &caller_size);
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (dup2(terminal, fd) != fd)
			err(EXIT_FAILURE, _("cannot make the program's terminal its own"));
	}
	if (terminal > STDERR_FILENO)
		close(terminal);
	send_controller(controller);
	close(controller);
	close(handover[1]);
	close(handover[0]);
	close(relay_signals);
}

void make_terminal_controlling()
{
	if (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0)
		err(EXIT_FAILURE, _("cannot make the program's terminal its own"));
}

void fork_and_relay_terminal(void (*become_program)(void *context), void *context)
{
	take_relay_signals();
	const pid_t pid = start_program_process(become_program, context);
	close(handover[1]);
	const int controller = receive_controller();
	close(handover[0]);
	if (controller >= 0) {
		// A write to the terminal waits while its input is full, and the output that the
		// program, or the terminal's echo, makes meanwhile must still be read: the relay never
		// waits on the terminal.
		fcntl(controller, F_SETFL, fcntl(controller, F_GETFL) | O_NONBLOCK);
		put_caller_in_raw_mode();
		relay(controller);
	}
	// The terminal ends once nothing holds it, which may be a moment before the program has
	// ended (a program may close its streams as it exits): it is closed only afterwards, or
	// its hangup would kill the program in its last steps.
	int status = 0;
	while (waitpid(pid, &status, 0) != pid) {
		if (errno != EINTR)
			err(EXIT_FAILURE, _("waitpid failed"));
	}
	if (controller >= 0)
		close(controller);
	give_back_caller_mode();
	end_as_child_ended(status);
}

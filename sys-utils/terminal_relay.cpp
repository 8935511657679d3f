// The relay of the program's own terminal (--pty): the parent relays both ways between the
// caller's streams and the terminal's controller, through buffers of a fixed size, reading from
// one side only while there is room to pass it on, so that a side that does not read holds the
// other back instead of filling memory. The caller's terminal, where standard input is one, is
// in raw mode meanwhile, so that Ctrl-C, Ctrl-Z and Ctrl-\ reach the program's terminal as
// keys; it is given back its mode on every way out and while vorlane is stopped.
//
// The relay runs until the program has ended and all it wrote has reached the caller: a
// program that closes its terminal still gets the caller's keys, and vorlane still takes its
// signals. A signal that the caller left ignored stays ignored. Once the program has ended,
// what arrives from the terminal is read only while more follows within a moment of the last,
// and for a bounded time: any process of the container's can open the program's terminal and
// hold it, or write to it without end, and would otherwise keep vorlane running.
//
// The intermediate hands the controller over a socket, which then carries vorlane's own
// messages from the intermediate and the program's process to the caller's standard error.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "relay.h"
#include "terminal_relay.h"
#include "translate.h"

namespace {

int handover[2] = {-1, -1}; // [0] the parent's end, [1] the intermediate's
winsize caller_size = {};
bool caller_size_known;

termios caller_mode;
bool caller_mode_taken; // caller_mode holds the mode to give back
bool caller_mode_changed;

void give_back_caller_mode()
{
	if (caller_mode_changed)
		tcsetattr(STDIN_FILENO, TCSADRAIN, &caller_mode);
	caller_mode_changed = false;
}

// Raw mode, only while vorlane is the terminal's foreground job: in the background it would
// change the mode under the shell.
void put_caller_in_raw_mode()
{
	if (!caller_mode_taken || tcgetpgrp(STDIN_FILENO) != getpgrp())
		return;
	termios raw = caller_mode;
	cfmakeraw(&raw);
	caller_mode_changed = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
}

void take_caller_mode()
{
	caller_mode_taken = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &caller_mode) == 0;
	if (caller_mode_taken)
		atexit(give_back_caller_mode);
	put_caller_in_raw_mode();
}

// The caller's window size, from whichever standard stream is a terminal.
bool read_caller_size(winsize &size)
{
	return ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0;
}

// A closed standard stream stays without data: /dev/null takes its place, so that no
// descriptor of vorlane's lands there and is then taken for it.
void fill_closed_standard_streams()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
			const int null = open("/dev/null", O_RDWR);
			if (null >= 0 && null != fd) {
				dup2(null, fd);
				close(null);
			}
		}
	}
}

// The controller the intermediate sent, or -1 where it ended before it sent one.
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

// Passes the messages that arrived on the channel on to the caller's standard error. Only
// their text: descriptors sent along are dropped by the kernel.
void pass_on_messages()
{
	char text[4096];
	ssize_t n;

	if (handover[0] < 0)
		return;
	while ((n = recv(handover[0], text, sizeof text, MSG_DONTWAIT)) > 0) {
		if (write(STDERR_FILENO, text, static_cast<size_t>(n)) < 0)
			break;
	}
	close(handover[0]);
	handover[0] = -1;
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

void discard(passage &bytes)
{
	bytes.start = bytes.end = 0;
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
		discard(bytes);
	return true;
}

int relay_signals = -1; // the signals the parent takes through a descriptor while it relays

// Every signal that would end vorlane, and the request to stop, but those the caller left
// ignored. SIGTTIN and SIGTTOU keep their default: blocked, they would make a read of the
// caller's terminal from the background fail instead of stopping vorlane, which the program
// would take for the end of its input.
void take_relay_signals()
{
	sigset_t taken;
	struct sigaction action = {};

	sigemptyset(&taken);
	sigaddset(&taken, SIGWINCH);
	sigaddset(&taken, SIGCHLD);
	sigaddset(&taken, SIGCONT);
	for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP}) {
		if (sigaction(signo, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
			sigaddset(&taken, signo);
	}
	hold_signals(taken);
	relay_signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
	if (relay_signals < 0)
		err(EXIT_FAILURE, _("cannot relay the program's terminal"));
}

// Both ways of the relay, and what is known of each side.
struct relay_state {
	int controller;
	pid_t program;
	passage to_program;
	passage to_caller;
	bool input_open = true;
	bool output_open = true;
	bool caller_reads = true;
	bool line_begun = false;
	int ends_of_input = 0; // end-of-input characters still to be passed on
	bool ended = false;
	int status = 0;
	long ended_at = 0;    // when the program's end was noted, in milliseconds
	long last_output = 0; // when output last came from the terminal after that
};

// After the program's end: how long output may pause before its end is taken for the end of
// what the program wrote, and how long it is read at the most.
constexpr long quiet_after_end_ms = 100;
constexpr long drain_after_end_ms = 2000;

long milliseconds_now()
{
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// The end of the caller's input becomes the end of input on the program's terminal: its EOF
// character, twice where a line is begun (the first only ends the line). What finds no room
// yet is passed on once there is.
void pass_end_of_input(relay_state &state)
{
	termios mode = {};
	const char eof = tcgetattr(state.controller, &mode) == 0 ? static_cast<char>(mode.c_cc[VEOF]) : '\004';
	for (; state.ends_of_input > 0 && !is_full(state.to_program); state.ends_of_input--)
		state.to_program.data[state.to_program.end++] = eof;
}

void end_input(relay_state &state)
{
	state.input_open = false;
	state.ends_of_input = state.line_begun ? 2 : 1;
}

// Stops vorlane as it was asked to, the caller's terminal in its own mode meanwhile. The first
// process of a PID namespace cannot stop itself: it goes on.
void stop_for_a_while()
{
	if (getpid() == 1)
		return;
	give_back_caller_mode();
	kill(getpid(), SIGSTOP);
}

// A signal that ends vorlane hangs up the program's terminal and ends vorlane by it, the
// caller's terminal given back its mode first.
[[noreturn]] void end_by(relay_state &state, int signo)
{
	give_back_caller_mode();
	close(state.controller);
	pass_on_messages();
	die_of(signo);
	exit(128 + signo);
}

void note_program_end(relay_state &state)
{
	if (!state.ended && waitpid(state.program, &state.status, WNOHANG) == state.program) {
		state.ended = true;
		state.ended_at = state.last_output = milliseconds_now();
	}
}

// How long the relay may wait for something to happen (-1: as long as it takes). Once the
// program has ended, output that pauses too long, or outlasts the bound, is over.
int wait_bound(relay_state &state)
{
	if (!state.ended || !state.output_open)
		return -1;
	const long until = std::min(state.last_output + quiet_after_end_ms, state.ended_at + drain_after_end_ms);
	const long left = until - milliseconds_now();
	if (left <= 0)
		state.output_open = false;
	return left <= 0 ? -1 : static_cast<int>(left);
}

void take_signals(relay_state &state)
{
	signalfd_siginfo info = {};
	while (read(relay_signals, &info, sizeof info) == sizeof info) {
		const int signo = static_cast<int>(info.ssi_signo);
		if (signo == SIGWINCH && read_caller_size(caller_size))
			ioctl(state.controller, TIOCSWINSZ, &caller_size);
		else if (signo == SIGCHLD)
			note_program_end(state);
		else if (signo == SIGCONT)
			put_caller_in_raw_mode();
		else if (signo == SIGTSTP)
			stop_for_a_while();
		else if (signo != SIGWINCH)
			end_by(state, signo);
	}
}

void take_input(relay_state &state)
{
	passage &bytes = state.to_program;
	const size_t before = bytes.end;
	if (!fill(bytes, STDIN_FILENO))
		end_input(state);
	for (size_t at = before; at < bytes.end; at++)
		state.line_begun = bytes.data[at] != '\n' && bytes.data[at] != '\r';
}

// What the relay waits for: input where there is room for it, output likewise, and the
// signals.
void watch(const relay_state &state, pollfd (&watched)[4])
{
	const bool wants_input = state.input_open && !state.ended && !is_full(state.to_program);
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
	if (watched[0].revents & POLLNVAL)
		end_input(state);
	else if (watched[0].revents & ready)
		take_input(state);
	if ((watched[1].revents & POLLOUT) && !drain(state.to_program, state.controller))
		discard(state.to_program);
	// EIO once no process holds the terminal any longer: the program's end, or its letting go
	// of the terminal. Only read where there is room: a read of nothing would pass for that end
	// while output is still waiting.
	if ((watched[1].revents & ready) && !is_full(state.to_caller)) {
		state.output_open = fill(state.to_caller, state.controller) && state.output_open;
		state.last_output = milliseconds_now();
	}
	if ((watched[2].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) &&
	    ((watched[2].revents & POLLNVAL) || !drain(state.to_caller, STDOUT_FILENO)))
		state.caller_reads = false;
	// What the caller no longer reads is dropped, so that the program is not held back by it.
	if (!state.caller_reads)
		discard(state.to_caller);
}

// Relays until the program has ended and all it wrote has reached the caller.
void relay(relay_state &state)
{
	pollfd watched[4];

	while (!state.ended || state.output_open || !is_empty(state.to_caller)) {
		const int bound = wait_bound(state);
		if (state.ended && !state.output_open && is_empty(state.to_caller))
			break;
		pass_end_of_input(state);
		watch(state, watched);
		if (poll(watched, 4, bound) < 0 && errno != EINTR)
			err(EXIT_FAILURE, _("cannot relay the program's terminal"));
		act(state, watched);
	}
}

} // namespace

void prepare_program_terminal()
{
	fill_closed_standard_streams();
	caller_size_known = read_caller_size(caller_size);
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover) != 0)
		err(EXIT_FAILURE, _("cannot relay the program's terminal"));
	atexit(pass_on_messages);
}

void size_program_terminal(int terminal)
{
	if (caller_size_known)
		ioctl(terminal, TIOCSWINSZ, &caller_size);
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

void route_messages_to_caller()
{
	if (dup3(handover[1], STDERR_FILENO, O_CLOEXEC) != STDERR_FILENO)
		err(EXIT_FAILURE, _("cannot hand over the program's terminal"));
	close(handover[1]);
	close(handover[0]);
	close(relay_signals);
}

void fork_and_relay_terminal(void (*become_program)(void *context), void *context, bool copy_memory)
{
	take_relay_signals();
	relay_state state = {-1, start_program_process(become_program, context, copy_memory), {}, {}};
	close(handover[1]);
	state.controller = receive_controller();
	if (state.controller < 0) {
		// The program's process ended before it had a terminal; it said why.
		while (waitpid(state.program, &state.status, 0) != state.program && errno == EINTR)
			;
		pass_on_messages();
		end_as_child_ended(state.status);
	}
	// A write to the terminal waits while its input is full, and the output that the program,
	// or the terminal's echo, makes meanwhile must still be read: the relay never waits on the
	// terminal.
	fcntl(state.controller, F_SETFL, fcntl(state.controller, F_GETFL) | O_NONBLOCK);
	take_caller_mode();
	note_program_end(state);
	relay(state);
	// Closed only once the program has ended: its hangup would kill a program in its last steps.
	close(state.controller);
	give_back_caller_mode();
	pass_on_messages();
	end_as_child_ended(state.status);
}

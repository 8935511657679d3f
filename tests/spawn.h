// Running programs as separate processes and collecting what they print.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class stream_setup {
	capture,     // collected into spawn_result
	closed,      // the descriptor is closed before exec
	full_device, // /dev/full
	broken_pipe, // a pipe whose reader is gone (ignore SIGPIPE to see EPIPE)
	inherit,     // the test's own
};

struct spawn_request {
	std::vector<std::string> argv; // argv[0] is what the program sees as its name
	std::string path;              // the file to execute; argv[0] when empty
	std::vector<std::string> env;  // "NAME=value" sets, "NAME" alone unsets
	stream_setup out = stream_setup::capture;
	stream_setup err = stream_setup::capture;
	std::vector<int> ignored_signals; // started with these set to SIG_IGN
	std::vector<int> blocked_signals; // started with these, and only these, blocked
	std::vector<int> passed_fds;      // kept open across exec at the same number;
					  // every other descriptor above 2 is closed
	int fd_limit = 0;                 // RLIMIT_NOFILE for the program when non-zero
	std::string input;                // standard input's content (else /dev/null)
	int input_fd = -1;                // or this descriptor as standard input
	std::string cwd;                  // working directory when not empty
	int uid = -1;                     // run as this user (and group), without privileges
	int time_limit = 0;               // seconds; killed with SIGKILL past it when non-zero
	bool unlimited_core = false;      // RLIMIT_CORE raised to unlimited
};

struct spawn_result {
	std::string out;
	std::string err;
	int status = -1; // as waitpid reports it
};

struct running_process {
	pid_t pid = -1;
	int out_fd = -1;
	int err_fd = -1;
	int time_limit = 0;
};

// Starts the program with LC_ALL=C and without POSIXLY_CORRECT unless env says otherwise.
running_process start_process(const spawn_request &request);
// Waits for it and collects its output.
spawn_result finish_process(running_process &process);
spawn_result run_process(const spawn_request &request);

// Runs body in a forked child whose short program name is "lib", with standard output and
// standard error captured; the child exits 0 after body returns.
spawn_result run_in_child(const std::function<void()> &body);

// "exit N", "signal N" or "stopped N", for readable failures.
std::string describe_status(int status);

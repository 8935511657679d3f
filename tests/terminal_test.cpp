// The relay in a real terminal: an interactive bash on a pseudo-terminal of the test's own
// runs vorlane as a foreground job, and the test types the keys a user would.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ns_fixture.h"
#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace {

// An interactive bash with job control on a pseudo-terminal.
class terminal_session {
      public:
	terminal_session()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			return;
		const std::string slave = ptsname(master);
		shell = fork();
		if (shell == 0)
			be_shell(slave);
	}
	terminal_session(const terminal_session &) = delete;
	terminal_session &operator=(const terminal_session &) = delete;
	~terminal_session()
	{
		if (shell > 0) {
			kill(shell, SIGKILL);
			waitpid(shell, nullptr, 0);
		}
		if (master >= 0)
			close(master);
		if (getenv("SHOW_SCREEN"))
			fprintf(stderr, "%s\n", screen.c_str());
	}

	bool started() { return shell > 0 && expect(prompt); }

	// The terminal's size, as a user's window would change it.
	void resize(unsigned short rows, unsigned short columns)
	{
		const winsize size = {rows, columns, 0, 0};
		ioctl(master, TIOCSWINSZ, &size);
	}

	// Waits until the terminal is in raw mode (no line editing), as a relay sets it; false when
	// it is not within 20 seconds.
	bool reaches_raw_mode() const
	{
		for (int tries = 0; tries < 20000; tries++, usleep(1000)) {
			termios mode = {};
			if (tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ICANON))
				return true;
		}
		return false;
	}

	// Everything the screen has shown so far.
	const std::string &shown() const { return screen; }

	void type(const std::string &keys)
	{
		if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
			ADD_FAILURE() << "cannot type into the terminal";
	}

	// Reads the screen until text appears after what earlier calls consumed; false when it
	// does not appear within 20 seconds.
	bool expect(const std::string &text)
	{
		for (int waited = 0; waited < 200; waited++) {
			if (const size_t at = screen.find(text, consumed); at != std::string::npos) {
				consumed = at + text.size();
				return true;
			}
			pollfd ready = {master, POLLIN, 0};
			char buffer[4096];
			if (poll(&ready, 1, 100) == 1) {
				const ssize_t n = read(master, buffer, sizeof buffer);
				if (n <= 0)
					break;
				screen.append(buffer, static_cast<size_t>(n));
			}
		}
		ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen.substr(consumed);
		return false;
	}

	static constexpr char prompt[] = "test$ ";

      private:
	[[noreturn]] static void be_shell(const std::string &slave)
	{
		setsid();
		const int fd = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
		if (fd < 0)
			_exit(126);
		for (int std_fd = 0; std_fd < 3; std_fd++)
			dup2(fd, std_fd);
		if (close_range(3, ~0U, 0) != 0)
			closefrom(3);
		setenv("PS1", prompt, 1);
		setenv("LC_ALL", "C", 1);
		setenv("TERM", "dumb", 1);
		// In a sanitizer build the leak check at exit hangs inside other namespaces.
		setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
		execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", static_cast<char *>(nullptr));
		_exit(127);
	}

	int master = -1;
	pid_t shell = -1;
	std::string screen;
	size_t consumed = 0;
};

// The command line that starts the probe through vorlane in the fixture's PID namespace.
std::string job(const namespace_fixture &fixture, const std::string &probe_args)
{
	return std::string(VORLANE_PATH) + " --target=" + std::to_string(fixture.target) + " --pid -- " + probe_path() +
	       " " + probe_args + "\n";
}

// A process that runs the file exe, once one does; -1 if none does within 10 seconds.
pid_t running(const std::string &exe)
{
	for (int tries = 0; tries < 1000; tries++, usleep(10000)) {
		std::error_code ignored;
		for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
			if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == exe)
				return static_cast<pid_t>(atoi(entry.path().filename().c_str()));
		}
	}
	return -1;
}

// A process of the fixture's PID namespace that runs the file exe, once one does; -1 if none
// does within 10 seconds.
pid_t running_in(const namespace_fixture &fixture, const std::string &exe)
{
	const std::string ns = fixture.ns_link("pid");
	for (int tries = 0; tries < 1000; tries++, usleep(10000)) {
		std::error_code ignored;
		for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
			if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == exe &&
			    std::filesystem::read_symlink(entry.path() / "ns/pid", ignored) == ns)
				return static_cast<pid_t>(atoi(entry.path().filename().c_str()));
		}
	}
	return -1;
}

// The probe that vorlane started, once it runs; -1 if it never does.
pid_t running_probe()
{
	return running(probe_path());
}

// The caller's terminal has the mode that `stty -g` saved in the file mode.
void expect_same_mode(terminal_session &terminal, const std::string &mode)
{
	terminal.type("stty -g | cmp - " + mode + " && echo same-mode\n");
	EXPECT_TRUE(terminal.expect("same-mode"));
}

// The parent of pid, or -1 once it is gone.
pid_t parent_of(pid_t pid)
{
	const std::string parent = stat_field(pid, 4);
	return parent.empty() ? -1 : std::stoi(parent);
}

// Once the job has ended, the shell's $? must be status.
void expect_job_status(terminal_session &terminal, const std::string &status)
{
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("echo status=$?\n");
	EXPECT_TRUE(terminal.expect("status=" + status));
}

#define START_SESSION(name)                                                                                            \
	terminal_session name;                                                                                         \
	if (!name.started())                                                                                           \
	SKIP_OR_FAIL("no interactive bash on a pseudo-terminal")

// Ctrl-C and Ctrl-\ go to the whole foreground job: vorlane leaves them to the program, which
// here catches them and goes on, and vorlane waits for it as long as it runs.
TEST(Terminal, InterruptAndQuitAreTheProgramsToHandle)
{
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	terminal.type(job(*fixture, "interactive 7"));
	ASSERT_TRUE(terminal.expect("ready"));
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		terminal.type("\x03");
		ASSERT_TRUE(terminal.expect("caught SIGINT"));
		terminal.type("\x1c");
		ASSERT_TRUE(terminal.expect("caught SIGQUIT"));
		terminal.type("line " + std::to_string(round) + "\n");
		ASSERT_TRUE(terminal.expect("got line " + std::to_string(round)));
	}
	terminal.type("\x04");
	expect_job_status(terminal, "7");
}

// A program that does not catch Ctrl-C dies of it, and so does vorlane: the shell sees 130.
TEST(Terminal, InterruptEndsTheJobAsItEndsTheProgram)
{
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	terminal.type(job(*fixture, "wait 7"));
	ASSERT_GT(running_probe(), 0);
	terminal.type("\x03");
	expect_job_status(terminal, "130");
}

// Types a line and expects the program's answer.
void expect_answer(terminal_session &terminal, const std::string &line)
{
	terminal.type(line + "\n");
	EXPECT_TRUE(terminal.expect("got " + line));
}

// Waits until the program, too, has stopped: the shell reports the job stopped once vorlane
// is, and no person types fg before the program has stopped (it would read what is typed).
void expect_job_stopped(terminal_session &terminal, pid_t probe)
{
	ASSERT_TRUE(terminal.expect("Stopped"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	for (int tries = 0; tries < 20000 && process_state(probe) != 'T'; tries++)
		usleep(1000);
	ASSERT_EQ(process_state(probe), 'T');
}

// Ctrl-Z stops the program, and vorlane mirrors the stop; fg continues the job, and it runs
// on, round after round. A stop of the program alone, sent from elsewhere after those rounds,
// stops the job as well, as it would without vorlane.
TEST(Terminal, SuspendedJobRunsAgainAfterForeground)
{
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	terminal.type(job(*fixture, "interactive 7"));
	ASSERT_TRUE(terminal.expect("ready"));
	const pid_t probe = running_probe();
	ASSERT_GT(probe, 0);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		terminal.type("\x1a");
		expect_job_stopped(terminal, probe);
		terminal.type("fg\n");
		expect_answer(terminal, "line " + std::to_string(round));
	}
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		kill(probe, SIGSTOP);
		expect_job_stopped(terminal, probe);
		terminal.type("fg\n");
		expect_answer(terminal, "after stop " + std::to_string(round));
	}
	terminal.type("\x04");
	expect_job_status(terminal, "7");
}

// A program that ignores Ctrl-Z is not stopped, and neither is the job: it goes on answering
// (were the job stopped, the shell would take the line). One that stops itself
// on request, as editors do, stops the job until fg.
TEST(Terminal, OnlyTheProgramDecidesWhetherItStops)
{
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	terminal.type(job(*fixture, "interactive 7 ignore-tstp"));
	ASSERT_TRUE(terminal.expect("ready"));
	const pid_t probe = running_probe();
	ASSERT_GT(probe, 0);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		terminal.type("\x1a");
		expect_answer(terminal, "still here " + std::to_string(round));
	}
	terminal.type("\x04");
	expect_job_status(terminal, "7");

	terminal.type(job(*fixture, "interactive 8"));
	ASSERT_TRUE(terminal.expect("ready"));
	const pid_t editor = running_probe();
	ASSERT_GT(editor, 0);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		terminal.type("suspend\n");
		expect_job_stopped(terminal, editor);
		terminal.type("fg\n");
		ASSERT_TRUE(terminal.expect("got suspend"));
		expect_answer(terminal, "back " + std::to_string(round));
	}
	terminal.type("\x04");
	expect_job_status(terminal, "8");
}

// A contained program (--confine) runs in a session of its own: /dev/tty is no terminal of its,
// so it cannot type into the caller's, and the caller's shell runs nothing of it. The terminal's
// keys still reach it, through vorlane: Ctrl-C and Ctrl-\ as signals it catches, Ctrl-Z stops
// it and the job until fg, round after round.
TEST(Terminal, AContainedProgramHasASessionOfItsOwnAndStillTheKeys)
{
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	const std::string start = std::string(VORLANE_PATH) + " --target=" + std::to_string(fixture->target) +
				  " --user --pid --confine -- " + probe_path();
	terminal.type(start + " inject $'echo INJ$((0))ECTED\\n' /dev/tty\n");
	EXPECT_TRUE(terminal.expect("open /dev/tty: 6"));
	expect_job_status(terminal, "1");
	terminal.type(start + " interactive 7\n");
	ASSERT_TRUE(terminal.expect("ready"));
	const pid_t probe = running_in(*fixture, probe_path());
	ASSERT_GT(probe, 0);
	EXPECT_EQ(stat_field(probe, 6), std::to_string(probe)) << "the program leads no session of its own";
	for (int round = 0; round < 5; round++) {
		SCOPED_TRACE(round);
		terminal.type("\x03");
		ASSERT_TRUE(terminal.expect("caught SIGINT"));
		terminal.type("\x1c");
		ASSERT_TRUE(terminal.expect("caught SIGQUIT"));
		terminal.type("\x1a");
		expect_job_stopped(terminal, probe);
		terminal.type("fg\n");
		expect_answer(terminal, "line " + std::to_string(round));
	}
	terminal.type("\x04");
	expect_job_status(terminal, "7");
	EXPECT_EQ(terminal.shown().find("INJ0ECTED"), std::string::npos)
		<< "the caller's shell ran what the program typed";
}

// A process that still holds the program's terminal once the program has ended (here one the
// program left behind, deaf to the hang-up, as any process of the container's could open the
// terminal and hold it) does not keep vorlane running: it ends as the program ended, with all the
// program wrote, while the holder lives on.
TEST(Pty, EndsAsTheProgramEndsWhileAnotherHoldsItsTerminal)
{
	START_FIXTURE(fixture, .mount_devpts = true);
	spawn_request request =
		vorlane_request({"--target=" + std::to_string(fixture->target), "--all", "--pty", "--", "/bin/sh", "-c",
				 "trap '' HUP; exec 3</dev/tty; sleep 60 <&3 >/dev/null 2>&1 & exec 3<&-; i=0; while [ "
				 "$i -lt 500 ]; do echo "
				 "line $i; i=$((i+1)); done; exit 3"});
	request.time_limit = 30;
	const spawn_result r = run_process(request);
	EXPECT_EQ(describe_status(r.status), "exit 3") << r.err;
	std::string lines;
	for (int i = 0; i < 500; i++)
		lines += "line " + std::to_string(i) + "\r\n";
	EXPECT_EQ(r.out, lines);
	EXPECT_GT(running_in(*fixture, "/usr/bin/sleep"), 0) << "nothing held the program's terminal";
}

// With --pty the program gets a terminal of its own, from the container's terminal devices:
// its size follows the caller's, job control and Ctrl-C work inside, and the caller's terminal
// has its mode back afterwards.
TEST(Pty, AShellOfItsOwnInTheContainer)
{
	START_FIXTURE(fixture, .mount_devpts = true);
	START_SESSION(terminal);
	const std::string mode = fixture->dir + "/mode";
	terminal.resize(40, 100);
	terminal.type("stty -g > " + mode + "\n");
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type(std::string(VORLANE_PATH) + " --target=" + std::to_string(fixture->target) +
		      " --all --pty -- /bin/sh\n");
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("stty size; [ \"$(stat -c %d \"$(tty)\")\" = \"$(stat -c %d /dev/pts)\" ] && echo own-devpts\n");
	EXPECT_TRUE(terminal.expect("40 100"));
	EXPECT_TRUE(terminal.expect("own-devpts"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.resize(50, 120);
	terminal.type("stty size\n");
	EXPECT_TRUE(terminal.expect("50 120"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("cat\n");
	ASSERT_GT(running_in(*fixture, "/usr/bin/cat"), 0);
	terminal.type("\x03");
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("echo inner=$?\n");
	EXPECT_TRUE(terminal.expect("inner=130"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("sleep 60\n");
	const pid_t sleeper = running_in(*fixture, "/usr/bin/sleep");
	ASSERT_GT(sleeper, 0);
	terminal.type("\x1a");
	EXPECT_TRUE(terminal.expect("Stopped"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	EXPECT_EQ(process_state(sleeper), 'T');
	terminal.type("fg\n");
	for (int tries = 0; tries < 2000 && process_state(sleeper) == 'T'; tries++)
		usleep(10000);
	EXPECT_NE(process_state(sleeper), 'T') << "fg did not continue the job";
	terminal.type("\x03");
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("exit 7\n");
	expect_job_status(terminal, "7");
	expect_same_mode(terminal, mode);
}

// What the program types into its terminal (TIOCSTI) lands in the caller's shell without
// --pty, which runs it once vorlane has ended; with --pty it lands in the program's own.
TEST(Pty, TypedKeysReachOnlyTheProgramsTerminal)
{
	if (first_line("/proc/sys/dev/tty/legacy_tiocsti") != "1\n")
		SKIP_OR_FAIL("this kernel refuses TIOCSTI");
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	const std::string start =
		std::string(VORLANE_PATH) + " --target=" + std::to_string(fixture->target) + " --pid ";
	const std::string inject = "-- " + probe_path() + " inject $'echo INJ$((0))ECTED\\n'\n";
	terminal.type(start + inject);
	EXPECT_TRUE(terminal.expect("INJ0ECTED")) << "the caller's shell did not run what the program typed";
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	const size_t since = terminal.shown().size();
	terminal.type(start + "--pty " + inject);
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("echo after-pty\n");
	ASSERT_TRUE(terminal.expect("after-pty"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	EXPECT_EQ(terminal.shown().find("INJ0ECTED", since), std::string::npos)
		<< "the caller's shell ran what the program typed into its own terminal";
}

// The caller's terminal gets its mode back on every way out: the program's end, vorlane ended
// by a signal (the program's terminal then hangs up), and a run that fails before the program
// starts.
TEST(Pty, TheCallersModeComesBackOnEveryWayOut)
{
	START_FIXTURE(fixture);
	START_SESSION(terminal);
	const std::string mode = fixture->dir + "/mode";
	const std::string start =
		std::string(VORLANE_PATH) + " --target=" + std::to_string(fixture->target) + " --pid --pty -- ";
	terminal.type("stty -g > " + mode + "\n");
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type(start + probe_path() + " exit 3\n");
	expect_job_status(terminal, "3");
	terminal.type(start + "/nonexistent\n");
	EXPECT_TRUE(terminal.expect("failed to execute /nonexistent"));
	expect_job_status(terminal, "1");
	terminal.type(start + probe_path() + " interactive 0\n");
	EXPECT_TRUE(terminal.expect("ready"));
	const pid_t probe = running_in(*fixture, probe_path());
	ASSERT_GT(probe, 0);
	// The program is vorlane's child.
	const pid_t vorlane = parent_of(probe);
	ASSERT_GT(vorlane, 0);
	kill(vorlane, SIGTERM);
	expect_job_status(terminal, "143");
	for (int tries = 0; tries < 2000 && process_state(probe) != '?'; tries++)
		usleep(10000);
	EXPECT_EQ(process_state(probe), '?') << "the program's terminal did not hang up";
	expect_same_mode(terminal, mode);
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));

	// Dead of SIGPIPE, as a pipeline's writer dies once its reader has gone.
	terminal.type(start + "/bin/cat " + probe_path() + " | head -c 100 >/dev/null; echo status=${PIPESTATUS[0]}\n");
	EXPECT_TRUE(terminal.expect("status=141"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	expect_same_mode(terminal, mode);
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));

	// Stopped from elsewhere, the caller's terminal has its mode; continued in the foreground,
	// the keys go to the program's terminal again.
	terminal.type(start + probe_path() + " interactive 5\n");
	EXPECT_TRUE(terminal.expect("ready"));
	const pid_t stopped_probe = running_in(*fixture, probe_path());
	ASSERT_GT(stopped_probe, 0);
	const pid_t stopped_vorlane = parent_of(stopped_probe);
	ASSERT_GT(stopped_vorlane, 0);
	kill(stopped_vorlane, SIGTSTP);
	ASSERT_TRUE(terminal.expect("Stopped"));
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	expect_same_mode(terminal, mode);
	ASSERT_TRUE(terminal.expect(terminal_session::prompt));
	terminal.type("fg\n");
	ASSERT_TRUE(terminal.reaches_raw_mode()) << "the relay did not take raw mode again";
	terminal.type("\x03");
	EXPECT_TRUE(terminal.expect("caught SIGINT")) << "Ctrl-C did not reach the program after fg";
	terminal.type("\x04");
	expect_job_status(terminal, "5");
	expect_same_mode(terminal, mode);
}

// The whole of a file.
std::string file_text_of(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The MD5 sum of a file, as md5sum prints it.
std::string md5_of(const std::string &path)
{
	const spawn_result r = run_process({.argv = {"/usr/bin/md5sum", path}});
	return r.out.substr(0, 32);
}

// Without a terminal on the caller's side the relay works on pipes without loss: 256 MiB out,
// and 64 MiB in (lines, which the terminal's line editing passes at about 10 MiB a second
// here); the end of input as end of input; the program's status as vorlane's.
TEST(Pty, RelaysPipesWithoutLoss)
{
	const std::string dir = make_test_dir("vorlane-pty");
	const std::string random = dir + "/random";
	const std::string lines = dir + "/lines";
	const std::string make_files = "head -c 268435456 /dev/urandom > " + random +
				       "; yes 0123456789abcdef0123456789abcdef0123456789 | head -c 67108864 > " + lines;
	ASSERT_EQ(describe_status(run_process({.argv = {"/bin/sh", "-c", make_files}}).status), "exit 0");
	// Without echo: the end of input may reach the terminal after it has left line editing.
	const spawn_result out =
		run_process({.argv = {"/bin/sh", "-c",
				      std::string(VORLANE_PATH) + " --pty -- /bin/sh -c 'stty raw -echo; cat " +
					      random + "' | md5sum"}});
	EXPECT_EQ(out.out.substr(0, 32), md5_of(random)) << "the output differs";

	// Lines of text, so that the terminal passes them as they are before the program reads.
	spawn_request input = {.argv = {VORLANE_PATH, "--pty", "--", "/bin/sh", "-c", "stty -echo; md5sum"}};
	input.input_fd = open(lines.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(input.input_fd, 0);
	input.time_limit = 100;
	spawn_result r = run_process(input);
	close(input.input_fd);
	EXPECT_EQ(describe_status(r.status), "exit 0");
	EXPECT_TRUE(r.out.ends_with(md5_of(lines) + "  -\r\n"))
		<< r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 60));

	// cat closes its streams as it exits, which ends the terminal a moment before cat itself:
	// the terminal must not hang up on it then, in any of many rounds.
	for (int round = 0; round < 50; round++) {
		SCOPED_TRACE("round " + std::to_string(round + 1));
		r = run_process({.argv = {VORLANE_PATH, "--pty", "--", "/bin/cat"}, .input = "abc"});
		ASSERT_EQ(r.out, "abcabc");
		ASSERT_EQ(describe_status(r.status), "exit 0");
	}
	EXPECT_EQ(
		describe_status(run_process({.argv = {VORLANE_PATH, "--pty", "--", probe_path(), "exit", "3"}}).status),
		"exit 3");
	EXPECT_EQ(describe_status(
			  run_process({.argv = {VORLANE_PATH, "--pty", "--", probe_path(), "signal", "15"}}).status),
		  "signal 15");
}

// The end of the caller's input reaches the program wherever it falls: also where the relay's
// buffer has room for only one of the two end-of-input characters that end a begun line.
TEST(Pty, TheEndOfInputAtEveryBufferBoundary)
{
	const std::string dir = make_test_dir("vorlane-pty");
	for (const size_t size : {65535u, 65536u, 131071u, 100u}) {
		SCOPED_TRACE(std::to_string(size) + " bytes");
		const std::string input = dir + "/input";
		const std::string lines = "yes aaaaaaaa | head -c " + std::to_string(size) + " > " + input;
		ASSERT_EQ(describe_status(run_process({.argv = {"/bin/sh", "-c", lines}}).status), "exit 0");
		// The program reads only once all the input waits in the relay.
		spawn_request request = {
			.argv = {VORLANE_PATH, "--pty", "--", "/bin/sh", "-c", "stty -echo; sleep 1; wc -c"}};
		request.input_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
		request.time_limit = 20;
		const spawn_result r = run_process(request);
		close(request.input_fd);
		EXPECT_EQ(describe_status(r.status), "exit 0");
		EXPECT_TRUE(r.out.ends_with(std::to_string(size) + "\r\n"))
			<< r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 40));
	}
}

// A closed standard stream is one without data: no input is the end of input, output to none
// is dropped, and the run ends as the program ends.
TEST(Pty, ClosedStandardStreams)
{
	const std::string vorlane = std::string("exec ") + VORLANE_PATH + " --pty -- /bin/sh -c ";
	struct {
		const char *what;
		std::string command;
		const char *out;
		const char *status;
	} cases[] = {
		{"output closed", vorlane + "'echo x >&2; exit 3' </dev/null >&-", "", "exit 3"},
		{"input closed", vorlane + "'cat; echo end-of-input' <&-", "end-of-input\r\n", "exit 0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const spawn_result r = run_process({.argv = {"/bin/sh", "-c", c.command}, .time_limit = 20});
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(describe_status(r.status), c.status);
	}
}

// Waits until the captured output of process holds text; false when it does not within 20
// seconds.
bool output_shows(const running_process &process, const std::string &text)
{
	for (int tries = 0; tries < 20000; tries++, usleep(1000)) {
		char buffer[4096];
		const ssize_t n = pread(process.out_fd, buffer, sizeof buffer, 0);
		if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find(text) != std::string::npos)
			return true;
	}
	return false;
}

// A signal that the caller left ignored (nohup, a background job's SIGINT) stays ignored: the
// program runs on to its end.
TEST(Pty, IgnoredSignalsStayIgnored)
{
	int input[2];
	ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
	spawn_request request = {.argv = {VORLANE_PATH, "--pty", "--", "/bin/sh", "-c",
					  "stty -echo; echo started; read line; echo finished"},
				 .ignored_signals = {SIGHUP, SIGINT, SIGQUIT},
				 .input_fd = input[0],
				 .time_limit = 20};
	running_process started = start_process(request);
	close(input[0]);
	ASSERT_TRUE(output_shows(started, "started"));
	for (const int signo : {SIGHUP, SIGINT, SIGQUIT})
		kill(started.pid, signo);
	// Written after the signals: a relay that took one would end before it passes this on.
	EXPECT_EQ(write(input[1], "go\n", 3), 3);
	close(input[1]);
	const spawn_result r = finish_process(started);
	EXPECT_EQ(r.out, "started\r\nfinished\r\n");
	EXPECT_EQ(describe_status(r.status), "exit 0");
}

// A program that lets go of its terminal still runs in the relay: a signal to vorlane ends the
// run at once and hangs up the program's terminal, which ends the program.
TEST(Pty, SignalsWorkAfterTheProgramLetsGoOfItsTerminal)
{
	spawn_request request = {.argv = {VORLANE_PATH, "--pty", "--", "/bin/sh", "-c",
					  "echo started; exec </dev/null >/dev/null 2>&1; exec sleep 60"},
				 .time_limit = 20};
	running_process started = start_process(request);
	ASSERT_TRUE(output_shows(started, "started"));
	pid_t program = -1;
	for (int tries = 0; tries < 20000 && program < 0; tries++, usleep(1000)) {
		std::istringstream children(first_line("/proc/" + std::to_string(started.pid) + "/task/" +
						       std::to_string(started.pid) + "/children"));
		pid_t child = -1;
		std::error_code gone;
		if (children >> child &&
		    std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone) == "/usr/bin/sleep")
			program = child;
	}
	ASSERT_GT(program, 0) << "the program did not let go of its terminal";
	kill(started.pid, SIGTERM);
	const spawn_result r = finish_process(started);
	EXPECT_EQ(describe_status(r.status), "signal 15");
	for (int tries = 0; tries < 20000 && process_state(program) != '?'; tries++)
		usleep(1000);
	EXPECT_EQ(process_state(program), '?') << "the program's terminal did not hang up";
}

// A program without privilege gets its terminal where the devpts file system's own
// multiplexer is root's alone (ptmxmode=000, as on most hosts): through /dev/ptmx, checked.
TEST(Pty, ATerminalForAProgramWithoutPrivilege)
{
	START_FIXTURE(fixture);
	const spawn_result r = run_process(
		{.argv = {VORLANE_PATH, "--target=" + std::to_string(fixture->target), "--user", "-S", "1000", "-G",
			  "1000", "--pty", "--", "/bin/sh", "-c", "id -u; test -c \"$(tty)\" && echo terminal"},
		 .time_limit = 20});
	EXPECT_EQ(r.out, "1000\r\nterminal\r\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 0");
}

// vorlane's own messages go to the caller's standard error, not to the program's terminal.
TEST(Pty, OwnMessagesGoToTheCallersStandardError)
{
	const spawn_result r = run_process({.argv = {VORLANE_PATH, "--pty", "--", "/nonexistent"}, .time_limit = 20});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "vorlane: failed to execute /nonexistent: No such file or directory\n");
	EXPECT_EQ(describe_status(r.status), "exit 1");
}

// A caller that reads more slowly than the program writes holds the program back: vorlane
// buffers no more than its fixed passage, and nothing is lost.
TEST(Pty, ASlowReaderHoldsTheProgramBack)
{
	const std::string dir = make_test_dir("vorlane-pty");
	const std::string random = dir + "/random";
	ASSERT_EQ(describe_status(
			  run_process({.argv = {"/bin/sh", "-c", "head -c 16777216 /dev/urandom > " + random}}).status),
		  "exit 0");
	int output[2];
	ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
	const pid_t vorlane = fork();
	if (vorlane == 0) {
		dup2(output[1], STDOUT_FILENO);
		const int nothing = open("/dev/null", O_RDONLY);
		dup2(nothing, STDIN_FILENO);
		execl(VORLANE_PATH, "vorlane", "--pty", "--", "/bin/sh", "-c", ("stty raw; cat " + random).c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	close(output[1]);
	std::string received;
	std::string peak;
	char buffer[1 << 20];
	for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) {
		received.append(buffer, static_cast<size_t>(n));
		if (received.size() > (4 << 20) && peak.empty()) {
			// Mid-way, with the reader behind: vorlane's own memory stays small.
			std::istringstream status(file_text_of("/proc/" + std::to_string(vorlane) + "/status"));
			for (std::string line; std::getline(status, line);) {
				if (line.starts_with("VmRSS:"))
					peak = line;
			}
		}
		usleep(5000);
	}
	close(output[0]);
	int status = 0;
	waitpid(vorlane, &status, 0);
	EXPECT_EQ(describe_status(status), "exit 0");
	EXPECT_EQ(received.size(), 16777216u);
	EXPECT_TRUE(received == file_text_of(random)) << "the output differs";
	ASSERT_FALSE(peak.empty());
	EXPECT_LT(atol(peak.c_str() + strlen("VmRSS:")), 16384) << peak;
}

} // namespace

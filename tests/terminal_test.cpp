// The relay in a real terminal: an interactive bash on a pseudo-terminal of the test's own
// runs vorlane as a foreground job, and the test types the keys a user would.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ns_fixture.h"
#include "spawn.h"
#include "test_support.h"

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
		close_range(3, ~0U, 0);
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
	terminal.type("stty -g | cmp - " + mode + " && echo same-mode\n");
	EXPECT_TRUE(terminal.expect("same-mode"));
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
	std::istringstream stat(first_line("/proc/" + std::to_string(probe) + "/stat")
					.substr(first_line("/proc/" + std::to_string(probe) + "/stat").rfind(')') + 2));
	std::string state;
	pid_t vorlane = -1;
	stat >> state >> vorlane;
	ASSERT_GT(vorlane, 0);
	kill(vorlane, SIGTERM);
	expect_job_status(terminal, "143");
	for (int tries = 0; tries < 2000 && process_state(probe) != '?'; tries++)
		usleep(10000);
	EXPECT_EQ(process_state(probe), '?') << "the program's terminal did not hang up";
	terminal.type("stty -g | cmp - " + mode + " && echo same-mode\n");
	EXPECT_TRUE(terminal.expect("same-mode"));
}

// Without a terminal on the caller's side the relay works on pipes: both ways without loss, the
// end of input as end of input, the program's status as vorlane's.
TEST(Pty, RelaysPipesWithoutLoss)
{
	const std::string dir = make_test_dir("vorlane-pty");
	std::string random(8 << 20, '\0');
	{
		FILE *source = fopen("/dev/urandom", "r");
		ASSERT_TRUE(source);
		ASSERT_EQ(fread(random.data(), 1, random.size(), source), random.size());
		fclose(source);
		FILE *file = fopen((dir + "/random").c_str(), "w");
		fwrite(random.data(), 1, random.size(), file);
		fclose(file);
	}
	spawn_result r = run_process(
		{.argv = {VORLANE_PATH, "--pty", "--", "/bin/sh", "-c", "stty raw; cat " + dir + "/random"}});
	EXPECT_EQ(describe_status(r.status), "exit 0");
	EXPECT_TRUE(r.out == random) << "the output differs, " << r.out.size() << " bytes";

	// Lines of text, so that the terminal passes them as they are before the program reads.
	std::string lines;
	for (size_t at = 0; lines.size() < (4 << 20); at += 48) {
		static const char digits[] = "0123456789abcdef";
		for (size_t i = at; i < at + 48; i++)
			lines += digits[static_cast<unsigned char>(random[i]) & 15];
		lines += '\n';
	}
	r = run_process({.argv = {VORLANE_PATH, "--pty", "--", "/bin/sh", "-c", "stty -echo; wc -c"}, .input = lines});
	EXPECT_EQ(describe_status(r.status), "exit 0");
	EXPECT_TRUE(r.out.ends_with(std::to_string(lines.size()) + "\r\n")) << r.out.substr(r.out.size() - 40);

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

} // namespace

// --confine: the program gets the target's ids, groups, capabilities, no_new_privs, limits and
// seccomp filters, and nothing of the container reaches vorlane on the way. The targets are
// probes that confine themselves in known ways and then run again, so that what they hold is
// what an exec leaves.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe_run.h"

namespace fs = std::filesystem;

namespace {

// Other ids and groups, CAP_CHOWN and CAP_NET_BIND_SERVICE kept (the latter ambient), a lower
// limit, no_new_privs and a filter that fails mknodat with errno 93.
const std::vector<std::string> confined_settings = {"groups=10,20", "gid=1000",  "uid=1000", "keep=401",
						    "ambient=10",   "nofile=99", "nnp",      "refuse=259:93"};
constexpr char refused_call[] = "259";

std::vector<std::string> probe_confining_itself(const std::vector<std::string> &settings)
{
	std::vector<std::string> command = {probe_path(), "confine"};
	command.insert(command.end(), settings.begin(), settings.end());
	return command;
}

std::string file_text(const std::string &path)
{
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// Waits until the file at path holds text; false after 20 seconds.
bool comes_to_hold(const std::string &path, const std::string &text)
{
	for (int tries = 0; tries < 20000; tries++, usleep(1000)) {
		if (file_text(path).find(text) != std::string::npos)
			return true;
	}
	return false;
}

// The probe confining itself in known ways, without namespaces of its own, until the test
// ends; ready once it runs "pause" (or sits in strict mode).
struct confined_target {
	running_process started;
	int input = -1; // kept open: the strict probe reads it for ever
	pid_t pid = -1;

	explicit confined_target(const std::vector<std::string> &settings, const std::vector<std::string> &under = {})
	{
		int pipe_fds[2];
		if (pipe2(pipe_fds, O_CLOEXEC) != 0)
			return;
		std::vector<std::string> argv = under;
		const std::vector<std::string> command = probe_confining_itself(settings);
		argv.insert(argv.end(), command.begin(), command.end());
		spawn_request request = {.argv = argv};
		request.input_fd = pipe_fds[0];
		started = start_process(request);
		close(pipe_fds[0]);
		input = pipe_fds[1];
		pid = under.empty() ? started.pid : child_running(started.pid, probe_path());
		const std::string proc = "/proc/" + std::to_string(pid);
		const bool strict = std::find(settings.begin(), settings.end(), "strict") != settings.end();
		if (!(strict ? comes_to_hold(proc + "/status", "Seccomp:\t1")
			     : comes_to_hold(proc + "/cmdline", "pause")))
			pid = -1;
	}
	~confined_target()
	{
		if (started.pid > 0)
			kill(started.pid, SIGKILL);
		if (pid > 0)
			kill(pid, SIGKILL);
		close(input);
		finish_process(started);
	}
};

// What the probe's "privileges" prints, read from pid's /proc entries by a process in the user
// namespace user_namespace (a /proc/PID/ns/user; empty: this one): the kernel shows ids as the
// reader's namespace sees them.
std::string privileges_of(pid_t pid, const std::string &user_namespace)
{
	const spawn_result r = run_in_child([&] {
		const int fd = user_namespace.empty() ? -1 : open(user_namespace.c_str(), O_RDONLY | O_CLOEXEC);
		if (!user_namespace.empty() && (fd < 0 || setns(fd, CLONE_NEWUSER) != 0))
			_exit(1);
		const std::string proc = "/proc/" + std::to_string(pid);
		std::istringstream status(file_text(proc + "/status"));
		for (std::string line; std::getline(status, line);) {
			for (const char *name : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
						 "CapAmb:", "NoNewPrivs:", "Seccomp:", "Seccomp_filters:"}) {
				if (line.starts_with(name))
					printf("%s\n", line.c_str());
			}
		}
		printf("%s", file_text(proc + "/limits").c_str());
		printf("errno=93\n");
	});
	return r.out;
}

// In a user namespace of its own and without one, the program holds what the target holds,
// and its refused system call fails with the target's errno.
TEST(Confine, TheProgramHoldsWhatTheTargetHolds)
{
	START_FIXTURE(fixture, .program = probe_confining_itself(confined_settings));
	ASSERT_TRUE(comes_to_hold(fixture->proc("cmdline"), "pause")) << "the target did not confine itself";
	const confined_target plain(confined_settings);
	ASSERT_GT(plain.pid, 0);
	// Where setgroups is denied the target keeps its creator's groups, which its namespace
	// does not map.
	const std::vector<std::string> without_groups(confined_settings.begin() + 1, confined_settings.end());
	std::string why_not_denied;
	const auto denied = start_namespace_fixture(
		fixture_options{.deny_setgroups = true, .program = probe_confining_itself(without_groups)},
		why_not_denied);
	ASSERT_TRUE(denied) << why_not_denied;
	ASSERT_TRUE(comes_to_hold(denied->proc("cmdline"), "pause")) << "the target did not confine itself";

	struct {
		const char *what;
		pid_t target;
		std::vector<std::string> args;
		std::string user_namespace;
	} cases[] = {
		{"own user namespace", fixture->target, {"--all"}, fixture->proc("ns/user")},
		{"own user namespace denying setgroups", denied->target, {"--all"}, denied->proc("ns/user")},
		{"no user namespace", plain.pid, {}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(c.target), "--confine"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const spawn_result r = run_vorlane(with_probe(args, {"privileges", refused_call}));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(describe_status(r.status), "exit 0");
		EXPECT_EQ(r.out, privileges_of(c.target, c.user_namespace));
		EXPECT_NE(r.out.find("Seccomp_filters:\t1\n"), std::string::npos) << r.out;
	}
}

// No descriptor of vorlane's reaches the program: not the sealed copy's, not one of reading the
// target's privileges, with a fork or without.
TEST(Confine, NoDescriptorOfVorlanesReachesTheProgram)
{
	START_FIXTURE(fixture, .program = probe_confining_itself(confined_settings));
	ASSERT_TRUE(comes_to_hold(fixture->proc("cmdline"), "pause")) << "the target did not confine itself";
	const confined_target plain(confined_settings);
	ASSERT_GT(plain.pid, 0);
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--target=" + std::to_string(fixture->target), "--all"},
	      std::vector<std::string>{"--target=" + std::to_string(plain.pid)}}) {
		SCOPED_TRACE(args[0]);
		std::vector<std::string> confined = args;
		confined.push_back("--confine");
		EXPECT_EQ(probe_through(confined)["fds"], "0,1,2");
	}
}

// --setuid and --setgid take the place of the target's ids, all else staying the target's, but
// only with ids the target could take itself: its own, or any where it may change its ids.
TEST(Confine, GivenIdsOnlyAsTheTargetCouldTakeThem)
{
	// CAP_SETGID and CAP_SETUID besides the others, ambient so that its exec keeps them.
	std::vector<std::string> may_change = confined_settings;
	std::replace(may_change.begin(), may_change.end(), std::string("keep=401"), std::string("keep=4c1"));
	may_change.insert(std::find(may_change.begin(), may_change.end(), "ambient=10"), {"ambient=6", "ambient=7"});
	const confined_target capable(may_change);
	const confined_target plain(confined_settings);
	ASSERT_GT(capable.pid, 0);
	ASSERT_GT(plain.pid, 0);
	const std::string refused = "vorlane: cannot confine to /proc/" + std::to_string(plain.pid);
	struct {
		const char *what;
		pid_t target;
		std::vector<std::string> ids;
		std::string uid_line; // expected, or empty where refused
		std::string gid_line;
		std::string message;
	} cases[] = {
		{"any ids where it may change them", capable.pid, {"--setuid=2000", "--setgid=3000"},
		 "Uid:\t2000\t2000\t2000\t2000", "Gid:\t3000\t3000\t3000\t3000", ""},
		{"its own ids", plain.pid, {"--setuid=1000", "--setgid=1000"},
		 "Uid:\t1000\t1000\t1000\t1000", "Gid:\t1000\t1000\t1000\t1000", ""},
		{"a user id it cannot take", plain.pid, {"--setuid=0"}, "", "", refused + ": it cannot take user id 0\n"},
		{"a group id it cannot take", plain.pid, {"--setgid=0"}, "", "", refused + ": it cannot take group id 0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(c.target), "--confine"};
		args.insert(args.end(), c.ids.begin(), c.ids.end());
		const spawn_result r = run_vorlane(with_probe(args, {"privileges", refused_call}));
		if (!c.message.empty()) {
			expect_failure(r, c.message);
			continue;
		}
		std::string expected = privileges_of(c.target, "");
		expected.replace(expected.find("Uid:"), strlen("Uid:\t1000\t1000\t1000\t1000"), c.uid_line);
		expected.replace(expected.find("Gid:"), strlen("Gid:\t1000\t1000\t1000\t1000"), c.gid_line);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, expected);
	}
}

// What cannot be confined to fully ends the run before anything starts.
TEST(Confine, WhatCannotBeCopiedEndsTheRun)
{
	REQUIRE_ROOT();
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	const std::string root = make_test_dir("vorlane-confine-root");
	struct {
		const char *what;
		std::vector<std::string> settings;
		std::vector<std::string> under;
		std::vector<std::string> args;
		std::string message; // after "vorlane: ", with the target's /proc directory for %s
	} cases[] = {
		{"strict mode", {"strict"}, {}, {}, "cannot confine to %s: seccomp strict mode"},
		{"a supervisor's filter",
		 {"nnp", "notify=259"},
		 {},
		 {},
		 "cannot confine to %s: a seccomp filter cannot be reproduced"},
		{"securebits that an exec would not honour",
		 {"noroot"},
		 {},
		 {},
		 "cannot confine to %s: an exec would raise the program's capabilities"},
		{"ptrace refused",
		 {"nnp", "refuse=259:93"},
		 {"/usr/bin/strace", "-o", "/dev/null"},
		 {},
		 "cannot read the seccomp filters of %s: Operation not permitted"},
		{"a new root without --wd",
		 {"nnp"},
		 {},
		 {"--root=" + root},
		 "the working directory lies outside the root: give --wd"},
		{"no target",
		 {},
		 {},
		 {"--target=", "--confine"},
		 "neither filename nor target pid supplied for --confine"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const confined_target target(c.settings, c.under);
		ASSERT_GT(target.pid, 0);
		const std::string proc = "/proc/" + std::to_string(target.pid);
		std::vector<std::string> args = {"--target=" + std::to_string(target.pid), "--confine"};
		if (!c.args.empty() && c.args[0] == "--target=")
			args = {"--confine"};
		else
			args.insert(args.end(), c.args.begin(), c.args.end());
		std::string message = c.message;
		if (const size_t at = message.find("%s"); at != std::string::npos)
			message.replace(at, 2, proc);
		expect_failure(run_vorlane(with_probe(args, {"report"})), "vorlane: " + message + "\n");
	}
}

// A user namespace given by file must be the target's: the ids are read as it sees them.
TEST(Confine, AnotherUserNamespaceIsRefused)
{
	START_FIXTURE(fixture);
	const confined_target target({"nnp"});
	ASSERT_GT(target.pid, 0);
	expect_failure(run_vorlane(with_probe({"--target=" + std::to_string(target.pid), "--confine",
					       "--user=" + fixture->proc("ns/user")},
					      {"report"})),
		       "vorlane: cannot confine to /proc/" + std::to_string(target.pid) +
			       ": the user namespace to join is not the target's\n");
}

// The child of parent that strace holds in the system call number once its status shows
// line (strace stops it at every call for a moment on its way there).
pid_t child_held_in(pid_t parent, long number, const std::string &line)
{
	const std::string held = std::to_string(number) + " ";
	for (int tries = 0; tries < 20000; tries++, usleep(1000)) {
		std::istringstream children(first_line("/proc/" + std::to_string(parent) + "/task/" +
						       std::to_string(parent) + "/children"));
		for (pid_t child; children >> child;) {
			const std::string proc = "/proc/" + std::to_string(child);
			if (first_line(proc + "/syscall").starts_with(held) &&
			    file_text(proc + "/status").find(line) != std::string::npos)
				return child;
		}
	}
	return -1;
}

// Held on its way to the exec, with the target's credentials already, vorlane is no process
// that the target's own may trace or look into: a process with the target's privileges is
// refused its environ, mem and exe. With a user namespace of the target's the kernel itself
// makes vorlane undumpable as its ids change; a root target without one keeps its ids, and
// only vorlane's own care keeps it so.
TEST(Confine, TheTargetsProcessesCannotReachVorlane)
{
	START_FIXTURE(fixture, .program = probe_confining_itself(confined_settings));
	ASSERT_TRUE(comes_to_hold(fixture->proc("cmdline"), "pause"));
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	const confined_target root_target({"keep=401", "nnp"});
	ASSERT_GT(root_target.pid, 0);

	struct {
		const char *what;
		pid_t target;
		std::vector<std::string> args;
		std::vector<std::string> attacker_args; // a process of the target's, with its privileges
		long held_in;                           // the call in which strace holds vorlane's process
		std::string inject;
		std::string confined_as; // a line of its status once confined
	} cases[] = {
		// Only the forked child drops pending stops, after its credentials, before its exec.
		{"own user namespace, forked",
		 fixture->target,
		 {"--user", "--pid"},
		 {"--user"},
		 SYS_rt_sigtimedwait,
		 "rt_sigtimedwait:delay_enter=3000000",
		 "Uid:\t101000\t"},
		// strace's start of vorlane is not delayed, only the program's.
		{"root without a user namespace",
		 root_target.pid,
		 {},
		 {},
		 SYS_execve,
		 "execve:delay_enter=3000000",
		 "CapEff:\t0000000000000401"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(c.target), "--confine"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		spawn_request request = vorlane_request(with_probe(args, {"exit", "0"}));
		request = under_strace(request, {"-f", "-o", "/dev/null", "-e", "inject=" + c.inject});
		request.time_limit = 30;
		running_process started = start_process(request);
		const bool forks = c.held_in == SYS_rt_sigtimedwait;
		const pid_t held = child_held_in(forks ? child_running(started.pid, VORLANE_PATH) : started.pid,
						 c.held_in, c.confined_as);
		ASSERT_GT(held, 0) << "strace did not hold vorlane, confined, on its way to the exec";
		std::vector<std::string> attacker_args = {"--target=" + std::to_string(c.target), "--confine"};
		attacker_args.insert(attacker_args.end(), c.attacker_args.begin(), c.attacker_args.end());
		const spawn_result attacker = run_vorlane(with_probe(attacker_args, {"attack", std::to_string(held)}));
		EXPECT_EQ(attacker.out, "ptrace=1 environ=13 mem=13 exe=13\n");
		EXPECT_EQ(describe_status(finish_process(started).status), "exit 0");
	}
}

// A container without a user namespace of its own: pid 1 of new mount and PID namespaces,
// in root with a /proc of its own. Killed on destruction.
struct rootful_container {
	pid_t helper = -1;
	pid_t target = -1;

	explicit rootful_container(const std::string &root)
	{
		int ready[2];
		int told[2]; // the helper tells the target's pid; the target says when it is ready
		if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
			return;
		helper = fork();
		if (helper == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
				_exit(1);
			const pid_t first = fork();
			if (first == 0) {
				prctl(PR_SET_PDEATHSIG, SIGKILL);
				if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
				    mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0 ||
				    chdir(root.c_str()) != 0 || chroot(".") != 0 || write(ready[1], "r", 1) != 1)
					_exit(1);
				for (;;)
					pause();
			}
			if (write(told[1], &first, sizeof first) != sizeof first)
				_exit(1);
			waitpid(first, nullptr, 0);
			_exit(0);
		}
		close(ready[1]);
		close(told[1]);
		char byte = 0;
		if (read(told[0], &target, sizeof target) != sizeof target || read(ready[0], &byte, 1) != 1)
			target = -1;
		close(ready[0]);
		close(told[0]);
	}
	~rootful_container()
	{
		if (target > 0)
			kill(target, SIGKILL);
		if (helper > 0) {
			kill(helper, SIGKILL);
			waitpid(helper, nullptr, 0);
		}
	}
};

// The container's /bin/sh is a script whose interpreter is /proc/self/exe, so that its exec
// runs whatever file vorlane's process runs, inside the container; the container's root
// waits for such a process, kills it and writes to its file. Without --confine that is the
// vorlane binary that ran (a copy here); with it, a sealed copy in memory, and the binary stays
// as it was.
TEST(Confine, TheContainerCannotOverwriteVorlane)
{
	REQUIRE_ROOT();
	if (bare_root().empty())
		SKIP_OR_FAIL("the bare root directory could not be made");
	const std::string root = make_test_dir("vorlane-container");
	fs::copy(bare_root(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
	// What the vorlane binary needs to run inside, as its /bin/sh will make it.
	ASSERT_TRUE(copy_with_libraries(root, VORLANE_PATH));
	fs::remove(root + "/bin/sh");
	std::ofstream(root + "/bin/sh") << "#!/proc/self/exe -F\n";
	fs::permissions(root + "/bin/sh", fs::perms(0755));
	fs::create_directory(root + "/proc");
	const rootful_container container(root);
	ASSERT_GT(container.target, 0);
	const std::string target = "--target=" + std::to_string(container.target);
	const std::string binary = make_test_dir("vorlane-binary") + "/vorlane";

	for (const bool confined : {false, true}) {
		SCOPED_TRACE(confined ? "--confine" : "without --confine");
		fs::copy_file(VORLANE_PATH, binary, fs::copy_options::overwrite_existing);
		const std::string original = file_text(binary);
		spawn_request attacker = vorlane_request({target, "--all", "-r", "-w", "--", "/probe", "overwrite"});
		attacker.time_limit = 40;
		running_process attack = start_process(attacker);
		std::vector<std::string> args = {target, "--all", "-r", "-w", "--", "/bin/sh"};
		if (confined)
			args.insert(args.begin(), "--confine");
		spawn_request entering = vorlane_request(args);
		entering.path = binary;
		entering.time_limit = 30;
		const spawn_result entered = run_process(entering);
		const spawn_result report = finish_process(attack);
		EXPECT_EQ(describe_status(entered.status), "signal 9") << entered.err;
		if (confined) {
			EXPECT_EQ(report.out, "refused 1\n");
			EXPECT_TRUE(file_text(binary) == original) << "the container changed vorlane";
		} else {
			EXPECT_EQ(report.out, "wrote\n");
			EXPECT_FALSE(file_text(binary) == original) << "the attack did not work";
		}
	}
}

} // namespace

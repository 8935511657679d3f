// What the target's processes can see of a run, as a hostile container would look: no process
// in their PID namespace shares anything with one outside, and none is there before it holds
// exactly what the program will hold. strace holds the program's process at its first system
// call, the first moment anyone can act on it, while the test looks at it from outside.
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "confine_support.h"

namespace fs = std::filesystem;

namespace {

// Every process below root, root included.
std::vector<pid_t> processes_below(pid_t root)
{
	std::vector<pid_t> found = {root};
	for (size_t i = 0; i < found.size(); i++) {
		std::istringstream children(first_line("/proc/" + std::to_string(found[i]) + "/task/" +
						       std::to_string(found[i]) + "/children"));
		for (pid_t child; children >> child;)
			found.push_back(child);
	}
	return found;
}

bool same_file(const std::string &a, const std::string &b)
{
	struct stat first = {};
	struct stat second = {};
	return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
	       first.st_ino == second.st_ino;
}

// The lines of a status entry that say what a process holds of privilege.
std::string privilege_lines(pid_t pid)
{
	std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
	std::string held;
	for (std::string line; std::getline(status, line);) {
		for (const char *name : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
					 "CapAmb:", "NoNewPrivs:", "Seccomp:", "Seccomp_filters:"}) {
			if (line.starts_with(name))
				held += line + "\n";
		}
	}
	return held;
}

std::string descriptors_of(pid_t pid)
{
	std::vector<int> numbers;
	for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
		numbers.push_back(std::stoi(entry.path().filename()));
	std::sort(numbers.begin(), numbers.end());
	std::string list;
	for (const int number : numbers)
		list += (list.empty() ? "" : ",") + std::to_string(number);
	return list;
}

// Seen first, the program's process is in every namespace of the target's that the run joins
// and in its root, shares no memory, descriptor table or file system view with any other
// process of the run, and with --confine holds what the target holds and no descriptor of the
// caller's. The caller passes a directory of its own on, as the way out that it would be.
TEST(Exposure, TheProgramsProcessIsCompleteWhenTheTargetFirstSeesIt)
{
	START_FIXTURE(fixture, .mount_devpts = true, .program = probe_confining_itself(confined_settings));
	ASSERT_TRUE(comes_to_hold(fixture->proc("cmdline"), "pause")) << "the target did not confine itself";
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	if (bare_root().empty())
		SKIP_OR_FAIL("the bare root directory could not be made");
	const std::string root = make_test_dir("vorlane-exposure");
	fs::copy(bare_root(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
	fs::create_directory(root + "/proc");
	const rootful_container container(root);
	ASSERT_GT(container.target, 0);
	const std::vector<std::string> all_kinds = {"cgroup", "ipc", "mnt", "net", "pid", "time", "user", "uts"};

	struct {
		const char *what;
		pid_t target;
		bool confined;
		std::vector<std::string> kinds; // the target's own, which the run joins
		bool terminal = false;          // --pty
		std::vector<std::string> options = {"--all", "-r", "-w"};
	} cases[] = {
		{"own user namespace", fixture->target, false, all_kinds},
		// Nothing but these three: vorlane makes the program's process without an intermediate.
		{"--pid, --net, --uts alone",
		 fixture->target,
		 false,
		 {"net", "pid", "uts"},
		 false,
		 {"--pid", "--net", "--uts"}},
		{"own user namespace, --pty", fixture->target, false, all_kinds, true},
		{"own user namespace, --confine", fixture->target, true, all_kinds},
		{"no user namespace, --confine", container.target, true, {"mnt", "pid"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string target_proc = "/proc/" + std::to_string(c.target) + "/";
		std::vector<std::string> args = {"--target=" + std::to_string(c.target)};
		args.insert(args.end(), c.options.begin(), c.options.end());
		if (c.confined)
			args.push_back("--confine");
		if (c.terminal)
			args.push_back("--pty");
		const std::string program = c.target == container.target ? "/probe" : probe_path();
		args.insert(args.end(), {"--", program, "exit", "0"});
		spawn_request request = vorlane_request(args);
		request = under_strace(request,
				       {"-f", "-o", "/dev/null", "-e", "inject=rt_sigtimedwait:delay_enter=3000000"});
		const int own_directory = open("/", O_PATH | O_DIRECTORY);
		request.passed_fds = {own_directory};
		request.time_limit = 30;
		running_process started = start_process(request);
		close(own_directory);
		const pid_t vorlane = child_running(started.pid, VORLANE_PATH);
		ASSERT_GT(vorlane, 0);
		const pid_t held = child_held_in(vorlane, SYS_rt_sigtimedwait, "NSpid:");
		ASSERT_GT(held, 0) << "strace did not hold the program's process";
		const std::string proc = "/proc/" + std::to_string(held) + "/";
		// Where the target could write vorlane's file (no user namespace of its own), the
		// program's process is made from a sealed copy of the start stub, which cannot be
		// written; otherwise it is a copy of vorlane's.
		char exe[PATH_MAX] = "";
		EXPECT_GT(readlink((proc + "exe").c_str(), exe, sizeof exe - 1), 0);
		if (c.target == container.target) {
			EXPECT_STREQ(exe, "/memfd:vorlane-start (deleted)");
			const int copy = open((proc + "exe").c_str(), O_RDONLY | O_CLOEXEC);
			EXPECT_NE(fcntl(copy, F_GET_SEALS) & F_SEAL_WRITE, 0) << "the stub's copy is not sealed";
			close(copy);
		} else {
			EXPECT_STREQ(exe, VORLANE_PATH);
		}

		for (const std::string &kind : c.kinds)
			EXPECT_TRUE(same_file(proc + "ns/" + kind, target_proc + "ns/" + kind)) << kind;
		EXPECT_TRUE(same_file(proc + "root", target_proc + "root"));
		for (const pid_t other : processes_below(started.pid)) {
			if (other == held || other == started.pid)
				continue;
			for (const int shared : {KCMP_VM, KCMP_FILES, KCMP_FS, KCMP_SIGHAND})
				EXPECT_NE(syscall(SYS_kcmp, held, other, shared, 0, 0), 0)
					<< "shares " << shared << " with " << other;
		}
		// The caller's descriptors, and none of vorlane's own: with --confine, 0 to 2 alone.
		if (c.confined) {
			EXPECT_EQ(privilege_lines(held), privilege_lines(c.target));
			EXPECT_EQ(descriptors_of(held), "0,1,2");
		} else {
			EXPECT_EQ(descriptors_of(held), "0,1,2," + std::to_string(own_directory));
		}
		// A contained program leads a session of its own, with no terminal but its own.
		if (c.confined || c.terminal) {
			EXPECT_EQ(stat_field(held, 6), std::to_string(held));
			EXPECT_EQ(stat_field(held, 7) != "0", c.terminal);
		} else {
			EXPECT_EQ(stat_field(held, 6), stat_field(getpid(), 6));
		}
		const spawn_result r = finish_process(started);
		EXPECT_EQ(describe_status(r.status), "exit 0") << r.err;
	}
}

// A device node of the container's making in place of /dev/ptmx (here with /dev/null's
// numbers; it could as well be the host's disk) is refused without having been opened: vorlane
// would open it as host root, outside the container's device rules.
TEST(Exposure, TheContainersMultiplexerIsCheckedBeforeItIsOpened)
{
	if (bare_root().empty())
		SKIP_OR_FAIL("the bare root directory could not be made");
	const std::string root = make_test_dir("vorlane-multiplexer");
	fs::copy(bare_root(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
	fs::create_directory(root + "/proc");
	fs::create_directory(root + "/dev");
	const std::string node = root + "/dev/ptmx";
	ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
	const rootful_container container(root);
	ASSERT_GT(container.target, 0);
	const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(inotify_add_watch(opens, node.c_str(), IN_OPEN), 0);

	const spawn_result r = run_vorlane({"--target=" + std::to_string(container.target), "--all", "-r", "-w",
					    "--pty", "--", "/probe", "exit", "0"});
	EXPECT_EQ(r.err, "vorlane: /dev/ptmx is no pseudo-terminal multiplexer\n");
	EXPECT_EQ(describe_status(r.status), "exit 1");
	char events[4096];
	EXPECT_LT(read(opens, events, sizeof events), 0) << "vorlane opened the container's node";
	close(opens);
}

// An unprivileged user's sandbox: a user namespace of its own in the caller's PID namespace,
// whose owner holds every capability over what is in it. vorlane's waiting parent stays in the
// caller's user namespace, out of the owner's reach: the owner can neither stop it nor lower
// its limits. The program, in the sandbox, is within that reach (the control).
TEST(Exposure, TheSandboxesOwnerReachesNoProcessOfVorlanesButTheProgram)
{
	constexpr int owner = 4242;
	if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
		SKIP_OR_FAIL("unshare or prlimit is not installed");
	running_process sandbox =
		start_process({.argv = {"/usr/bin/unshare", "-U", "-r", probe_path(), "pause"}, .uid = owner});
	const std::string sandbox_proc = "/proc/" + std::to_string(sandbox.pid) + "/";
	ASSERT_TRUE(comes_to_hold(sandbox_proc + "cmdline", "pause")) << "no sandbox";
	int input[2];
	ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
	spawn_request entering = vorlane_request(
		with_probe({"--target=" + std::to_string(sandbox.pid), "--all", "--confine"}, {"wait", "0"}));
	entering.input_fd = input[0];
	entering.time_limit = 30;
	running_process started = start_process(entering);
	close(input[0]);
	const pid_t program = child_running(started.pid, probe_path());
	ASSERT_GT(program, 0);

	const auto as_owner = [](const std::vector<std::string> &argv) {
		return describe_status(run_process({.argv = argv, .uid = owner}).status);
	};
	const std::string parent = std::to_string(started.pid);
	EXPECT_TRUE(same_file("/proc/" + parent + "/ns/user", "/proc/self/ns/user"));
	EXPECT_NE(as_owner({"/usr/bin/kill", "-STOP", parent}), "exit 0") << "the owner stopped vorlane";
	EXPECT_NE(as_owner({"/usr/bin/prlimit", "--pid", parent, "--nofile=1:1"}), "exit 0")
		<< "the owner lowered vorlane's limits";
	EXPECT_EQ(as_owner({"/usr/bin/kill", "-CONT", std::to_string(program)}), "exit 0")
		<< "the owner could not reach the program in its sandbox";
	close(input[1]);
	EXPECT_EQ(describe_status(finish_process(started).status), "exit 0");
	kill(sandbox.pid, SIGKILL);
	finish_process(sandbox);
}

} // namespace

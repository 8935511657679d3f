// Entering namespaces for real: a fixture process of the test's own sits in fresh namespaces
// of every kind, vorlane starts the probe inside them, and the probe reports what it sees.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "file_identity.h"
#include "ns_fixture.h"
#include "probe_run.h"
#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace {

struct namespace_kind {
	const char *option;
	const char *link; // below /proc/PID/ns
};

const namespace_kind kinds[] = {
	{"--user", "user"}, {"--cgroup", "cgroup"}, {"--ipc", "ipc"},   {"--uts", "uts"},
	{"--net", "net"},   {"--pid", "pid"},       {"--time", "time"}, {"--mount", "mnt"},
};

// What the probe sees of each kind: the target's where joined, the caller's elsewhere.
void expect_namespaces(const probe_report &seen, const namespace_fixture &fixture,
		       const std::vector<std::string> &joined)
{
	for (const namespace_kind &kind : kinds) {
		const bool is_joined = std::find(joined.begin(), joined.end(), kind.link) != joined.end();
		EXPECT_EQ(seen.at(std::string("ns/") + kind.link),
			  is_joined ? fixture.ns_link(kind.link) : own_ns_link(kind.link))
			<< kind.link;
	}
	const bool uts = std::find(joined.begin(), joined.end(), "uts") != joined.end();
	EXPECT_EQ(seen.at("hostname") == "vorlane-fixture", uts);
	const bool mnt = std::find(joined.begin(), joined.end(), "mnt") != joined.end();
	EXPECT_EQ(seen.at("exists " + fixture.marker()), mnt ? "yes" : "no");
}

TEST(Entering, JoinsEachKindFromTheTargetOrFromAFile)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	for (const namespace_kind &kind : kinds) {
		SCOPED_TRACE(kind.option);
		expect_namespaces(probe_through({target, kind.option}, {fixture->marker()}), *fixture, {kind.link});
		const std::string file = std::string(kind.option) + "=" + fixture->proc(std::string("ns/") + kind.link);
		expect_namespaces(probe_through({file}, {fixture->marker()}), *fixture, {kind.link});
	}
	SCOPED_TRACE("all kinds at once");
	// -U takes the rest of its word as a file, so each letter stands alone.
	const probe_report all =
		probe_through({target, "-U", "-C", "-i", "-u", "-n", "-p", "-T", "-m"}, {fixture->marker()});
	expect_namespaces(all, *fixture, {"user", "cgroup", "ipc", "uts", "net", "pid", "time", "mnt"});
}

// A namespace file under a name of its own, as ip netns keeps them: a bind mount, made here in
// a private mount namespace so that nothing outside the test sees it.
TEST(Entering, JoinsABindMountedNamespaceFile)
{
	START_FIXTURE(fixture);
	probe_path(); // made here, so that this process removes it
	const pid_t child = fork();
	if (child == 0) {
		const std::string file = fixture->dir + "/netns";
		const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
		if (fd < 0 || unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(fixture->proc("ns/net").c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
			_exit(2);
		close(fd);
		const spawn_result r = run_vorlane(with_probe({"--net=" + file}, {"report"}));
		_exit(parse_report(r.out)["ns/net"] == fixture->ns_link("net") ? 0 : 1);
	}
	int status;
	waitpid(child, &status, 0);
	EXPECT_EQ(describe_status(status), "exit 0");
}

// setns is told the kind, so the kernel refuses a namespace of another kind; the first slot in
// table order that fails is the one reported.
TEST(Entering, RefusesANamespaceOfTheWrongKind)
{
	START_FIXTURE(fixture);
	const std::string ipc = fixture->proc("ns/ipc");
	const std::string net = fixture->proc("ns/net");
	const std::vector<std::string> cases[] = {
		{"--net=" + ipc},
		{"--mount=" + net, "--net=" + ipc},
		{"--pid=" + ipc, "--uts=" + ipc, "--net=" + ipc},
		{"--user=" + net},
		{"--pid=/dev/null"},
	};
	const char *reported[] = {"ns/net", "ns/net", "ns/uts", "ns/user", "ns/pid"};
	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(cases[i].front());
		expect_failure(run_vorlane(with_probe(cases[i], {"report"})),
			       std::string("vorlane: reassociate to namespace '") + reported[i] + "' failed" +
				       system_text(EINVAL));
	}
}

TEST(Entering, TargetThatDoesNotExist)
{
	// A reaped child's pid names no process.
	const pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	waitpid(gone, nullptr, 0);
	const std::string target = "--target=" + std::to_string(gone);
	expect_failure(run_vorlane(with_probe({target, "--uts"}, {"report"})),
		       "vorlane: cannot open /proc/" + std::to_string(gone) + "/ns/uts" + system_text(ENOENT));
	expect_failure(run_vorlane(with_probe({"--uts"}, {"report"})),
		       "vorlane: neither filename nor target pid supplied for ns/uts\n");
}

struct refusal_case {
	std::string option; // the file is appended
	std::string message;
	int error;
};

// A FIFO or a terminal named on the command line never blocks the run and never becomes
// vorlane's terminal: the step that cannot use it refuses it at once.
TEST(Entering, RefusesSpecialFilesWithoutBlocking)
{
	const std::string fifo = make_test_dir("vorlane-fifo") + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	ASSERT_GE(terminal, 0);
	ASSERT_EQ(grantpt(terminal), 0);
	ASSERT_EQ(unlockpt(terminal), 0);
	const std::string pts = ptsname(terminal);
	const refusal_case cases[] = {
		{"--net=" + fifo, "reassociate to namespace 'ns/net' failed", EINVAL},
		{"--root=" + fifo, "change directory by root file descriptor failed", ENOTDIR},
		{"--wd=" + fifo, "change directory by working directory file descriptor failed", ENOTDIR},
		{"--uts=" + pts, "reassociate to namespace 'ns/uts' failed", EINVAL},
	};
	for (const refusal_case &c : cases) {
		SCOPED_TRACE(c.option);
		spawn_request request = vorlane_request(with_probe({c.option}, {"report"}));
		request.time_limit = 10;
		expect_failure(run_process(request), "vorlane: " + c.message + system_text(c.error));
	}
	close(terminal);
}

// What one round of a replaced target left, in memory shared with the test.
struct replacement_outcome {
	int status;
	bool pid_reused;
	char out[4096];
	char err[4096];
};

// A process in a UTS and network namespace of its own, waiting; -1 when it cannot start.
pid_t start_sleeper(const char *hostname)
{
	int ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || sethostname(hostname, strlen(hostname)) != 0 ||
		    write(ready[1], "r", 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	close(ready[1]);
	char byte;
	const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
	close(ready[0]);
	return started ? pid : -1;
}

// Whether pid holds a descriptor whose link starts with prefix.
bool holds_descriptor(pid_t pid, const std::string &prefix)
{
	std::error_code gone;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
		const std::string link = std::filesystem::read_symlink(entry.path(), gone).string();
		if (link.compare(0, prefix.size(), prefix) == 0)
			return true;
	}
	return false;
}

// Pid 1 of a PID namespace of its own, with its own /proc: starts the target, runs vorlane
// under strace, which holds vorlane still after each open of the target's entries, and once
// vorlane holds a descriptor starting with trigger, replaces the target by a new process with
// the same pid.
[[noreturn]] void replace_target_midway(const std::vector<std::string> &args, const std::string &trigger,
					replacement_outcome &outcome)
{
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("proc", "/proc", "proc", 0, nullptr) != 0)
		_exit(10);
	const pid_t first = start_sleeper("first");
	if (first < 0)
		_exit(11);
	const std::string dir = "/proc/" + std::to_string(first);
	spawn_request request = under_strace(vorlane_request(with_probe(args, {"report"})),
					     {"-o", "/dev/null", "-P", dir, "-P", dir + "/ns/uts", "-e", "trace=openat",
					      "-e", "inject=openat:delay_exit=500000"});
	request.time_limit = 60;
	running_process strace = start_process(request);

	const pid_t vorlane = child_running(strace.pid, VORLANE_PATH);
	for (int tries = 0; tries < 20000 && !(vorlane > 0 && holds_descriptor(vorlane, trigger)); tries++)
		usleep(500);
	kill(first, SIGKILL);
	waitpid(first, nullptr, 0);
	const std::string last_pid = std::to_string(first - 1);
	const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
	if (fd < 0 || write(fd, last_pid.data(), last_pid.size()) < 0)
		_exit(12);
	close(fd);
	const pid_t second = start_sleeper("second");
	outcome.pid_reused = second == first;

	const spawn_result r = finish_process(strace);
	outcome.status = r.status;
	snprintf(outcome.out, sizeof outcome.out, "%s", r.out.c_str());
	snprintf(outcome.err, sizeof outcome.err, "%s", r.err.c_str());
	kill(second, SIGKILL);
	_exit(0);
}

struct replacement_case {
	std::vector<std::string> args; // the target is "2", the first process started
	std::string trigger;           // the descriptor after which the target is replaced
	std::string entry;             // the entry that must then fail
};

// The target ends while vorlane is between two of its entries and a new process takes its
// pid: every entry comes from the one process that the first one came from, or the run fails
// before anything is joined.
TEST(Entering, NeverMixesAReplacedTargetWithItsSuccessor)
{
	REQUIRE_ROOT();
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	probe_path();
	const replacement_case cases[] = {
		{{"--target=2", "--uts", "--net"}, "/proc/2", "ns/uts"},
		{{"--target=2", "--uts", "--net"}, "uts:[", "ns/net"},
		{{"--target=2", "--uts", "--root", "--wd"}, "uts:[", "root"},
		{{"--target=2", "--user", "--uts"}, "user:[", "ns/uts"},
	};
	auto *outcome = static_cast<replacement_outcome *>(
		mmap(nullptr, sizeof(replacement_outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(outcome, MAP_FAILED);
	for (const replacement_case &c : cases) {
		SCOPED_TRACE(c.args.back() + " after " + c.trigger);
		*outcome = replacement_outcome{};
		const pid_t world = fork();
		if (world == 0) {
			if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
				_exit(20);
			const pid_t init = fork();
			if (init == 0)
				replace_target_midway(c.args, c.trigger, *outcome);
			int status;
			waitpid(init, &status, 0);
			_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 21);
		}
		int status;
		waitpid(world, &status, 0);
		ASSERT_EQ(describe_status(status), "exit 0");
		ASSERT_TRUE(outcome->pid_reused) << "the new process did not get the target's pid";
		expect_failure(spawn_result{outcome->out, outcome->err, outcome->status},
			       "vorlane: cannot open /proc/2/" + c.entry + system_text(ESRCH));
	}
	munmap(outcome, sizeof(replacement_outcome));
}

// setns moves only later children into a PID namespace: the fork makes the program a member.
TEST(Entering, ForksIntoAPidNamespaceUnlessTold)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	const probe_report forked = probe_through({target, "--pid"});
	EXPECT_EQ(forked.at("ns/pid"), fixture->ns_link("pid"));

	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--no-fork", target, "--pid"}, std::vector<std::string>{target, "-p", "-F"}}) {
		SCOPED_TRACE(args.front());
		const probe_report unforked = probe_through(args);
		EXPECT_EQ(unforked.at("ns/pid"), own_ns_link("pid"));
		EXPECT_EQ(unforked.at("ns/pid_for_children"), fixture->ns_link("pid"));
	}
}

TEST(Entering, RootAndWorkingDirectoryFromTheTarget)
{
	START_FIXTURE(fixture, .enter_bare_root = true);
	const spawn_result r =
		run_vorlane({"--target=" + std::to_string(fixture->target), "--root", "--wd", "/probe", "report"});
	probe_report seen = parse_report(r.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(seen["root"], file_identity(bare_root()));
	EXPECT_EQ(seen["cwd"], file_identity(bare_root() + "/work"));
}

TEST(Entering, RootAndWorkingDirectoryNamed)
{
	REQUIRE_ROOT();
	const std::string root = bare_root();
	ASSERT_FALSE(root.empty());

	probe_report seen =
		parse_report(run_vorlane({"--root=" + root, "--wd=" + root + "/work", "/probe", "report"}).out);
	EXPECT_EQ(seen["root"], file_identity(root));
	EXPECT_EQ(seen["cwd"], file_identity(root + "/work"));

	// --root alone: the program stays, by descriptor, in the directory that was current.
	spawn_request request = vorlane_request({"-r" + root, "/probe", "report"});
	request.cwd = "/usr/share";
	seen = parse_report(run_process(request).out);
	EXPECT_EQ(seen["root"], file_identity(root));
	EXPECT_EQ(seen["cwd"], file_identity("/usr/share"));

	seen = probe_through({"--wd=" + root + "/work"});
	EXPECT_EQ(seen["root"], file_identity("/"));
	EXPECT_EQ(seen["cwd"], file_identity(root + "/work"));

	// The bare root holds a working shell, found along PATH inside it.
	const spawn_result shell =
		run_vorlane({"--root=" + root, "--wd=" + root + "/work", "--", "sh", "-c", "echo \"$0 in $PWD\""});
	EXPECT_EQ(shell.out, "sh in /work\n");
	EXPECT_EQ(shell.err, "");
}

struct credentials_case {
	const char *what;
	std::vector<std::string> args; // after the target
	const char *uid;
	const char *gid;
	const char *groups;
};

// Root outside is unmapped in the fixture's user namespace and shows as 65534 there.
TEST(Entering, SetsCredentialsAfterJoiningTheTargetsUserNamespace)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	const std::string user_file = "--user=" + fixture->proc("ns/user");
	// The caller's own groups, none of them mapped there.
	std::string unmapped_groups;
	for (int i = getgroups(0, nullptr); i > 0; i--)
		unmapped_groups += unmapped_groups.empty() ? "65534" : ",65534";
	const credentials_case cases[] = {
		{"ids given", {target, "--user", "--setuid=1000", "--setgid=1000"}, "1000", "1000", ""},
		{"defaults", {target, "-U"}, "0", "0", ""},
		{"user namespace from a file",
		 {user_file, "--setuid=1000", "--setgid=1000"},
		 "65534",
		 "65534",
		 unmapped_groups.c_str()},
	};
	for (const credentials_case &c : cases) {
		SCOPED_TRACE(c.what);
		const probe_report seen = probe_through(c.args);
		EXPECT_EQ(seen.at("ns/user"), fixture->ns_link("user"));
		EXPECT_EQ(seen.at("uid"), c.uid);
		EXPECT_EQ(seen.at("gid"), c.gid);
		EXPECT_EQ(seen.at("groups"), c.groups);
	}
	expect_failure(run_vorlane(with_probe({target, "--user", "--setgid=70000"}, {"report"})),
		       "vorlane: setgid failed" + system_text(EINVAL));
	expect_failure(run_vorlane(with_probe({target, "--user", "--setuid=70000"}, {"report"})),
		       "vorlane: setuid failed" + system_text(EINVAL));

	// Without --user the ids are left alone.
	const probe_report untouched = probe_through({"--setuid=1000", "--setgid=1000"});
	EXPECT_EQ(untouched.at("uid"), std::to_string(getuid()));
}

struct container_case {
	const char *what;
	std::vector<std::string> args; // after the target
	const char *uid;
	const char *gid;
	bool sees_itself; // the program is in the /proc it sees
};

// A user namespace that denies setgroups has nothing to drop: the ids are still set. The
// fixture is what an ordinary rootless container looks like, with a /proc of its own PID
// namespace, where vorlane cannot see itself once it has entered the mount namespace.
TEST(Entering, GoesOnWhereTheUserNamespaceDeniesSetgroups)
{
	START_FIXTURE(fixture, .deny_setgroups = true, .mount_proc = true);
	const container_case cases[] = {
		{"ids given", {"--user", "-S5", "-G5"}, "5", "5", true},
		{"mount namespace", {"--user", "--mount"}, "0", "0", false},
		{"root and working directory", {"--user", "--root", "--wd"}, "0", "0", false},
		{"PID namespace", {"--user", "--mount", "--pid"}, "0", "0", true},
		{"as a user", {"--user", "--setuid=1000", "--setgid=1000", "--mount"}, "1000", "1000", false},
	};
	for (const container_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(fixture->target)};
		args.insert(args.end(), c.args.begin(), c.args.end());
		const probe_report seen = probe_through(args);
		EXPECT_EQ(seen.at("ns/user"), c.sees_itself ? fixture->ns_link("user") : "?");
		EXPECT_EQ(seen.at("uid"), c.uid);
		EXPECT_EQ(seen.at("gid"), c.gid);
		EXPECT_EQ(seen.at("groups"), "");
	}
}

// Without a gid map the kernel refuses setgroups for another reason: that ends the run.
TEST(Entering, OtherSetgroupsFailuresEndTheRun)
{
	START_FIXTURE(fixture, .write_id_maps = false);
	expect_failure(run_vorlane(with_probe({"--target=" + std::to_string(fixture->target), "--user"}, {"report"})),
		       "vorlane: setgroups failed" + system_text(EPERM));
}

// Once in the fixture's user namespace vorlane has no rights over the host's root-owned
// directories but the owner's: each directory step fails for real, and a directory that may
// only be searched is enough for each.
TEST(Entering, DirectoryStepFailures)
{
	START_FIXTURE(fixture);
	const std::string user_file = "--user=" + fixture->proc("ns/user");
	const std::string search_only = fixture->dir + "/search-only";   // -wx: no listing, no reading
	const std::string unsearchable = fixture->dir + "/unsearchable"; // rw-: no entering
	ASSERT_EQ(mkdir(search_only.c_str(), 0300), 0);
	ASSERT_EQ(mkdir(unsearchable.c_str(), 0600), 0);

	spawn_request request = vorlane_request(with_probe({user_file, "--root=/"}, {"report"}));
	request.cwd = search_only;
	spawn_result r = run_process(request);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(parse_report(r.out)["cwd"], file_identity(search_only));
	for (const std::string &named : {"--root=" + search_only, "--wd=" + search_only}) {
		SCOPED_TRACE(named);
		r = run_vorlane({user_file, named, "--wd=" + search_only, "--", "/bin/true"});
		EXPECT_EQ(r.err, named.starts_with("--root")
					 ? "vorlane: failed to execute /bin/true" + system_text(ENOENT)
					 : "");
	}

	// The directory to return to takes a descriptor beside the root's: none is left.
	request = vorlane_request(with_probe({"--root=/"}, {"report"}));
	request.fd_limit = 4;
	expect_failure(run_process(request), "vorlane: cannot open current working directory" + system_text(EMFILE));

	expect_failure(run_vorlane(with_probe({user_file, "--root=" + unsearchable, "--wd=/"}, {"report"})),
		       "vorlane: change directory by root file descriptor failed" + system_text(EACCES));
	expect_failure(run_vorlane(with_probe({user_file, "--wd=" + unsearchable}, {"report"})),
		       "vorlane: change directory by working directory file descriptor failed" + system_text(EACCES));
}

// Without privileges the kernel refuses what only root may do.
TEST(Entering, UnprivilegedCallerIsRefusedByTheKernel)
{
	REQUIRE_ROOT();
	spawn_request request = vorlane_request(with_probe({"--root=/"}, {"report"}));
	request.path = public_copy(VORLANE_PATH);
	request.uid = 65534;
	expect_failure(run_process(request), "vorlane: chroot failed" + system_text(EPERM));
	request.argv = vorlane_request(with_probe({"--net=/proc/1/ns/net"}, {"report"})).argv;
	expect_failure(run_process(request), "vorlane: cannot open /proc/1/ns/net" + system_text(EACCES));
	request.argv = vorlane_request(with_probe({"--net=/proc/self/ns/net"}, {"report"})).argv;
	expect_failure(run_process(request), "vorlane: reassociate to namespace 'ns/net' failed" + system_text(EPERM));
}

TEST(Entering, ProgramThatCannotStart)
{
	expect_failure(run_vorlane({"/nonexistent/program"}),
		       "vorlane: failed to execute /nonexistent/program" + system_text(ENOENT));
	expect_failure(run_vorlane({"--", "no-such-program-anywhere", "-x"}),
		       "vorlane: failed to execute no-such-program-anywhere" + system_text(ENOENT));
}

TEST(Entering, ArgumentsAfterDoubleDashReachTheProgram)
{
	const probe_report seen = probe_through({"-F"}, {"-x", "--net", "--", ""});
	EXPECT_EQ(seen.at("argv"), "[" + probe_path() + "] [report] [-x] [--net] [--] []");
}

// Whatever vorlane opened is closed before the program starts; what it inherited stays.
TEST(Entering, ProgramHoldsOnlyTheInheritedDescriptors)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	const std::string net = "--net=" + fixture->proc("ns/net");
	const std::vector<std::string> cases[] = {
		{},
		{net, "--uts=" + fixture->proc("ns/uts"), net},
		{target, "--net", "--ipc", "--root", "--wd"},
		{target, "--pid", "--mount", "--root=/", "--wd=/"},
		{target, "--user", net, "--root=/", "-r/"},
		{"--root=/", "--wd=/tmp", "--wd=/"},
	};
	const int inherited = open("/dev/null", O_RDONLY);
	ASSERT_EQ(dup2(inherited, 9), 9);
	for (const std::vector<std::string> &args : cases) {
		SCOPED_TRACE(args.empty() ? "no options" : args.front() + " ...");
		spawn_request request = vorlane_request(with_probe(args, {"report"}));
		request.passed_fds = {9};
		const spawn_result r = run_process(request);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(parse_report(r.out)["fds"], "0,1,2,9");
	}
	close(9);
	close(inherited);
}

struct relay_case {
	const char *what;
	std::vector<std::string> program;
	std::vector<int> ignored_signals;
	std::string err;
	std::string status;
	std::vector<int> blocked_signals = {};
};

// The parent ends as the child in the PID namespace ended.
TEST(Relay, EndsAsTheChildEnded)
{
	START_FIXTURE(fixture);
	const relay_case cases[] = {
		{"exit 3", {probe_path(), "exit", "3"}, {}, "", "exit 3"},
		{"exit 0", {probe_path(), "exit", "0"}, {}, "", "exit 0"},
		{"killed", {probe_path(), "signal", "15"}, {}, "", "signal 15"},
		{"killed by a signal vorlane ignores", {probe_path(), "signal", "15"}, {SIGTERM}, "", "exit 1"},
		// The parent ignores the terminal's interrupt only while it waits.
		{"killed by SIGINT", {probe_path(), "signal", "2"}, {}, "", "signal 2"},
		{"killed by SIGQUIT", {probe_path(), "signal", "3"}, {}, "", "signal 3"},
		{"killed by SIGINT that vorlane ignores", {probe_path(), "signal", "2"}, {SIGINT}, "", "exit 1"},
		{"cannot start",
		 {"/nonexistent/program"},
		 {},
		 "vorlane: failed to execute /nonexistent/program" + system_text(ENOENT),
		 "exit 1"},
		// The parent waits with SIGCHLD at its default, so the kernel leaves it the status.
		{"SIGCHLD ignored", {probe_path(), "exit", "3"}, {SIGCHLD}, "", "exit 3"},
		// A blocked signal is unblocked only to die of it; the program inherits the mask.
		{"killed by a signal the starter blocked",
		 {probe_path(), "signal", "15"},
		 {},
		 "",
		 "signal 15",
		 {SIGTERM}},
		{"killed by SIGUSR1 blocked", {probe_path(), "signal", "10"}, {}, "", "signal 10", {SIGUSR1, SIGUSR2}},
		{"killed by a real-time signal blocked", {probe_path(), "signal", "40"}, {}, "", "signal 40", {40}},
	};
	for (const relay_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(fixture->target), "--pid", "--"};
		args.insert(args.end(), c.program.begin(), c.program.end());
		spawn_request request = vorlane_request(args);
		request.ignored_signals = c.ignored_signals;
		request.blocked_signals = c.blocked_signals;
		const spawn_result r = run_process(request);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(describe_status(r.status), c.status);
	}
}

// The program inherits the dispositions vorlane was started with, forked or not.
TEST(Relay, ProgramInheritsTheStartersDispositions)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	for (const std::vector<int> &ignored : {std::vector<int>{}, std::vector<int>{SIGINT, SIGQUIT, SIGCHLD}}) {
		SCOPED_TRACE(ignored.size());
		spawn_request unforked = vorlane_request(with_probe({"-F"}, {"report"}));
		unforked.ignored_signals = ignored;
		spawn_request forked = vorlane_request(with_probe({target, "--pid"}, {"report"}));
		forked.ignored_signals = ignored;
		const probe_report expected = parse_report(run_process(unforked).out);
		EXPECT_EQ(parse_report(run_process(forked).out).at("ignored"), expected.at("ignored"));
		if (!ignored.empty()) {
			EXPECT_NE(expected.at("ignored").find("17"), std::string::npos);
		}
	}
}

// vorlane leaves no process of its own behind, not even to a reaper that takes in orphans (as
// a container's first process may, and then never collects them): once vorlane has ended,
// such a reaper has no child, whether the program exited or died of a signal.
TEST(Relay, LeavesNoProcessBehind)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	const std::pair<std::vector<std::string>, std::string> cases[] = {{{"exit", "3"}, "exit 3"},
									  {{"signal", "15"}, "signal 15"}};
	for (const auto &[program, ended] : cases) {
		SCOPED_TRACE(ended);
		const pid_t reaper = fork();
		if (reaper == 0) {
			prctl(PR_SET_CHILD_SUBREAPER, 1);
			if (describe_status(run_vorlane(with_probe({target, "--pid"}, program)).status) != ended)
				_exit(2);
			siginfo_t info;
			_exit(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL) == -1 && errno == ECHILD ? 0 : 1);
		}
		int status;
		waitpid(reaper, &status, 0);
		EXPECT_EQ(describe_status(status), "exit 0") << "exit 1: a process was left to the reaper";
	}
}

// Before Linux 4.3 the kernel refuses a user namespace (EINVAL) to a process that shares its
// memory with another, as the intermediate does: vorlane then makes the intermediate again, as
// a copy of its memory, which joins it itself. strace refuses the first setns() of each
// process so, the copy's too: the run ends with that refusal, once the copy has tried.
TEST(Relay, AnIntermediateRefusedTheUserNamespaceIsMadeAgainAsACopy)
{
	START_FIXTURE(fixture);
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	const std::string log = make_test_dir("vorlane-relay") + "/strace";
	spawn_request request = vorlane_request(
		with_probe({"--target=" + std::to_string(fixture->target), "--user", "--pid"}, {"exit", "0"}));
	request = under_strace(request, {"-f", "-o", log, "-e", "trace=setns,vfork,clone,clone3", "-e",
					 "inject=setns:error=EINVAL:when=1"});
	request.time_limit = 30;
	const spawn_result r = run_process(request);
	EXPECT_EQ(r.err, "vorlane: reassociate to namespace 'ns/user' failed" + system_text(EINVAL));
	EXPECT_EQ(describe_status(r.status), "exit 1");
	std::map<std::string, int> joins; // pid: the user namespace refused to it
	std::string made_after_refusal;
	std::ifstream lines(log);
	for (std::string line; std::getline(lines, line);) {
		const std::string pid = line.substr(0, line.find(' '));
		if (line.find("setns(") != std::string::npos && line.find("CLONE_NEWUSER") != std::string::npos)
			joins[pid]++;
		if (!joins.empty() && made_after_refusal.empty() &&
		    (line.find("clone(") != std::string::npos || line.find("clone3(") != std::string::npos))
			made_after_refusal = line;
	}
	EXPECT_EQ(joins.size(), 2U) << "not two intermediates tried the user namespace";
	EXPECT_EQ(made_after_refusal.find("CLONE_VM"), std::string::npos)
		<< "the second intermediate shares memory: " << made_after_refusal;
	EXPECT_FALSE(made_after_refusal.empty());
}

// The name of the program whose core file this is, from its process note.
std::string core_program(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	if (image.size() < sizeof(Elf64_Ehdr))
		return "?";
	Elf64_Ehdr header;
	memcpy(&header, image.data(), sizeof header);
	for (size_t i = 0; i < header.e_phnum; i++) {
		Elf64_Phdr segment;
		memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
		for (size_t at = segment.p_offset;
		     segment.p_type == PT_NOTE && at + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz;) {
			Elf64_Nhdr note;
			memcpy(&note, image.data() + at, sizeof note);
			const size_t description = at + sizeof note + ((note.n_namesz + 3) & ~3U);
			if (note.n_type == NT_PRPSINFO && description + sizeof(prpsinfo_t) <= image.size()) {
				prpsinfo_t info;
				memcpy(&info, image.data() + description, sizeof info);
				return std::string(info.pr_fname, strnlen(info.pr_fname, sizeof info.pr_fname));
			}
			at = description + ((note.n_descsz + 3) & ~3U);
		}
	}
	return "?";
}

// The program's core dump is its own: vorlane dies of the same signal without dumping one.
TEST(Relay, LeavesTheProgramsCoreDumpAlone)
{
	START_FIXTURE(fixture);
	const std::string pattern = first_line("/proc/sys/kernel/core_pattern");
	if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
		SKIP_OR_FAIL("the core pattern is not a plain file name: " + pattern);
	const std::string dir = make_test_dir("vorlane-core");
	spawn_request request =
		vorlane_request(with_probe({"--target=" + std::to_string(fixture->target), "--pid"}, {"signal", "11"}));
	request.cwd = dir;
	request.unlimited_core = true;
	// A sanitizer build would take the relayed SIGSEGV for a fault of its own, and would lower
	// the core limit that the program inherits.
	request.env.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0:disable_coredump=0");
	const spawn_result r = run_process(request);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "signal 11");
	EXPECT_FALSE(WCOREDUMP(r.status)) << "vorlane dumped a core";
	std::vector<std::string> programs;
	for (const auto &entry : std::filesystem::directory_iterator(dir))
		programs.push_back(core_program(entry.path()));
	EXPECT_EQ(programs, std::vector<std::string>{"probe"});
}

// vorlane relaying the probe in the fixture's PID namespace, which exits with 7 once its input
// ends; started directly, or under strace with strace_args.
struct relayed_wait {
	running_process started; // vorlane, or strace running it
	pid_t vorlane = -1;
	pid_t probe = -1;
	int input = -1; // the probe's input: closing it lets the probe finish
};

relayed_wait start_relayed_wait(const namespace_fixture &fixture, const std::vector<std::string> &strace_args = {},
				const std::vector<std::string> &more_kinds = {})
{
	relayed_wait run;
	int input[2];
	if (pipe2(input, O_CLOEXEC) != 0)
		return run;
	std::vector<std::string> args = {"--target=" + std::to_string(fixture.target), "--pid"};
	args.insert(args.end(), more_kinds.begin(), more_kinds.end());
	spawn_request request = vorlane_request(with_probe(args, {"wait", "7"}));
	if (!strace_args.empty())
		request = under_strace(request, strace_args);
	request.input_fd = input[0];
	request.time_limit = 20;
	run.started = start_process(request);
	close(input[0]);
	run.input = input[1];
	run.vorlane = strace_args.empty() ? run.started.pid : child_running(run.started.pid, VORLANE_PATH);
	run.probe = child_running(run.vorlane, probe_path());
	return run;
}

// Lets the probe finish and expects the relayed end.
void expect_relayed_end(relayed_wait &run)
{
	close(run.input);
	const spawn_result r = finish_process(run.started);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 7");
}

// The waiting parent stays in the caller's mount namespace: only the child joins the target's,
// so nothing of the target's file system is ever in the parent's view; the program has the
// target's time namespace as well.
TEST(Relay, TheParentNeverEntersTheTargetsFileSystem)
{
	START_FIXTURE(fixture);
	relayed_wait run = start_relayed_wait(*fixture, {}, {"--mount", "--time"});
	ASSERT_GT(run.probe, 0);
	const std::string parent = "/proc/" + std::to_string(run.vorlane) + "/ns/";
	const std::string program = "/proc/" + std::to_string(run.probe) + "/ns/";
	std::error_code gone;
	EXPECT_EQ(std::filesystem::read_symlink(parent + "mnt", gone).string(), own_ns_link("mnt"));
	for (const std::string kind : {"mnt", "time"}) {
		SCOPED_TRACE(kind);
		EXPECT_EQ(std::filesystem::read_symlink(program + kind, gone).string(), fixture->ns_link(kind));
	}
	expect_relayed_end(run);
}

// A stop of the child stops vorlane; continuing vorlane continues the child, stop by stop.
TEST(Relay, MirrorsTheChildsStops)
{
	START_FIXTURE(fixture);
	relayed_wait run = start_relayed_wait(*fixture);
	ASSERT_GT(run.probe, 0);
	const pid_t vorlane = run.vorlane;
	const pid_t probe = run.probe;

	for (int stop = 0; stop < 2; stop++) {
		SCOPED_TRACE("stop " + std::to_string(stop + 1));
		kill(probe, SIGSTOP);
		int status = 0;
		ASSERT_EQ(waitpid(vorlane, &status, WUNTRACED), vorlane);
		EXPECT_EQ(describe_status(status), "stopped " + std::to_string(SIGSTOP));
		EXPECT_EQ(process_state(vorlane), 'T');
		kill(vorlane, SIGCONT);
		for (int tries = 0; tries < 500 && process_state(probe) == 'T'; tries++)
			usleep(10000);
		EXPECT_NE(process_state(probe), 'T') << "the child was not continued";
	}
	expect_relayed_end(run);
}

// Polls until pid's state is one of states; false when it never is within 20 seconds.
bool reaches_state(pid_t pid, const std::string &states)
{
	for (int tries = 0; tries < 20000; tries++) {
		if (states.find(process_state(pid)) != std::string::npos)
			return true;
		usleep(1000);
	}
	return false;
}

// Sends signo to pid and waits until pid's state is one of states; false when it never is.
bool signal_until(pid_t pid, int signo, const std::string &states)
{
	kill(pid, signo);
	return reaches_state(pid, states);
}

// Stops the probe alone and expects vorlane to mirror the stop.
void stop_the_program_alone(const relayed_wait &run)
{
	kill(run.probe, SIGSTOP);
	EXPECT_TRUE(reaches_state(run.vorlane, "T")) << "vorlane did not mirror the stop";
	EXPECT_EQ(process_state(run.probe), 'T');
}

// Continues vorlane and expects the program to run on and vorlane to wait for it.
void continue_the_job(const relayed_wait &run)
{
	kill(run.vorlane, SIGCONT);
	EXPECT_TRUE(reaches_state(run.probe, "SR")) << "the program stayed stopped";
	EXPECT_TRUE(reaches_state(run.vorlane, "S")) << "vorlane does not wait";
}

// A stop of the program alone is mirrored, whatever happened to vorlane before: stopped and
// continued while it waited, stopped while the program stopped and then continued alone (the
// program is still stopped then, so the job is too), or continued after the program was
// continued and stopped anew.
TEST(Relay, MirrorsAStopOfTheProgramAloneWhateverCameBefore)
{
	START_FIXTURE(fixture);
	relayed_wait run = start_relayed_wait(*fixture);
	ASSERT_GT(run.probe, 0);

	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round + 1));
		ASSERT_TRUE(reaches_state(run.vorlane, "S")) << "vorlane does not wait";
		ASSERT_TRUE(signal_until(run.vorlane, SIGSTOP, "T"));
		ASSERT_TRUE(signal_until(run.vorlane, SIGCONT, "S"));
		stop_the_program_alone(run);
		continue_the_job(run);

		ASSERT_TRUE(signal_until(run.vorlane, SIGSTOP, "T"));
		ASSERT_TRUE(signal_until(run.probe, SIGSTOP, "T"));
		kill(run.vorlane, SIGCONT);
		// vorlane runs, finds the program stopped and stops again.
		ASSERT_TRUE(reaches_state(run.vorlane, "T")) << "vorlane left the program's stop unmirrored";
		EXPECT_EQ(process_state(run.probe), 'T');
		continue_the_job(run);

		// While vorlane mirrors a stop, the program is continued (as fg continues the whole
		// job, perhaps before vorlane runs) and stopped again (another Ctrl-Z): vorlane must
		// not undo the new stop when it runs, but mirror it.
		stop_the_program_alone(run);
		ASSERT_TRUE(signal_until(run.probe, SIGCONT, "SR"));
		ASSERT_TRUE(signal_until(run.probe, SIGSTOP, "T"));
		ASSERT_TRUE(signal_until(run.vorlane, SIGCONT, "T")) << "vorlane undid the program's new stop";
		EXPECT_EQ(process_state(run.probe), 'T');
		continue_the_job(run);
	}
	expect_relayed_end(run);
}

// While vorlane mirrors a stop, someone else continues or kills the program: vorlane ends as
// the program ends, stopped or not.
TEST(Relay, EndsWhenTheProgramEndsWhileItMirrorsAStop)
{
	START_FIXTURE(fixture);
	for (const bool killed : {false, true}) {
		SCOPED_TRACE(killed ? "killed" : "continued");
		relayed_wait run = start_relayed_wait(*fixture);
		ASSERT_GT(run.probe, 0);
		stop_the_program_alone(run);
		kill(run.probe, killed ? SIGKILL : SIGCONT);
		close(run.input);
		// Ended by itself, not by the time limit, whose SIGKILL would look the same.
		EXPECT_TRUE(reaches_state(run.vorlane, "Z")) << "vorlane stayed stopped";
		const spawn_result r = finish_process(run.started);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(describe_status(r.status), killed ? "signal 9" : "exit 7");
	}
}

// The program ends just after vorlane has collected its stop and before vorlane stops itself
// to mirror it (strace holds vorlane at that moment): vorlane must not stay stopped.
TEST(Relay, EndsWhenTheProgramEndsJustBeforeItMirrorsAStop)
{
	START_FIXTURE(fixture);
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	relayed_wait run = start_relayed_wait(
		*fixture, {"-o", "/dev/null", "-e", "trace=kill", "-e", "inject=kill:delay_enter=2000000"});
	ASSERT_GT(run.probe, 0);
	kill(run.probe, SIGSTOP);
	ASSERT_TRUE(reaches_state(run.vorlane, "t")) << "strace did not hold vorlane";
	ASSERT_TRUE(signal_until(run.probe, SIGCONT, "SR"));
	close(run.input);
	// Ended: a zombie, or gone already where the machine was too slow for strace's hold.
	EXPECT_TRUE(reaches_state(run.probe, "Z?")) << "the program did not end";
	const spawn_result r = finish_process(run.started);
	EXPECT_EQ(describe_status(r.status), "exit 7") << "vorlane stayed stopped";
}

// The process group of pid, or -1 once it is gone.
pid_t process_group(pid_t pid)
{
	const std::string group = stat_field(pid, 5);
	return group.empty() ? -1 : std::stoi(group);
}

// A stop that the terminal sends while the child prepares is dropped: the parent sleeps until
// the program starts, so a child stopped then would keep both asleep for good. strace holds
// the child in its chroot while the stop arrives.
TEST(Relay, AStopBeforeTheProgramStartsIsDropped)
{
	START_FIXTURE(fixture);
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("round " + std::to_string(round + 1));
		int input[2];
		ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
		spawn_request request = vorlane_request(with_probe(
			{"--target=" + std::to_string(fixture->target), "--pid", "--root=/"}, {"wait", "7"}));
		request = under_strace(request, {"-f", "-o", "/dev/null", "-e", "trace=chroot", "-e",
						 "inject=chroot:delay_enter=1000000"});
		request.input_fd = input[0];
		request.time_limit = 20;
		running_process started = start_process(request);
		close(input[0]);
		const pid_t vorlane = child_running(started.pid, VORLANE_PATH);
		ASSERT_GT(vorlane, 0);
		// The child, not the waker: the waker has a process group of its own.
		pid_t child = -1;
		for (int tries = 0; tries < 20000 && child < 0; tries++, usleep(1000)) {
			std::istringstream list(first_line("/proc/" + std::to_string(vorlane) + "/task/" +
							   std::to_string(vorlane) + "/children"));
			for (pid_t candidate; list >> candidate;) {
				if (process_group(candidate) == process_group(vorlane) &&
				    process_state(candidate) == 't')
					child = candidate;
			}
		}
		ASSERT_GT(child, 0) << "strace did not hold the child";
		kill(child, SIGTSTP);
		EXPECT_GT(child_running(vorlane, probe_path()), 0) << "the program did not start";
		close(input[1]);
		const spawn_result r = finish_process(started);
		EXPECT_EQ(describe_status(r.status), "exit 7");
	}
}

// The children of pid, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid)
{
	std::istringstream list(
		first_line("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
	std::vector<pid_t> children;
	for (pid_t child; list >> child;)
		children.push_back(child);
	return children;
}

// The waker that a mirrored stop brings along does not pass for the program, and whatever is
// done to it, vorlane still ends as the program ends: here it is killed, and the program is
// then stopped and killed.
TEST(Relay, TheWakerIsNoStandInForTheProgram)
{
	START_FIXTURE(fixture);
	relayed_wait run = start_relayed_wait(*fixture);
	ASSERT_GT(run.probe, 0);
	stop_the_program_alone(run);
	pid_t waker = -1;
	for (const pid_t child : children_of(run.vorlane)) {
		if (child != run.probe)
			waker = child;
	}
	ASSERT_GT(waker, 0) << "no waker beside the stopped program";
	EXPECT_EQ(first_line("/proc/" + std::to_string(waker) + "/comm"), "vorlane-waker\n");
	// It shares vorlane's memory: never a process that the target's could see.
	std::error_code gone;
	EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(waker) + "/ns/pid", gone).string(),
		  own_ns_link("pid"));
	kill(waker, SIGKILL);
	ASSERT_TRUE(reaches_state(run.vorlane, "S")) << "vorlane does not wait";
	stop_the_program_alone(run);
	kill(run.probe, SIGKILL);
	EXPECT_TRUE(reaches_state(run.vorlane, "Z")) << "vorlane stayed stopped";
	const spawn_result r = finish_process(run.started);
	EXPECT_EQ(describe_status(r.status), "signal 9");
}

// As the first process of a PID namespace, vorlane cannot stop or kill itself: it leaves a stop
// of the program to whoever made it, and tells a death by a signal as a shell does (128 + N).
TEST(Relay, AsTheFirstProcessOfAPidNamespace)
{
	REQUIRE_ROOT();
	int input[2];
	ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
	spawn_request request = {.argv = {"/usr/bin/unshare", "--pid", "--mount", "--fork", "--mount-proc",
					  VORLANE_PATH, "--target=1", "--pid", "--", probe_path(), "wait", "0"},
				 .input_fd = input[0],
				 .time_limit = 20};
	running_process started = start_process(request);
	close(input[0]);
	const pid_t vorlane = child_running(started.pid, VORLANE_PATH);
	ASSERT_GT(vorlane, 0);
	const pid_t probe = child_running(vorlane, probe_path());
	ASSERT_GT(probe, 0);
	kill(probe, SIGSTOP);
	ASSERT_TRUE(reaches_state(probe, "T"));
	// Nothing is to happen: a second is what a continue, sent at once, would need at most.
	for (int tries = 0; tries < 100; tries++, usleep(10000))
		ASSERT_EQ(process_state(probe), 'T') << "vorlane continued a stop it could not mirror";
	kill(probe, SIGKILL);
	close(input[1]);
	const spawn_result r = finish_process(started);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 137");
}

} // namespace

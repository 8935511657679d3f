// Entering namespaces for real: a fixture process of the test's own sits in fresh namespaces
// of every kind, vorlane starts the probe inside them, and the probe reports what it sees.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ns_fixture.h"
#include "spawn.h"
#include "vorlane_run.h"

namespace {

using probe_report = std::map<std::string, std::string>;

probe_report parse_report(const std::string &out)
{
	probe_report report;
	size_t start = 0;
	for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
		const std::string line = out.substr(start, end - start);
		const size_t equals = line.rfind('=');
		report[line.substr(0, equals)] = line.substr(equals + 1);
	}
	return report;
}

// The identity of a file as the probe prints it.
std::string identity(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "?";
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> with_probe(std::vector<std::string> args, const std::vector<std::string> &probe_args)
{
	args.push_back("--");
	args.push_back(probe_path());
	args.insert(args.end(), probe_args.begin(), probe_args.end());
	return args;
}

// Runs vorlane with args and then the probe's report, which must come out whole.
probe_report probe_through(const std::vector<std::string> &args, const std::vector<std::string> &paths = {})
{
	std::vector<std::string> probe_args = {"report"};
	probe_args.insert(probe_args.end(), paths.begin(), paths.end());
	const spawn_result r = run_vorlane(with_probe(args, probe_args));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 0");
	return parse_report(r.out);
}

void expect_failure(const spawn_result &r, const std::string &message)
{
	EXPECT_EQ(r.out, "") << "the program must not start";
	EXPECT_EQ(r.err, message);
	EXPECT_EQ(describe_status(r.status), "exit 1");
}

std::string system_text(int error)
{
	return std::string(": ") + strerror(error) + "\n";
}

#define START_FIXTURE(name, ...)                                                                                       \
	std::string why_not;                                                                                           \
	const auto name = start_namespace_fixture(fixture_options{__VA_ARGS__}, why_not);                              \
	if (!name)                                                                                                     \
	SKIP_OR_FAIL(why_not)

#define REQUIRE_ROOT()                                                                                                 \
	if (geteuid() != 0)                                                                                            \
	SKIP_OR_FAIL("changing the root directory needs root")

struct namespace_kind {
	const char *option;
	const char *link; // below /proc/PID/ns
};

const namespace_kind kinds[] = {
	{"--user", "user"}, {"--ipc", "ipc"}, {"--uts", "uts"}, {"--net", "net"}, {"--pid", "pid"}, {"--mount", "mnt"},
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
	const probe_report all = probe_through({target, "-U", "-i", "-u", "-n", "-p", "-m"}, {fixture->marker()});
	expect_namespaces(all, *fixture, {"user", "ipc", "uts", "net", "pid", "mnt"});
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
	EXPECT_EQ(seen["root"], identity(bare_root()));
	EXPECT_EQ(seen["cwd"], identity(bare_root() + "/work"));
}

TEST(Entering, RootAndWorkingDirectoryNamed)
{
	REQUIRE_ROOT();
	const std::string root = bare_root();
	ASSERT_FALSE(root.empty());

	probe_report seen =
		parse_report(run_vorlane({"--root=" + root, "--wd=" + root + "/work", "/probe", "report"}).out);
	EXPECT_EQ(seen["root"], identity(root));
	EXPECT_EQ(seen["cwd"], identity(root + "/work"));

	// --root alone: the program stays, by descriptor, in the directory that was current.
	spawn_request request = vorlane_request({"-r" + root, "/probe", "report"});
	request.cwd = "/usr/share";
	seen = parse_report(run_process(request).out);
	EXPECT_EQ(seen["root"], identity(root));
	EXPECT_EQ(seen["cwd"], identity("/usr/share"));

	seen = probe_through({"--wd=" + root + "/work"});
	EXPECT_EQ(seen["root"], identity("/"));
	EXPECT_EQ(seen["cwd"], identity(root + "/work"));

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

// A user namespace that denies setgroups has nothing to drop: the ids are still set.
TEST(Entering, GoesOnWhereTheUserNamespaceDeniesSetgroups)
{
	START_FIXTURE(fixture, .deny_setgroups = true);
	const probe_report seen =
		probe_through({"--target=" + std::to_string(fixture->target), "--user", "-S5", "-G5"});
	EXPECT_EQ(seen.at("uid"), "5");
	EXPECT_EQ(seen.at("gid"), "5");
}

// Without a gid map the kernel refuses setgroups for another reason: that ends the run.
TEST(Entering, OtherSetgroupsFailuresEndTheRun)
{
	START_FIXTURE(fixture, .write_id_maps = false);
	expect_failure(run_vorlane(with_probe({"--target=" + std::to_string(fixture->target), "--user"}, {"report"})),
		       "vorlane: setgroups failed" + system_text(EPERM));
}

// Once in the fixture's user namespace vorlane has no rights over the host's root-owned
// directories: each directory step fails for real.
TEST(Entering, DirectoryStepFailures)
{
	START_FIXTURE(fixture);
	const std::string user_file = "--user=" + fixture->proc("ns/user");
	const std::string unreadable = fixture->dir + "/unreadable";     // -wx: no listing, no open
	const std::string unsearchable = fixture->dir + "/unsearchable"; // rw-: no entering
	ASSERT_EQ(mkdir(unreadable.c_str(), 0300), 0);
	ASSERT_EQ(mkdir(unsearchable.c_str(), 0600), 0);

	spawn_request request = vorlane_request(with_probe({user_file, "--root=/"}, {"report"}));
	request.cwd = unreadable;
	expect_failure(run_process(request), "vorlane: cannot open current working directory" + system_text(EACCES));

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
		{"cannot start",
		 {"/nonexistent/program"},
		 {},
		 "vorlane: failed to execute /nonexistent/program" + system_text(ENOENT),
		 "exit 1"},
		// With SIGCHLD ignored the kernel reaps the child and leaves no status to relay.
		{"no status left",
		 {probe_path(), "exit", "0"},
		 {SIGCHLD},
		 "vorlane: waitpid failed" + system_text(ECHILD),
		 "exit 1"},
	};
	for (const relay_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(fixture->target), "--pid", "--"};
		args.insert(args.end(), c.program.begin(), c.program.end());
		spawn_request request = vorlane_request(args);
		request.ignored_signals = c.ignored_signals;
		const spawn_result r = run_process(request);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(describe_status(r.status), c.status);
	}
}

// The first line of a file below /proc, or "" when it cannot be read.
std::string first_line(const std::string &path)
{
	std::string line;
	if (FILE *file = fopen(path.c_str(), "r")) {
		char buffer[512] = "";
		if (fgets(buffer, sizeof buffer, file))
			line = buffer;
		fclose(file);
	}
	return line;
}

// The child of vorlane, once it runs the probe.
pid_t started_probe(pid_t vorlane)
{
	const std::string task = "/proc/" + std::to_string(vorlane) + "/task/" + std::to_string(vorlane);
	for (int tries = 0; tries < 1000; tries++) {
		const pid_t child = static_cast<pid_t>(atoi(first_line(task + "/children").c_str()));
		std::error_code gone;
		if (child > 0 &&
		    std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone) == probe_path())
			return child;
		usleep(10000);
	}
	return -1;
}

char process_state(pid_t pid)
{
	const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
	const size_t close_paren = stat.rfind(')');
	return close_paren == std::string::npos ? '?' : stat[close_paren + 2];
}

// A stop of the child stops vorlane; continuing vorlane continues the child, stop by stop.
TEST(Relay, MirrorsTheChildsStops)
{
	START_FIXTURE(fixture);
	int input[2];
	ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
	spawn_request request =
		vorlane_request(with_probe({"--target=" + std::to_string(fixture->target), "--pid"}, {"wait", "7"}));
	request.input_fd = input[0];
	running_process vorlane = start_process(request);
	close(input[0]);
	const pid_t probe = started_probe(vorlane.pid);
	ASSERT_GT(probe, 0);

	for (int stop = 0; stop < 2; stop++) {
		SCOPED_TRACE("stop " + std::to_string(stop + 1));
		kill(probe, SIGSTOP);
		int status = 0;
		ASSERT_EQ(waitpid(vorlane.pid, &status, WUNTRACED), vorlane.pid);
		EXPECT_EQ(describe_status(status), "stopped " + std::to_string(SIGSTOP));
		EXPECT_EQ(process_state(vorlane.pid), 'T');
		kill(vorlane.pid, SIGCONT);
		for (int tries = 0; tries < 500 && process_state(probe) == 'T'; tries++)
			usleep(10000);
		EXPECT_NE(process_state(probe), 'T') << "the child was not continued";
	}
	close(input[1]); // lets the probe finish
	const spawn_result r = finish_process(vorlane);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 7");
}

struct shell_case {
	const char *what;
	std::vector<std::string> env;
	std::string cwd;
	std::string out;
	std::string err;
	std::string status;
};

// Without a program the user's shell starts as a login shell.
TEST(LoginShell, StartsTheUsersShell)
{
	const std::string home = make_test_dir("vorlane-home");
	const std::string script = "echo \"arg0=$0\"\n"
				   "[ -n \"$BASH_VERSION\" ] && shopt -q login_shell && echo login=yes\n"
				   "exit 0\n";
	const shell_case cases[] = {
		{"bash", {"SHELL=/bin/bash"}, "", "arg0=-bash\nlogin=yes\n", "", "exit 0"},
		{"unset", {"SHELL"}, "", "arg0=-sh\n", "", "exit 0"},
		// A name without a slash is a path from the working directory, not searched along PATH.
		{"relative", {"SHELL=sh"}, "/bin", "arg0=-sh\n", "", "exit 0"},
		{"relative, not searched",
		 {"SHELL=sh"},
		 "/",
		 "",
		 "vorlane: failed to execute sh" + system_text(ENOENT),
		 "exit 1"},
		{"empty", {"SHELL="}, "", "", "vorlane: failed to execute " + system_text(ENOENT), "exit 1"},
		{"a directory",
		 {"SHELL=/bin/"},
		 "",
		 "",
		 "vorlane: failed to execute /bin/" + system_text(EACCES),
		 "exit 1"},
	};
	for (const shell_case &c : cases) {
		SCOPED_TRACE(c.what);
		spawn_request request = vorlane_request({});
		request.env = c.env;
		request.env.push_back("HOME=" + home);
		request.env.push_back("ENV");
		request.cwd = c.cwd;
		request.input = script;
		const spawn_result r = run_process(request);
		// A login shell reads the system profile first; only the script's lines count here.
		std::string lines;
		for (const char *key : {"arg0=", "login="}) {
			const size_t at = r.out.find(key);
			if (at != std::string::npos)
				lines += r.out.substr(at, r.out.find('\n', at) - at + 1);
		}
		EXPECT_EQ(lines, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(describe_status(r.status), c.status);
	}
}

} // namespace

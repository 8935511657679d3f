// What is taken from the target beyond single namespaces: its clocks, every kind at once with
// --all, and its environment with --env; against real targets of the test's own.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ns_fixture.h"
#include "probe_run.h"
#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace {

long long clock_seconds(clockid_t clock)
{
	timespec now = {};
	clock_gettime(clock, &now);
	return now.tv_sec;
}

// The program runs in the target's time: its monotonic and boot-time clocks show the target's
// offsets, whether vorlane forks or not (exec moves a process into the time namespace that
// setns chose for its children).
TEST(Time, TheProgramReadsTheTargetsClocks)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	for (const std::vector<std::string> &args : {std::vector<std::string>{target, "--time"},
						     {target, "-T", "-p"},
						     {"--time=" + fixture->proc("ns/time")}}) {
		SCOPED_TRACE(args.back());
		const long long monotonic = clock_seconds(CLOCK_MONOTONIC);
		const long long boottime = clock_seconds(CLOCK_BOOTTIME);
		const probe_report seen = probe_through(args);
		EXPECT_EQ(seen.at("ns/time"), fixture->ns_link("time"));
		EXPECT_LT(std::llabs(std::stoll(seen.at("monotonic")) - monotonic - 1000000), 60);
		EXPECT_LT(std::llabs(std::stoll(seen.at("boottime")) - boottime - 2000000), 60);
	}
	const probe_report untouched = probe_through({target, "--uts"});
	EXPECT_LT(std::llabs(std::stoll(untouched.at("monotonic")) - clock_seconds(CLOCK_MONOTONIC)), 60);
}

// Waits until pid has become sleep (20 seconds at most).
void wait_until_sleeping(pid_t pid)
{
	for (int tries = 0; tries < 20000 && first_line("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; tries++)
		usleep(1000);
}

// A process of the test's own in new namespaces of the given kinds, sleeping.
struct sleeper {
	running_process process;
	explicit sleeper(const std::vector<std::string> &unshare_options)
	{
		std::vector<std::string> argv = {"/usr/bin/unshare"};
		argv.insert(argv.end(), unshare_options.begin(), unshare_options.end());
		argv.insert(argv.end(), {"/bin/sleep", "600"});
		process = start_process({.argv = argv, .out = stream_setup::inherit, .err = stream_setup::inherit});
		// unshare execs sleep once its namespaces exist.
		wait_until_sleeping(process.pid);
	}
	sleeper(const sleeper &) = delete;
	sleeper &operator=(const sleeper &) = delete;
	~sleeper()
	{
		kill(process.pid, SIGKILL);
		finish_process(process);
	}
	std::string ns_link(const std::string &kind) const
	{
		return link_target("/proc/" + std::to_string(process.pid) + "/ns/" + kind);
	}
	static std::string link_target(const std::string &path)
	{
		char buffer[256];
		const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
		return n < 0 ? "?" : std::string(buffer, static_cast<size_t>(n));
	}
};

const char *const all_kinds[] = {"user", "cgroup", "ipc", "uts", "net", "pid", "time", "mnt"};

// --all joins every kind the target has.
TEST(All, EveryKindOfTheTarget)
{
	START_FIXTURE(fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	const probe_report seen = probe_through({target, "--all"}, {fixture->marker()});
	for (const char *kind : all_kinds)
		EXPECT_EQ(seen.at(std::string("ns/") + kind), fixture->ns_link(kind)) << kind;
	EXPECT_EQ(seen.at("ns/pid_for_children"), fixture->ns_link("pid"));
	EXPECT_EQ(seen.at("hostname"), "vorlane-fixture");
	EXPECT_EQ(seen.at("exists " + fixture->marker()), "yes");
	// As --user without a file: user and group 0 of the target's user namespace, no groups.
	EXPECT_EQ(seen.at("uid"), "0");
	EXPECT_EQ(seen.at("gid"), "0");
	EXPECT_EQ(seen.at("groups"), "");
}

// --all skips what the caller shares with the target: against a process of the caller's own
// user namespace (which the kernel would refuse to join) it joins the rest, and sets no ids.
// A kind given a file keeps its file.
TEST(All, SkipsWhatTheCallerShares)
{
	if (geteuid() != 0)
		SKIP_OR_FAIL("new namespaces need root");
	// The caller's supplementary groups, which --all must leave alone here.
	std::vector<gid_t> own_groups(static_cast<size_t>(getgroups(0, nullptr)));
	own_groups.resize(static_cast<size_t>(getgroups(static_cast<int>(own_groups.size()), own_groups.data())));
	std::string groups;
	for (const gid_t group : own_groups) {
		if (!groups.empty())
			groups += ",";
		groups += std::to_string(group);
	}
	struct sharing_case {
		std::vector<std::string> unshare_options;
		std::vector<std::string> own; // kinds the sleeper does not have of its own
	};
	const sharing_case cases[] = {
		{{"--uts", "--net"}, {"user", "cgroup", "ipc", "pid", "time", "mnt"}},
		{{"--ipc", "--mount", "--cgroup"}, {"user", "uts", "net", "pid", "time"}},
		{{"--uts"}, {"user", "cgroup", "ipc", "net", "pid", "time", "mnt"}},
	};
	for (const sharing_case &c : cases) {
		SCOPED_TRACE(c.unshare_options.front());
		const sleeper target(c.unshare_options);
		const probe_report seen = probe_through({"-t", std::to_string(target.process.pid), "--all"});
		for (const char *kind : all_kinds) {
			const bool own = std::find(c.own.begin(), c.own.end(), kind) != c.own.end();
			EXPECT_EQ(seen.at(std::string("ns/") + kind), own ? own_ns_link(kind) : target.ns_link(kind))
				<< kind;
		}
		EXPECT_EQ(seen.at("uid"), std::to_string(getuid()));
		EXPECT_EQ(seen.at("groups"), groups);
	}
	// A kind given a file keeps its file.
	const sleeper target({"--uts", "--net"});
	const probe_report with_file =
		probe_through({"-a", "--net=/proc/self/ns/net", "-t", std::to_string(target.process.pid)});
	EXPECT_EQ(with_file.at("ns/net"), own_ns_link("net"));
	EXPECT_EQ(with_file.at("ns/uts"), target.ns_link("uts"));

	// Asked for by name, the caller's own user namespace is refused, as without --all.
	expect_failure(
		run_vorlane(with_probe({"-t", std::to_string(target.process.pid), "--all", "--user"}, {"report"})),
		"vorlane: reassociate to namespace 'ns/user' failed" + system_text(EINVAL));
}

// A target started with exactly env, sleeping.
running_process start_with_environment(const std::vector<std::string> &env)
{
	std::vector<std::string> argv = {"/usr/bin/env", "-i"};
	argv.insert(argv.end(), env.begin(), env.end());
	argv.insert(argv.end(), {"/bin/sleep", "600"});
	running_process process = start_process({.argv = argv});
	wait_until_sleeping(process.pid);
	return process;
}

void stop(running_process &process)
{
	kill(process.pid, SIGKILL);
	finish_process(process);
}

// What /usr/bin/env prints for the environment env.
std::string env_output(const std::vector<std::string> &env)
{
	std::string out;
	for (const std::string &variable : env)
		out += variable + "\n";
	return out;
}

// --env replaces vorlane's environment by the target's, whatever its size, also when it is
// empty; the search along PATH and the login shell's SHELL take it too.
TEST(Environment, TheTargetsInPlaceOfTheCallers)
{
	const std::string dir = make_test_dir("vorlane-env");
	std::ofstream(dir + "/only-here") << "#!/bin/sh\necho \"found as $0\"\n";
	chmod((dir + "/only-here").c_str(), 0755);

	std::vector<std::string> large;
	for (int i = 0; i < 16; i++)
		large.push_back("LARGE" + std::to_string(i) + "=" + std::string(64 * 1024, static_cast<char>('a' + i)));
	const std::vector<std::string> environments[] = {
		{"MARK=from the target", "PATH=/usr/bin:/bin", "HOME=/nowhere"},
		{},
		large,
	};
	for (const std::vector<std::string> &env : environments) {
		SCOPED_TRACE(env.size());
		running_process target = start_with_environment(env);
		spawn_request request =
			vorlane_request({"-t", std::to_string(target.pid), "--env", "--", "/usr/bin/env"});
		request.env.push_back("SECRET_TOKEN=of the caller");
		const spawn_result r = run_process(request);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(describe_status(r.status), "exit 0");
		EXPECT_TRUE(r.out == env_output(env)) << r.out.substr(0, 200);
		stop(target);
	}

	running_process target = start_with_environment({"PATH=" + dir, "SHELL=" + dir + "/only-here"});
	const std::string pid = std::to_string(target.pid);
	spawn_result r = run_vorlane({"-t", pid, "--env", "--", "only-here"});
	EXPECT_EQ(r.out, "found as " + dir + "/only-here\n");
	EXPECT_EQ(r.err, "");
	r = run_vorlane({"-t", pid, "--", "only-here"});
	EXPECT_EQ(r.err, "vorlane: failed to execute only-here" + system_text(ENOENT));
	// The login shell is the target's SHELL (a script sees its path as $0).
	r = run_vorlane({"-t", pid, "-e"});
	EXPECT_EQ(r.out, "found as " + dir + "/only-here\n");
	stop(target);
}

} // namespace

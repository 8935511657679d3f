// --confine against what a hostile target, or a careless caller, would try: nothing of the
// caller's (descriptors, keys, groups, OOM exemption) reaches the program, nothing the target
// cannot do itself (an exec of a set-user-ID root file, another order of its filters) is
// open to it, and where a target cannot be confined to, the run says why.
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "confine_support.h"

namespace fs = std::filesystem;

namespace {

// --target with pid, and --confine where confined: each case's control runs without it.
std::vector<std::string> targeting(pid_t pid, bool confined)
{
	std::vector<std::string> args = {"--target=" + std::to_string(pid)};
	if (confined)
		args.push_back("--confine");
	return args;
}

// A directory of the caller's, passed on as `exec 7</` would, does not reach the program. (A
// target without filters: this table also runs as on older kernels, where vorlane may sit
// under a filter itself and so cannot read another's.)
TEST(Confine, TheCallersDescriptorsStayOutside)
{
	std::vector<std::string> settings = confined_settings;
	std::erase_if(settings, [](const std::string &setting) { return setting.starts_with("refuse="); });
	const confined_target target(settings);
	ASSERT_GT(target.pid, 0);
	for (const bool confined : {false, true}) {
		SCOPED_TRACE(confined ? "--confine" : "without --confine");
		spawn_request request = vorlane_request(with_probe(targeting(target.pid, confined), {"report"}));
		const int own_root = open("/", O_PATH | O_DIRECTORY);
		request.passed_fds = {own_root};
		const spawn_result r = run_process(request);
		close(own_root);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(parse_report(r.out)["fds"], confined ? "0,1,2" : "0,1,2," + std::to_string(own_root));
	}
}

// A key in the caller's session keyring is out of the confined program's reach: it has a session
// keyring of its own. (Each test runs in a process of its own: the new session is this test's.)
TEST(Confine, TheCallersKeysStayOutside)
{
	REQUIRE_ROOT();
	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "vorlane-test") < 0 ||
	    syscall(SYS_add_key, "user", "admin-secret", "hunter2", 7, KEY_SPEC_SESSION_KEYRING) < 0)
		SKIP_OR_FAIL("no session keyring of the test's own: " + std::string(strerror(errno)));
	const confined_target target(confined_settings);
	ASSERT_GT(target.pid, 0);
	for (const bool confined : {false, true}) {
		SCOPED_TRACE(confined ? "--confine" : "without --confine");
		const spawn_result r =
			run_vorlane(with_probe(targeting(target.pid, confined), {"key", "admin-secret"}));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, confined ? std::to_string(ENOKEY) + "\n" : "found\n");
	}
}

// Where the target's user namespace denies setgroups, a group the caller holds (0) and the
// target does not (it holds 2000) is dropped, though inside both look like the overflow group.
TEST(Confine, GroupsAreTheTargetsByTheirRealIds)
{
	REQUIRE_ROOT();
	const std::string dir = make_test_dir("vorlane-groups");
	const std::string file = dir + "/group-readable";
	std::ofstream(file) << "secret\n";
	ASSERT_EQ(chmod(file.c_str(), 040), 0);
	running_process target = start_process({.argv = {"setpriv", "--reuid=1000", "--regid=1000", "--groups=2000",
							 "unshare", "-Ur", probe_path(), "pause"},
						.path = "/usr/bin/setpriv"});
	ASSERT_TRUE(comes_to_hold("/proc/" + std::to_string(target.pid) + "/cmdline", "pause"));
	ASSERT_TRUE(comes_to_hold("/proc/" + std::to_string(target.pid) + "/setgroups", "deny"));
	const std::string t = "--target=" + std::to_string(target.pid);
	for (const bool confined : {false, true}) {
		SCOPED_TRACE(confined ? "--confine" : "without --confine");
		std::vector<std::string> args = {"--groups=0", VORLANE_PATH, t, "--all"};
		if (confined)
			args.push_back("--confine");
		args.insert(args.end(), {"--", probe_path(), "open", file});
		spawn_request request = vorlane_request({});
		request.argv = {"setpriv"};
		request.argv.insert(request.argv.end(), args.begin(), args.end());
		request.path = "/usr/bin/setpriv";
		const spawn_result r = run_process(request);
		EXPECT_EQ(r.err, "");
		// Without --confine the program keeps the caller's group 0, by design.
		EXPECT_EQ(r.out, confined ? std::to_string(EACCES) + "\n" : "0\n");
	}
	kill(target.pid, SIGKILL);
	finish_process(target);
}

// A target that is no root and keeps SECBIT_NOROOT gains nothing by executing a set-user-ID
// root file; the program, which cannot know whether it does, gains nothing either.
TEST(Confine, AnExecOfASetUserIdRootFileGainsNothing)
{
	REQUIRE_ROOT();
	const std::string dir = make_test_dir("vorlane-setuid");
	const std::string setuid_probe = dir + "/probe";
	fs::copy_file(probe_path(), setuid_probe);
	ASSERT_EQ(chmod(setuid_probe.c_str(), 04755), 0);
	const confined_target target({"noroot", "uid=1000"});
	ASSERT_GT(target.pid, 0);
	const spawn_result r = run_vorlane(
		{"--target=" + std::to_string(target.pid), "--confine", "--", setuid_probe, "privileges", "0"});
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("Uid:\t1000\t0\t0\t0\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("CapEff:\t0000000000000000\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("CapPrm:\t0000000000000000\n"), std::string::npos) << r.out;
}

// Two filters fail the same call with different numbers: the newest decides, for the target
// and for the program alike.
TEST(Confine, FiltersInTheTargetsOrder)
{
	const confined_target target({"nnp", "refuse=259:93", "refuse=259:94"});
	ASSERT_GT(target.pid, 0);
	const spawn_result r =
		run_vorlane(with_probe({"--target=" + std::to_string(target.pid), "--confine"}, {"privileges", "259"}));
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out.find("Seccomp_filters:\t2\n"), std::string::npos) << r.out;
	EXPECT_TRUE(r.out.ends_with("errno=94\n")) << r.out;
}

// The program's OOM score adjustment is the target's, whatever the caller's, higher or lower.
// (Values below 0 need CAP_SYS_RESOURCE, which a test may lack.)
TEST(Confine, TheTargetsOomScoreAdjustment)
{
	REQUIRE_ROOT();
	const std::pair<std::string, std::string> cases[] = {{"500", "0"}, {"100", "700"}};
	for (const auto &[targets, callers] : cases) {
		SCOPED_TRACE("the target's " + targets + ", the caller's " + callers);
		const confined_target target({"nnp"});
		ASSERT_GT(target.pid, 0);
		std::ofstream("/proc/" + std::to_string(target.pid) + "/oom_score_adj") << targets << "\n";
		for (const bool confined : {false, true}) {
			SCOPED_TRACE(confined ? "--confine" : "without --confine");
			spawn_request request = vorlane_request({});
			request.argv = {"choom", "-n",         callers,
					"--",    VORLANE_PATH, "--target=" + std::to_string(target.pid)};
			if (confined)
				request.argv.push_back("--confine");
			request.argv.insert(request.argv.end(), {"--", probe_path(), "oom"});
			request.path = "/usr/bin/choom";
			const spawn_result r = run_process(request);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.out, (confined ? targets : callers) + "\n");
		}
	}
}

// A terminal of its own even where the target may open no more than three files: it is made
// before the limits are taken.
TEST(Confine, ATerminalWhereTheTargetMayOpenNoMoreFiles)
{
	const confined_target target({"nofile=3"});
	ASSERT_GT(target.pid, 0);
	const spawn_result r = run_vorlane(
		with_probe({"--target=" + std::to_string(target.pid), "--confine", "--pty"}, {"exit", "0"}));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 0");
}

// The target's user namespace is joined or the run is refused; its ids must be mapped there.
TEST(Confine, TheTargetsOwnUserNamespaceOrNone)
{
	START_FIXTURE(fixture);
	std::string why_not_unmapped;
	const auto unmapped = start_namespace_fixture(fixture_options{.write_id_maps = false}, why_not_unmapped);
	ASSERT_TRUE(unmapped) << why_not_unmapped;
	const confined_target plain({"nnp"});
	ASSERT_GT(plain.pid, 0);
	struct {
		const char *what;
		pid_t target;
		std::vector<std::string> args;
		std::string message; // after "vorlane: cannot confine to /proc/PID: "
	} cases[] = {
		{"its user namespace left out",
		 fixture->target,
		 {"--net"},
		 "it has a user namespace of its own: give --user"},
		{"another's user namespace",
		 plain.pid,
		 {"--user=" + fixture->proc("ns/user")},
		 "the user namespace to join is not the target's"},
		{"ids its namespace does not map",
		 unmapped->target,
		 {"--all"},
		 "its user namespace does not map its user id 0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--target=" + std::to_string(c.target), "--confine"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		expect_failure(run_vorlane(with_probe(args, {"report"})), "vorlane: cannot confine to /proc/" +
										  std::to_string(c.target) + ": " +
										  c.message + "\n");
	}
}

// Filters that would stop the program's start, or a target that never stops to have them read,
// end the run with a message that says so, not with a bare signal or a stale error.
TEST(Confine, WhereTheTargetsFiltersStopTheStartItIsSaid)
{
	REQUIRE_ROOT();
	const std::string execve = std::to_string(SYS_execve);
	const std::string program = probe_path();
	struct {
		const char *what;
		std::vector<std::string> settings;
		std::string message; // after "vorlane: ", with the target's /proc directory for %s
	} cases[] = {
		{"execve killed",
		 {"nnp", "kill=" + execve},
		 "cannot confine to %s: its seccomp filters stop execve, which starts the program"},
		{"execve trapped",
		 {"nnp", "trap=" + execve},
		 "cannot confine to %s: its seccomp filters stop execve, which starts the program"},
		{"execve failed with no error number",
		 {"nnp", "refuse=" + execve + ":0"},
		 "failed to execute " + program + ": refused without an error number"},
		{"a target waiting in vfork()",
		 {"nnp", "refuse=259:93", "vfork"},
		 "cannot read the seccomp filters of %s: it did not stop within 5 seconds"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const confined_target target(c.settings);
		ASSERT_GT(target.pid, 0);
		std::string message = c.message;
		if (const size_t at = message.find("%s"); at != std::string::npos)
			message.replace(at, 2, "/proc/" + std::to_string(target.pid));
		expect_failure(
			run_vorlane(with_probe({"--target=" + std::to_string(target.pid), "--confine"}, {"report"})),
			"vorlane: " + message + "\n");
	}
}

} // namespace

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

#include "confine_support.h"

namespace fs = std::filesystem;

namespace {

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
		{"any ids where it may change them",
		 capable.pid,
		 {"--setuid=2000", "--setgid=3000"},
		 "Uid:\t2000\t2000\t2000\t2000",
		 "Gid:\t3000\t3000\t3000\t3000",
		 ""},
		{"its own ids",
		 plain.pid,
		 {"--setuid=1000", "--setgid=1000"},
		 "Uid:\t1000\t1000\t1000\t1000",
		 "Gid:\t1000\t1000\t1000\t1000",
		 ""},
		{"a user id it cannot take",
		 plain.pid,
		 {"--setuid=0"},
		 "",
		 "",
		 refused + ": it cannot take user id 0\n"},
		{"a group id it cannot take",
		 plain.pid,
		 {"--setgid=0"},
		 "",
		 "",
		 refused + ": it cannot take group id 0\n"},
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
		{"a new root with --wd naming a directory outside it",
		 {"nnp"},
		 {},
		 {"--root=" + root, "--wd=/"},
		 "the working directory lies outside the root"},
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
		// A confined program has a session of its own, so vorlane always forks: its parent is
		// strace's child, and runs a sealed copy where the target could write vorlane's file.
		const pid_t vorlane =
			child_running(started.pid, std::vector<std::string>{VORLANE_PATH, "/memfd:vorlane (deleted)"});
		const pid_t held = child_held_in(vorlane, c.held_in, c.confined_as);
		ASSERT_GT(held, 0) << "strace did not hold vorlane, confined, on its way to the exec";
		std::vector<std::string> attacker_args = {"--target=" + std::to_string(c.target), "--confine"};
		attacker_args.insert(attacker_args.end(), c.attacker_args.begin(), c.attacker_args.end());
		const spawn_result attacker = run_vorlane(with_probe(attacker_args, {"attack", std::to_string(held)}));
		EXPECT_EQ(attacker.out, "ptrace=1 environ=13 mem=13 exe=13\n");
		EXPECT_EQ(describe_status(finish_process(started).status), "exit 0");
	}
}

// The container's /bin/sh is a script whose interpreter is /proc/self/exe, so that its exec
// runs whatever file vorlane's process runs, inside the container; the container's root
// waits for a process whose file it can open, kills it and writes to that file. strace holds
// the program's process before its exec, where the root finds it. Without --confine its file
// is the vorlane binary that ran (a copy here); with it, a sealed copy in memory of the stub
// that makes that process, and the binary stays as it was.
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
	const std::string binary = make_test_dir("vorlane-binary") + "/vorlane";

	// The container's root may write vorlane's file where its user namespace maps the file's
	// owner, as an identity map does, or where it has none.
	for (const std::string id_map : {"", "0 0 65536\n"}) {
		SCOPED_TRACE(id_map.empty() ? "no user namespace" : "an identity-mapped user namespace");
		const rootful_container container(root, id_map);
		ASSERT_GT(container.target, 0);
		const std::string target = "--target=" + std::to_string(container.target);
		for (const bool confined : {false, true}) {
			SCOPED_TRACE(confined ? "--confine" : "without --confine");
			fs::copy_file(VORLANE_PATH, binary, fs::copy_options::overwrite_existing);
			const std::string original = file_text(binary);
			spawn_request attacker =
				vorlane_request({target, "--all", "-r", "-w", "--", "/probe", "overwrite"});
			attacker.time_limit = 40;
			running_process attack = start_process(attacker);
			std::vector<std::string> args = {target, "--all", "-r", "-w", "--", "/bin/sh"};
			if (confined)
				args.insert(args.begin(), "--confine");
			spawn_request entering = vorlane_request(args);
			entering.path = binary;
			entering = under_strace(entering, {"-f", "-o", "/dev/null", "-e",
							   "inject=rt_sigtimedwait:delay_enter=3000000"});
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
}

// Against a target whose root could write vorlane's file, a small stub of vorlane's starts the
// program (see the test above): it runs what it is given as execvp() would, a file that is no
// program by the shell, and fails as vorlane fails.
TEST(Confine, TheStubStartsTheProgramAsExecvpWould)
{
	REQUIRE_ROOT();
	if (bare_root().empty())
		SKIP_OR_FAIL("the bare root directory could not be made");
	const std::string root = make_test_dir("vorlane-stub-root");
	fs::copy(bare_root(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
	fs::create_directory(root + "/proc");
	fs::create_directory(root + "/s");
	std::ofstream(root + "/s/script") << "echo ran $0 $*\n";
	fs::permissions(root + "/s/script", fs::perms(0755));
	const rootful_container container(root);
	ASSERT_GT(container.target, 0);
	const struct {
		std::vector<std::string> program;
		std::string out;
		std::string err;
		std::string status;
	} cases[] = {
		{{"/s/script", "a", "b"}, "ran /s/script a b\n", "", "exit 0"},
		{{"/probe", "exit", "3"}, "", "", "exit 3"},
		{{"/s/none"}, "", "vorlane: failed to execute /s/none" + system_text(ENOENT), "exit 1"},
		{{"/s"}, "", "vorlane: failed to execute /s" + system_text(EACCES), "exit 1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.program[0]);
		std::vector<std::string> args = {
			"--confine", "--target=" + std::to_string(container.target), "--all", "-r", "-w", "--"};
		args.insert(args.end(), c.program.begin(), c.program.end());
		const spawn_result ran = run_vorlane(args);
		EXPECT_EQ(ran.out, c.out);
		EXPECT_EQ(ran.err, c.err);
		EXPECT_EQ(describe_status(ran.status), c.status);
	}
}

} // namespace

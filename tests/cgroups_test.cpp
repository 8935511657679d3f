// --join-cgroup against a target in cgroups that the test makes, in the unified hierarchy and
// in the legacy pids hierarchy where these are mounted.
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ns_fixture.h"
#include "probe_run.h"
#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace {

std::string read_file(const std::string &path)
{
	std::ifstream file(path);
	return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream file(path);
	file << text;
	file.close();
	return file.good();
}

// The test's cgroups of the given name, made now and removed (once empty) at the end.
struct test_cgroup {
	std::string name;
	std::vector<std::string> dirs;
	explicit test_cgroup(const std::string &prefix) : name(prefix + "-" + std::to_string(getpid()))
	{
		for (const std::string &dir : test_cgroups(name)) {
			if (mkdir(dir.c_str(), 0755) == 0)
				dirs.push_back(dir);
		}
	}
	test_cgroup(const test_cgroup &) = delete;
	test_cgroup &operator=(const test_cgroup &) = delete;
	~test_cgroup()
	{
		for (const std::string &dir : dirs) {
			for (int tries = 0; tries < 20000 && rmdir(dir.c_str()) != 0 && errno == EBUSY; tries++)
				usleep(1000);
		}
	}
	std::string legacy_pids() const
	{
		for (const std::string &dir : dirs) {
			if (read_file(dir + "/pids.max") != "" && dir.find("/pids/") != std::string::npos)
				return dir;
		}
		return "";
	}
};

#define START_CGROUP_FIXTURE(cgroup, fixture)                                                                          \
	if (geteuid() != 0)                                                                                            \
		SKIP_OR_FAIL("cgroups of the test's own need root");                                                   \
	test_cgroup cgroup("vorlane-test");                                                                            \
	if (cgroup.dirs.size() != test_cgroups(cgroup.name).size() || cgroup.dirs.empty())                             \
		SKIP_OR_FAIL("no cgroup hierarchy to make cgroups in");                                                \
	START_FIXTURE(fixture, .cgroup = cgroup.name.c_str())

// The program's /proc/self/cgroup is the target's, line by line, whether vorlane forks (the
// program is then born in the unified hierarchy's cgroup) or not.
TEST(Cgroups, TheProgramIsWhereTheTargetIs)
{
	START_CGROUP_FIXTURE(cgroup, fixture);
	const std::string target = "--target=" + std::to_string(fixture->target);
	const std::string expected = read_file(fixture->proc("cgroup"));
	ASSERT_NE(expected.find(cgroup.name), std::string::npos) << expected;
	for (const std::vector<std::string> &args : {std::vector<std::string>{target, "-c"}, {target, "-c", "-p"}}) {
		SCOPED_TRACE(args.back());
		std::vector<std::string> words = args;
		words.insert(words.end(), {"--", "/bin/cat", "/proc/self/cgroup"});
		const spawn_result r = run_vorlane(words);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, expected);
	}
	// Without --join-cgroup the program stays where vorlane is.
	EXPECT_EQ(run_vorlane({target, "-p", "--", "/bin/cat", "/proc/self/cgroup"}).out,
		  read_file("/proc/self/cgroup"));
}

// The target's pids limit holds for the program, its own start included.
TEST(Cgroups, TheTargetsLimitsApply)
{
	START_CGROUP_FIXTURE(cgroup, fixture);
	const std::string pids = cgroup.legacy_pids();
	if (pids.empty())
		SKIP_OR_FAIL("no legacy pids hierarchy");
	const std::string target = "--target=" + std::to_string(fixture->target);
	// The helper and the target fill the cgroup.
	ASSERT_TRUE(write_file(pids + "/pids.max", "2"));
	spawn_result r = run_vorlane({target, "-c", "--", "/bin/sh", "-c", "/bin/true; echo ran"});
	EXPECT_EQ(r.out, "") << "a fork beyond the limit ran";
	EXPECT_NE(r.err.find("fork"), std::string::npos) << r.err;
	r = run_vorlane({target, "-c", "-p", "--", "/bin/true"});
	EXPECT_EQ(r.err, "vorlane: fork failed" + system_text(EAGAIN));
	EXPECT_EQ(describe_status(r.status), "exit 1");
	ASSERT_TRUE(write_file(pids + "/pids.max", "max"));
	EXPECT_EQ(describe_status(run_vorlane({target, "-c", "-p", "--", "/bin/true"}).status), "exit 0");
}

// A hierarchy that cannot be joined ends the run before anything starts, naming it: one that
// is not mounted where vorlane runs, and a target outside vorlane's cgroup namespace, whose
// paths climb above its root.
TEST(Cgroups, WhatCannotBeJoinedEndsTheRun)
{
	START_CGROUP_FIXTURE(cgroup, fixture);
	const std::string target = std::to_string(fixture->target);
	const std::string pids = cgroup.legacy_pids();
	if (pids.empty())
		SKIP_OR_FAIL("no legacy pids hierarchy");
	const std::string pids_mount = pids.substr(0, pids.rfind('/'));
	const std::string vorlane = std::string(VORLANE_PATH) + " -t " + target + " -c -- /bin/echo started";
	spawn_request unmounted = {.argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
					    "umount " + pids_mount + " && exec " + vorlane}};
	expect_failure(run_process(unmounted), "vorlane: cgroup hierarchy pids is not mounted here\n");

	const std::string inner = cgroup.name + "/inner";
	std::vector<std::string> move_in;
	for (const std::string &dir : cgroup.dirs) {
		ASSERT_EQ(mkdir((dir + "/inner").c_str(), 0755), 0);
		move_in.push_back("echo $$ > " + dir + "/inner/cgroup.procs");
	}
	std::string script;
	for (const std::string &line : move_in)
		script += line + " && ";
	spawn_request outside = {.argv = {"/bin/sh", "-c", script + "exec /usr/bin/unshare --cgroup " + vorlane}};
	expect_failure(run_process(outside), "vorlane: cgroup /.. of the target lies outside its hierarchy\n");
	for (const std::string &dir : cgroup.dirs)
		rmdir((dir + "/inner").c_str());
}

} // namespace

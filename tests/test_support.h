// What every test program may need: temporary folders, and a skip that CI turns into a failure.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <vector>

// A new folder /tmp/<prefix>-XXXXXX that every user may search, removed with all it holds
// when the test program ends (not when a forked child does). Empty when none can be made.
std::string make_test_dir(const std::string &prefix);

// A test that cannot run here says why and skips; where VORLANE_NO_SKIP is set (as in CI),
// it fails instead, so a run can never pass without the checks.
#define SKIP_OR_FAIL(reason)                                                                                           \
	do {                                                                                                           \
		if (getenv("VORLANE_NO_SKIP"))                                                                         \
			FAIL() << "cannot run here: " << reason;                                                       \
		GTEST_SKIP() << reason;                                                                                \
	} while (0)

// A test that needs root: skips (fails in CI) without.
#define REQUIRE_ROOT()                                                                                                 \
	if (geteuid() != 0)                                                                                            \
	SKIP_OR_FAIL("this test needs root")

// The first line of a file below /proc, or "" when it cannot be read.
std::string first_line(const std::string &path);

// Field number field (from 3, the state) of the stat entry of pid, or "" when it is gone.
std::string stat_field(pid_t pid, int field);

// The state letter of a process ('R', 'S', 'T', 't', ...), or '?' when it is gone.
char process_state(pid_t pid);

// The child of parent that runs one of the files exes, once one does, or -1 after 20 seconds. Found by
// what it runs, not by its place among the children: strace and vorlane have short-lived or
// waiting children of their own.
pid_t child_running(pid_t parent, const std::vector<std::string> &exes);
inline pid_t child_running(pid_t parent, const std::string &exe)
{
	return child_running(parent, std::vector<std::string>{exe});
}

// A child of parent, once it has one; -1 if it has none within 20 seconds.
pid_t any_child(pid_t parent);

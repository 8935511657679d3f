// A target process of the tests' own, in fresh namespaces of every kind.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_support.h"

struct fixture_options {
	bool write_id_maps = true;             // uid_map and gid_map "0 100000 65536"
	bool deny_setgroups = false;           // "deny" in setgroups before the gid map
	bool enter_bare_root = false;          // the target chroots into bare_root(), working in /work
	bool mount_proc = false;               // a /proc of its own PID namespace, as containers have
	bool mount_devpts = false;             // terminal devices of its own on /dev/pts, with /dev/ptmx
	const char *cgroup = nullptr;          // the helper enters test_cgroups(cgroup), made by the test, first
	std::vector<std::string> program = {}; // the target execs it once set up, instead of waiting
};

// The target is pid 1 of a new PID namespace, a member of a new user, cgroup, IPC, UTS, network,
// time and mount namespace, with the host name "vorlane-fixture", its monotonic clock 1000000
// and its boot-time clock 2000000 seconds ahead, and a tmpfs on <dir>/mnt, holding the file
// "marker", that exists only in its mount namespace. Killed and reaped on destruction.
struct namespace_fixture {
	pid_t helper = -1; // created the namespaces; parent of the target
	pid_t target = -1;
	std::string dir;

	namespace_fixture() = default;
	namespace_fixture(const namespace_fixture &) = delete;
	namespace_fixture &operator=(const namespace_fixture &) = delete;
	~namespace_fixture();

	std::string ns_link(const std::string &kind) const; // the target's /proc/PID/ns/<kind>
	std::string proc(const std::string &entry) const;   // "/proc/<target>/<entry>"
	std::string marker() const { return dir + "/mnt/marker"; }
};

// Starts a fixture, or returns null with the reason in why_not.
std::unique_ptr<namespace_fixture> start_namespace_fixture(const fixture_options &options, std::string &why_not);

// In a test: starts a fixture with the given options as `name`, or skips (fails in CI).
#define START_FIXTURE(name, ...)                                                                                       \
	std::string why_not;                                                                                           \
	const auto name = start_namespace_fixture(fixture_options{__VA_ARGS__}, why_not);                              \
	if (!name)                                                                                                     \
	SKIP_OR_FAIL(why_not)

// A bare root directory made once per test program: the static probe as /probe, a shell as
// /bin/sh with the libraries it needs, and an empty /work. Empty when it cannot be made.
const std::string &bare_root();

// Copies program and the shared libraries it loads into root, each at its own path below it.
bool copy_with_libraries(const std::string &root, const std::string &program);

// The directories of the cgroup name in the unified hierarchy and the legacy pids hierarchy,
// where they are mounted here (the test makes and removes them).
std::vector<std::string> test_cgroups(const std::string &name);

// The caller's own /proc/self/ns/<kind>.
std::string own_ns_link(const std::string &kind);

// A copy of the built file in a folder that every user may search, made once per test
// program: inside the fixture's user namespace (or as an unprivileged user) the build tree
// may be out of reach, wherever the checkout lies.
const std::string &public_copy(const std::string &path);

// The probe program that vorlane starts in the tests.
inline const std::string &probe_path()
{
	return public_copy(PROBE_PATH);
}

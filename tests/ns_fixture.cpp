/*
 * Builds a process in fresh namespaces for tests to act on, along with the cgroup paths and file
 * trees it may need. The test process forks a helper, which unshares the namespaces and waits
 * while the test process writes its id maps from outside; the helper then forks the target, which
 * sets up its mounts and reports back. Three pipes keep these steps in order, and the fixture
 * object owns both processes and kills them when destroyed. The bare root and the public copies
 * are made once and kept in function statics.
 */
#include "ns_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int all_kinds = CLONE_NEWUSER | CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID |
			  CLONE_NEWTIME | CLONE_NEWNS;
// Id 0 inside is 100000 outside, and 65535 inside is 165535 outside.
constexpr char id_map[] = "0 100000 65536\n";
constexpr char fixture_clock_offsets[] = "monotonic 1000000 0\nboottime 2000000 0\n";

// The stream buffers the text, so a refusal by the kernel, as for files in /proc, may show only on
// close; the state is therefore read after it.
bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream file(path);
	file << text;
	file.close();
	return file.good();
}

// End of file counts as failure, which is how the death of the process at the other end is
// noticed.
bool read_byte(int fd, char expected)
{
	char byte = 0;
	return read(fd, &byte, 1) == 1 && byte == expected;
}

// Moves this process into the test cgroup name in each hierarchy that test_cgroup() knows.
bool enter_test_cgroups(const char *name)
{
	// Writing 0 to cgroup.procs moves the writing process itself.
	for (const std::string &dir : test_cgroups(name)) {
		if (!write_file(dir + "/cgroup.procs", "0"))
			return false;
	}
	return true;
}

// The target: host name, private tmpfs with its marker, optionally a bare root; then it waits.
// It reports on a pipe of its own, so that its report never races the helper's.
[[noreturn]] void be_target(const fixture_options &options, const std::string &dir, int ready_fd)
{
	// Whatever becomes of the test, the target does not outlive the helper.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	const std::string mnt = dir + "/mnt";
	if (sethostname("vorlane-fixture", 15) != 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0)
		_exit(1);
	// Has to be mounted by the target, since a proc mount shows the PID namespace of the process
	// that mounts it.
	if (options.mount_proc && mount("proc", "/proc", "proc", 0, nullptr) != 0)
		_exit(1);
	if (options.mount_devpts && (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0 ||
				     mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0))
		_exit(1);
	// Without id maps nothing may be created: the creator's ids mean nothing here.
	if (options.write_id_maps && !write_file(mnt + "/marker", "only here\n"))
		_exit(1);
	// Comes after the mounts and the marker, whose paths under dir are out of reach once the root
	// has changed.
	if (options.enter_bare_root && (chdir(bare_root().c_str()) != 0 || chroot(".") != 0 || chdir("/work") != 0))
		_exit(1);
	// Sent when the setup is complete but before any exec, so a failing execv is not reported
	// through this pipe.
	if (write(ready_fd, "r", 1) != 1)
		_exit(1);
	if (!options.program.empty()) {
		std::vector<char *> argv;
		for (const std::string &word : options.program)
			argv.push_back(const_cast<char *>(word.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(1);
	}
	for (;;)
		pause();
}

// The helper: creates the namespaces, waits for its id maps, starts the target and reports
// the target's pid, then lives as long as the target.
[[noreturn]] void be_helper(const fixture_options &options, const std::string &dir, int ready_fd, int go_fd,
			    int target_ready_fd)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (options.cgroup && !enter_test_cgroups(options.cgroup))
		_exit(1);
	// The offsets hold for the first process born in the time namespace and every later one.
	if (unshare(all_kinds) != 0 || !write_file("/proc/self/timens_offsets", fixture_clock_offsets) ||
	    write(ready_fd, "u", 1) != 1 || !read_byte(go_fd, 'g'))
		_exit(1);
	// The helper's old ids have no place in the new map; from here on it is id 0 inside, which is
	// 100000 outside.
	if (options.write_id_maps && (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0))
		_exit(1);
	// Unsharing the PID namespace affects only children, so the target becomes pid 1 there while
	// the helper stays outside. The pid that fork returns is thus in the helper's own numbering,
	// which the test process shares and can use for kill and /proc.
	const pid_t target = fork();
	if (target < 0)
		_exit(1);
	if (target == 0)
		be_target(options, dir, target_ready_fd);
	if (write(ready_fd, &target, sizeof target) != sizeof target)
		_exit(1);
	int status;
	waitpid(target, &status, 0);
	_exit(0);
}

bool write_id_maps(pid_t helper, const fixture_options &options)
{
	const std::string proc = "/proc/" + std::to_string(helper) + "/";
	// Must precede gid_map, because the kernel refuses "deny" once that map is written.
	if (options.deny_setgroups && !write_file(proc + "setgroups", "deny\n"))
		return false;
	if (!options.write_id_maps)
		return true;
	return write_file(proc + "uid_map", id_map) && write_file(proc + "gid_map", id_map);
}

} // namespace

std::unique_ptr<namespace_fixture> start_namespace_fixture(const fixture_options &options, std::string &why_not)
{
	if (geteuid() != 0) {
		why_not = "namespaces of every kind need root";
		return nullptr;
	}
	// This call also builds the bare root before the fork, so that the target inherits the
	// finished path instead of making a directory of its own inside the namespaces.
	if (options.enter_bare_root && bare_root().empty()) {
		why_not = "the bare root directory could not be made";
		return nullptr;
	}
	auto fixture = std::make_unique<namespace_fixture>();
	fixture->dir = make_test_dir("vorlane-fixture");
	if (fixture->dir.empty() || mkdir((fixture->dir + "/mnt").c_str(), 0755) != 0) {
		why_not = "no temporary folder";
		return nullptr;
	}

	// The ready pipe carries "u" and then the target's pid, go carries "g", and target_ready
	// carries "r". Close-on-exec keeps them out of a program the target starts.
	int ready[2], go[2], target_ready[2];
	if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(target_ready, O_CLOEXEC) != 0)
		abort();
	fixture->helper = fork();
	if (fixture->helper == 0)
		be_helper(options, fixture->dir, ready[1], go[0], target_ready[1]);
	// While this process held the writing ends, a read would block after the helper's death
	// instead of seeing end of file. The same end of file covers a failed fork.
	close(ready[1]);
	close(go[0]);
	close(target_ready[1]);

	pid_t target = -1;
	// The order is the handshake: the namespaces must exist before the maps are written, and the
	// maps before the helper is let go.
	const bool started = read_byte(ready[0], 'u') && write_id_maps(fixture->helper, options) &&
			     write(go[1], "g", 1) == 1 && read(ready[0], &target, sizeof target) == sizeof target &&
			     read_byte(target_ready[0], 'r');
	close(ready[0]);
	close(go[1]);
	close(target_ready[0]);
	// Stored before the check, so that the destructor also kills a target whose setup failed.
	fixture->target = target;
	if (!started) {
		why_not = std::string("the kernel refused to make the fixture's namespaces (") + strerror(errno) + ")";
		return nullptr;
	}
	return fixture;
}

// The target is pid 1 of its namespace, so its death takes every process in there with it. Only
// the helper is a child of this process and can be waited for. The tests for positive pids matter,
// as kill with -1 would signal every process it may reach.
namespace_fixture::~namespace_fixture()
{
	if (target > 0)
		kill(target, SIGKILL);
	if (helper > 0) {
		kill(helper, SIGKILL);
		int status;
		waitpid(helper, &status, 0);
	}
}

namespace {

// Where the cgroup file system of type, with option among its super options, is mounted here.
std::string cgroup_mount_point(const std::string &type, const std::string &option)
{
	std::ifstream mounts("/proc/self/mountinfo");
	for (std::string line; std::getline(mounts, line);) {
		std::istringstream fields(line);
		std::string id, parent, device, root, point, word;
		fields >> id >> parent >> device >> root >> point;
		// A mountinfo line has a varying number of optional fields here, ended by a lone "-".
		while (fields >> word && word != "-")
			;
		std::string fs_type, source, super_options;
		fields >> fs_type >> source >> super_options;
		// Commas around both strings make the option match whole: "pids" is found in "rw,pids" but
		// not in "rw,pids2".
		if (fs_type == type && root == "/" &&
		    (option.empty() || ("," + super_options + ",").find("," + option + ",") != std::string::npos))
			return point;
	}
	return "";
}

} // namespace

std::vector<std::string> test_cgroups(const std::string &name)
{
	std::vector<std::string> dirs;
	for (const std::string &point : {cgroup_mount_point("cgroup2", ""), cgroup_mount_point("cgroup", "pids")}) {
		if (!point.empty())
			dirs.push_back(point + "/" + name);
	}
	return dirs;
}

std::string namespace_fixture::proc(const std::string &entry) const
{
	return "/proc/" + std::to_string(target) + "/" + entry;
}

// The link's text names the namespace, so equal texts mean the same namespace.
std::string namespace_fixture::ns_link(const std::string &kind) const
{
	return fs::read_symlink(proc("ns/" + kind)).string();
}

std::string own_ns_link(const std::string &kind)
{
	return fs::read_symlink("/proc/self/ns/" + kind).string();
}

namespace {

// Copies a file to the same path below root, as a plain file.
void copy_into(const fs::path &root, const fs::path &file)
{
	// Without relative_path the absolute path would replace root instead of being appended to it.
	const fs::path copy = root / file.relative_path();
	fs::create_directories(copy.parent_path());
	// Resolving symbolic links first puts the real contents under the name by which the library is
	// looked up.
	fs::copy_file(fs::canonical(file), copy, fs::copy_options::overwrite_existing);
}

std::string make_bare_root()
{
	const std::string root = make_test_dir("vorlane-root");
	if (root.empty())
		return "";
	std::error_code error;
	fs::create_directory(root + "/work", error);
	fs::copy_file(probe_path(), root + "/probe", error);
	if (error || !copy_with_libraries(root, "/bin/sh"))
		return "";
	for (const auto &entry : fs::recursive_directory_iterator(root)) {
		if (entry.is_directory())
			chmod(entry.path().c_str(), 0755);
	}
	return root;
}

} // namespace

const std::string &bare_root()
{
	static const std::string root = make_bare_root();
	return root;
}

const std::string &public_copy(const std::string &path)
{
	static const std::string folder = make_test_dir("vorlane-public");
	static std::map<std::string, std::string> copies;
	if (auto found = copies.find(path); found != copies.end())
		return found->second;
	if (folder.empty())
		abort();
	const std::string copy = folder + "/" + fs::path(path).filename().string();
	fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
	// References to map entries survive later insertions, so earlier callers' references stay
	// valid.
	return copies[path] = copy;
}

bool copy_with_libraries(const std::string &root, const std::string &program)
{
	const spawn_result libraries = run_process({.argv = {"/usr/bin/ldd", program}});
	if (describe_status(libraries.status) != "exit 0")
		return false;
	copy_into(root, program);
	// Lines are "name => /path (address)" or "/path (address)" for the loader.
	size_t at = 0;
	// Takes the text from the first slash to the next space, then moves to the end of that line. A
	// line without a path, such as the one for the vDSO, is passed over.
	while ((at = libraries.out.find('/', at)) != std::string::npos) {
		const size_t end = libraries.out.find(' ', at);
		copy_into(root, libraries.out.substr(at, end - at));
		at = libraries.out.find('\n', end);
	}
	return true;
}

/*
 * Helpers that give tests temporary folders and let them watch processes through /proc. The
 * process lookups all read through first_line, whose empty result for an unreadable file becomes
 * "", '?' or another polling round. The two child searches block their caller, sleeping between
 * reads, until a child appears or the tries run out.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct test_dirs {
	pid_t owner = getpid();
	std::vector<std::string> paths;
	// A forked child that ends through exit() also runs this destructor, on its copy of the list;
	// the pid check keeps the parent's folders.
	~test_dirs()
	{
		if (getpid() != owner)
			return;
		std::error_code ignored;
		for (const std::string &path : paths)
			std::filesystem::remove_all(path, ignored);
	}
};
test_dirs made_dirs;

} // namespace

std::string make_test_dir(const std::string &prefix)
{
	std::string path = "/tmp/" + prefix + "-XXXXXX";
	if (!mkdtemp(path.data()))
		return "";
	// Inside a test's user namespace root is only "other" to these folders.
	chmod(path.c_str(), 0755);
	made_dirs.paths.push_back(path);
	return path;
}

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

std::string stat_field(pid_t pid, int field)
{
	const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
	// The name may itself hold spaces or parentheses, so only the last one ends it: "7 (a) b) S 1"
	// leaves " S 1".
	const size_t close_paren = stat.rfind(')');
	if (close_paren == std::string::npos)
		return "";
	// The fields after the name begin with the third.
	std::istringstream fields(stat.substr(close_paren + 1));
	std::string value;
	for (int number = 3; number <= field && fields >> value; number++)
		;
	return value;
}

char process_state(pid_t pid)
{
	const std::string state = stat_field(pid, 3);
	return state.empty() ? '?' : state[0];
}

pid_t child_running(pid_t parent, const std::vector<std::string> &exes)
{
	const std::string children =
		"/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
	// 2000 tries, 10 ms apart, make the 20 seconds; the list is read afresh each time.
	for (int tries = 0; tries < 2000; tries++, usleep(10000)) {
		std::istringstream list(first_line(children));
		for (pid_t child; list >> child;) {
			// With an error code, a child that has exited gives an empty path instead of throwing.
			std::error_code gone;
			const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", gone);
			if (std::find(exes.begin(), exes.end(), exe) != exes.end())
				return child;
		}
	}
	return -1;
}

pid_t any_child(pid_t parent)
{
	const std::string children =
		"/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
	for (int tries = 0; tries < 2000; tries++, usleep(10000)) {
		std::istringstream list(first_line(children));
		if (pid_t child = -1; list >> child)
			return child;
	}
	return -1;
}

// The view of a debug session. Whatever its mount namespace holds, a process of the container
// that may trace the program, or open /proc/PID/root of it, reaches: so it holds nothing of
// the host but its tools, read-only, and a few files of /etc that name no secret, copied; the
// rest is the container's own: its root below /container, its /proc, /dev and a sysfs of its
// network namespace. Every piece is taken in the intermediate, which no process of the
// target's sees, while it still has the caller's privileges; the mount namespace is a copy of
// the target's, made the session's own before anything is mounted in it, so that nothing of
// the container's changes, and it stays the caller's user namespace's, so that no process of
// the container may join it or change a mount of it. The target's user namespace is joined
// last.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "debug_view.h"
#include "debug_view_parts.h"
#include "enter.h"
#include "runtime_files.h"
#include "translate.h"

namespace {

// Files of the host's /etc that tools read and that name no secret, copied; a directory of
// them is bound read-only.
constexpr const char *copied_from_host_etc[] = {
	"ld.so.cache", "ld.so.conf", "ld.so.conf.d", "alternatives", "nsswitch.conf", "localtime",
	"protocols",   "services",   "ethertypes",   "rpc",          "host.conf",     "gai.conf",
	"inputrc",     "terminfo",   "gdb",          "iproute2",     "magic",
};

// Files of /etc that are the container's: where the tools look for its network and its users.
constexpr const char *linked_to_the_container[] = {"resolv.conf", "hosts", "hostname", "passwd", "group"};

constexpr off_t largest_copied_file = 4 << 20;

// Copies the file name of the directory from (a link, or a regular file of bounded size; file
// its status) into the directory to; other kinds are left out.
void copy_file(int from, int to, const char *name, const struct stat &file)
{
	if (S_ISLNK(file.st_mode)) {
		char target[PATH_MAX];
		const ssize_t length = readlinkat(from, name, target, sizeof target - 1);
		if (length > 0) {
			target[length] = '\0';
			symlinkat(target, to, name);
		}
		return;
	}
	if (!S_ISREG(file.st_mode) || file.st_size > largest_copied_file)
		return;
	const int in = openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	const int out = openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	char buffer[16384];
	ssize_t got = 0;
	while (in >= 0 && out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
		if (write(out, buffer, static_cast<size_t>(got)) != got)
			cannot_make("/etc");
	}
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
}

// Takes each of names that the host's directory at path (from, "" for the root) holds into
// the view's directory to: a directory made empty and handed to bind, anything else copied.
template <typename Names>
void take_from_host(const char *path, const Names &names, int to, void (*bind)(const char *path))
{
	const int from = open(path[0] ? path : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	for (const char *name : names) {
		struct stat entry = {};
		if (from < 0 || fstatat(from, name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		if (!S_ISDIR(entry.st_mode)) {
			copy_file(from, to, name, entry);
			continue;
		}
		char host_directory[longest_host_directory];
		snprintf(host_directory, sizeof host_directory, "%s/%s", path, name);
		if (mkdirat(to, name, 0755) != 0)
			cannot_make(host_directory);
		bind(host_directory);
	}
	if (from >= 0)
		close(from);
}

// Links in the directory etc to the container's own files of /etc.
void link_to_the_containers_files(int etc)
{
	for (const char *name : linked_to_the_container) {
		char target[64];
		snprintf(target, sizeof target, "%s/etc/%s", debug_root, name);
		if (symlinkat(target, etc, name) != 0)
			cannot_make("/etc");
	}
}

// Changes into the target's working directory below the container's root in the view, where
// it is there; else into that root.
void change_into_working_directory(const target_facts &facts)
{
	char path[PATH_MAX + sizeof debug_root];
	snprintf(path, sizeof path, "%s%s", debug_root, facts.working_directory ? facts.working_directory : "");
	if (chdir(path) != 0 && chdir(debug_root) != 0)
		err(EXIT_FAILURE, _("cannot change directory to %s"), path);
}

} // namespace

void cannot_make(const char *what)
{
	err(EXIT_FAILURE, _("cannot make the debug session's view of %s"), what);
}

void lay_out_view_root(int dir, void (*bind_host_directory)(const char *path))
{
	for (const char *point : view_mount_points) {
		if (mkdirat(dir, point, 0755) != 0)
			cannot_make("/");
	}
	take_from_host("", tool_directories, dir, bind_host_directory);
	if (mkdirat(dir, "etc", 0755) != 0)
		cannot_make("/etc");
	const int etc = openat(dir, "etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (etc < 0)
		cannot_make("/etc");
	take_from_host("/etc", copied_from_host_etc, etc, bind_host_directory);
	link_to_the_containers_files(etc);
	close(etc);
}

void enter_debug_view(const target_facts &facts)
{
	if (!build_view_with_mount_api())
		build_view_with_classic_mounts();
	join_namespaces(CLONE_NEWUSER);
	change_into_working_directory(facts);
}

void prepare_debug_environment(target_facts &facts)
{
	const char *kept[] = {"PATH", "TERM", "SHELL"};
	size_t size = 0;
	char *text = static_cast<char *>(memory_or_exit(3 * (PATH_MAX + 16) + 64));
	for (const char *name : kept) {
		const char *value = getenv(name);
		if (value && strlen(value) < PATH_MAX)
			size += static_cast<size_t>(sprintf(text + size, "%s=%s", name, value)) + 1;
	}
	size += static_cast<size_t>(sprintf(text + size, "VORLANE_ROOT=%s", debug_root)) + 1;
	size += static_cast<size_t>(sprintf(text + size, "HOME=/tmp")) + 1;
	text[size] = '\0';
	facts.environment = text;
	facts.environment_size = size;
	prepare_environment(facts);
}

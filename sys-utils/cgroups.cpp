// The target's cgroups. Its cgroup entry lists one line for each hierarchy it belongs to,
// "ID:CONTROLLERS:PATH", the path as this process's cgroup namespace sees it; this process's
// mount table tells where each hierarchy is mounted and which part of it the mount shows.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "cgroups.h"
#include "command.h"
#include "text_pieces.h"
#include "translate.h"

namespace {

// One mount of a cgroup file system, fields of a line of /proc/self/mountinfo (escapes left in).
struct cgroup_mount {
	std::string_view root;        // the directory of the hierarchy that the mount shows
	std::string_view mount_point; // where
	std::string_view type;        // "cgroup2" or "cgroup"
	std::string_view options;     // the super options: which controllers, or name=NAME
};

// Reads a line of /proc/self/mountinfo: ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER.
cgroup_mount parse_mount(std::string_view line)
{
	cgroup_mount mount;
	for (int skipped = 0; skipped < 3; skipped++)
		next_field(line);
	mount.root = next_field(line);
	mount.mount_point = next_field(line);
	while (!line.empty() && next_field(line) != "-")
		;
	mount.type = next_field(line);
	next_field(line);
	mount.options = next_field(line);
	return mount;
}

// Whether the comma-separated list holds word.
bool list_holds(std::string_view list, std::string_view word)
{
	while (!list.empty()) {
		if (next_piece(list, ',') == word)
			return true;
	}
	return false;
}

// Whether the mount belongs to the hierarchy of the controllers (empty: the unified one).
bool mounts_hierarchy(const cgroup_mount &mount, std::string_view controllers)
{
	if (controllers.empty())
		return mount.type == "cgroup2";
	if (mount.type != "cgroup")
		return false;
	return list_holds(mount.options, next_piece(controllers, ','));
}

// Whether path is root or below it.
bool lies_below(std::string_view path, std::string_view root)
{
	if (root == "/")
		return true;
	return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// Whether a component of path is "..", as a target outside this cgroup namespace shows.
bool leaves_hierarchy(std::string_view path)
{
	return path == ".." || path.starts_with("../") || path.find("/../") != std::string_view::npos ||
	       path.ends_with("/..");
}

// Appends text to the path being built at out, undoing mountinfo's octal escapes when escaped.
// False when it does not fit.
bool append(char *out, size_t &length, std::string_view text, bool escaped)
{
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (escaped && c == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
			c = static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
			i += 3;
		}
		if (length + 1 >= PATH_MAX)
			return false;
		out[length++] = c;
	}
	out[length] = '\0';
	return true;
}

// The directory of path in the hierarchy as the mount shows it, into out (PATH_MAX bytes).
bool directory_in_mount(const cgroup_mount &mount, std::string_view path, char *out)
{
	size_t length = 0;
	if (mount.root != "/")
		path.remove_prefix(mount.root.size());
	return append(out, length, mount.mount_point, true) && append(out, length, path, false);
}

// The first mount of the hierarchy of controllers that shows path, from the mount table.
bool find_mount(std::string_view table, std::string_view controllers, std::string_view path, cgroup_mount &found)
{
	while (!table.empty()) {
		const cgroup_mount mount = parse_mount(next_piece(table, '\n'));
		if (mounts_hierarchy(mount, controllers) && lies_below(path, mount.root)) {
			found = mount;
			return true;
		}
	}
	return false;
}

// What stops a line of the target's cgroup entry from leading to a directory here.
enum class cgroup_fault { none, unreadable, outside, not_mounted };

// The directory, as this process sees it, of the target's cgroup for the line
// "ID:CONTROLLERS:PATH" of its cgroup entry, into directory (PATH_MAX bytes); the controllers
// and the path into controllers and path.
cgroup_fault place_cgroup_directory(std::string_view line, std::string_view table, char *directory,
				    std::string_view &controllers, std::string_view &path)
{
	const size_t first = line.find(':');
	const size_t second = line.find(':', first + 1);
	if (first == std::string_view::npos || second == std::string_view::npos)
		return cgroup_fault::unreadable;
	controllers = head(tail(line, first + 1), second - first - 1);
	path = tail(line, second + 1);
	if (!path.starts_with('/') || leaves_hierarchy(tail(path, 1)))
		return cgroup_fault::outside;
	cgroup_mount mount;
	if (!find_mount(table, controllers, path, mount))
		return cgroup_fault::not_mounted;
	return directory_in_mount(mount, path, directory) ? cgroup_fault::none : cgroup_fault::outside;
}

// The same, ending the run where the line leads nowhere.
void locate_cgroup_directory(std::string_view line, std::string_view table, char *directory,
			     std::string_view &controllers)
{
	std::string_view path;
	switch (place_cgroup_directory(line, table, directory, controllers, path)) {
	case cgroup_fault::none:
		return;
	case cgroup_fault::unreadable:
		errx(EXIT_FAILURE, _("cannot read the cgroup line '%.*s' of the target"), static_cast<int>(line.size()),
		     line.data());
	case cgroup_fault::outside:
		errx(EXIT_FAILURE, _("cgroup %.*s of the target lies outside its hierarchy"),
		     static_cast<int>(path.size()), path.data());
	case cgroup_fault::not_mounted:
		const std::string_view shown = controllers.empty() ? std::string_view("cgroup2") : controllers;
		errx(EXIT_FAILURE, _("cgroup hierarchy %.*s is not mounted here"), static_cast<int>(shown.size()),
		     shown.data());
	}
}

// Whether the small file name below dir begins with text.
bool file_begins_with(int dir, const char *name, std::string_view text)
{
	char start[16] = "";
	const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd < 0 ? -1 : read(fd, start, sizeof start);
	if (fd >= 0)
		close(fd);
	return n >= 0 && std::string_view(start, static_cast<size_t>(n)).starts_with(text);
}

// Whether a cgroup of the hierarchy of the controllers can be frozen at all: the unified
// hierarchy's, and the legacy freezer's.
bool may_freeze(std::string_view controllers)
{
	return controllers.empty() || list_holds(controllers, "freezer");
}

// Whether the cgroup in dir is frozen or freezing, as a paused container's is: a process that
// entered it would freeze too, beyond the reach even of SIGKILL, and one in it does not stop
// for ptrace. The legacy freezer's state says FROZEN or FREEZING then (THAWED otherwise: "FR"
// tells them apart in one read), the unified hierarchy's cgroup.freeze 1; neither hierarchy's
// root has the file, and is never frozen.
bool frozen(int dir, std::string_view controllers)
{
	if (controllers.empty())
		return file_begins_with(dir, "cgroup.freeze", "1");
	return may_freeze(controllers) && file_begins_with(dir, "freezer.state", "FR");
}

// The directory of the target's cgroup for a line of its cgroup entry, open; ends the run
// where it is frozen.
int open_unfrozen_directory(std::string_view line, std::string_view table, char *directory)
{
	std::string_view controllers;
	locate_cgroup_directory(line, table, directory, controllers);
	const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0 && frozen(dir, controllers))
		errx(EXIT_FAILURE, _("cannot enter the target: cgroup %s is frozen (a paused container)"), directory);
	return dir;
}

// Whether a user's joining of a cgroup was refused for want of permission: a user's rootless
// container sits in cgroups of the system's or another user's, which the runtime's own exec,
// run by that user, leaves too (root may join any).
bool left_to_a_user(int error)
{
	return (error == EACCES || error == EPERM || error == EROFS) && geteuid() != 0;
}

// Opens the cgroup.procs of the target's cgroup for the line "ID:CONTROLLERS:PATH" of its
// cgroup entry, and keeps its path for messages; -1 where a user may not join it.
int open_cgroup_directory(std::string_view line, std::string_view table, char *&kept_path)
{
	char directory[PATH_MAX];
	const int dir = open_unfrozen_directory(line, table, directory);
	const int fd = dir < 0 ? -1 : openat(dir, "cgroup.procs", O_WRONLY | O_CLOEXEC);
	if (fd < 0 && dir >= 0 && left_to_a_user(errno)) {
		close(dir);
		return -1;
	}
	if (fd < 0)
		err(EXIT_FAILURE, _("cannot join cgroup %s"), directory);
	close(dir);
	kept_path = strdup(directory);
	if (!kept_path)
		err(EXIT_FAILURE, "cannot allocate %zu bytes", strlen(directory) + 1);
	return fd;
}

// The cgroup entry of the process whose directory is dir_fd, open; -1 where it cannot be.
int open_cgroup_entry(int dir_fd)
{
	return openat(dir_fd, "cgroup", O_RDONLY | O_CLOEXEC);
}

// Calls for_each(line) for every line of the target's cgroup entry, open as cgroup_fd, with
// this process's mount table at hand.
template <typename action>
void for_each_cgroup_line(int cgroup_fd, const char *shown, action for_each)
{
	size_t size = 0;
	char *lines = read_whole_file(cgroup_fd, shown, size);
	char *mounts =
		read_whole_file(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC), "/proc/self/mountinfo", size);
	for (std::string_view rest = lines; !rest.empty();) {
		const std::string_view line = next_piece(rest, '\n');
		if (!line.empty())
			for_each(line, std::string_view(mounts));
	}
	free(lines);
	free(mounts);
}

} // namespace

cgroup_membership read_target_cgroups(int dir_fd, const char *shown)
{
	cgroup_membership membership;
	for_each_cgroup_line(open_cgroup_entry(dir_fd), shown, [&](std::string_view line, std::string_view mounts) {
		if (membership.count == max_hierarchies)
			errx(EXIT_FAILURE, _("the target is in more than %zu cgroup hierarchies"), max_hierarchies);
		membership.procs[membership.count] =
			open_cgroup_directory(line, mounts, membership.paths[membership.count]);
		if (membership.procs[membership.count] >= 0)
			membership.count++;
	});
	return membership;
}

void refuse_frozen_target(int dir_fd, const char *shown)
{
	for_each_cgroup_line(open_cgroup_entry(dir_fd), shown, [](std::string_view line, std::string_view mounts) {
		char directory[PATH_MAX];
		const int dir = open_unfrozen_directory(line, mounts, directory);
		if (dir >= 0)
			close(dir);
	});
}

bool in_frozen_cgroup(int dir_fd, const char *shown)
{
	const int fd = open_cgroup_entry(dir_fd);
	if (fd < 0)
		return false;
	bool found = false;
	for_each_cgroup_line(fd, shown, [&found](std::string_view line, std::string_view mounts) {
		char directory[PATH_MAX];
		std::string_view controllers;
		std::string_view path;
		if (found || place_cgroup_directory(line, mounts, directory, controllers, path) != cgroup_fault::none ||
		    !may_freeze(controllers))
			return;
		const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		found = dir >= 0 && frozen(dir, controllers);
		if (dir >= 0)
			close(dir);
	});
	return found;
}

void enter_cgroups(cgroup_membership &membership)
{
	for (size_t i = 0; i < membership.count; i++) {
		// "0" is the writer itself.
		if (write(membership.procs[i], "0", 1) != 1 && !left_to_a_user(errno))
			err(EXIT_FAILURE, _("cannot join cgroup %s"), membership.paths[i]);
		close_fd(membership.procs[i]);
	}
}

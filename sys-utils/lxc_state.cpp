// LXC's containers. LXC keeps no state file: each running container has a monitor process,
// whose only child is the container's first process. The system's monitor sits in a cgroup
// named for its container (lxc.monitor.NAME) at the top of a hierarchy; an unprivileged
// container's monitor sits below whatever cgroup its user was given, which nothing names, so
// for a user's container the monitor is found by the command line that LXC gives it,
// "[lxc monitor] STORE NAME", among the user's processes. Only the user could forge one, and
// a container's process is taken only where it lives in a user namespace that user made.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_places.h"
#include "runtime_state_parts.h"

namespace {

constexpr char lxc_store[] = "lxc";
// Where the cgroup of a system container's monitor may be, for each layout of the hierarchies.
constexpr const char *lxc_monitor_hierarchies[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/pids",
						   "/sys/fs/cgroup/systemd"};

// The pid of the system container name's monitor; 0 where none runs.
uint32_t system_monitor(const char *name)
{
	char path[PATH_MAX];
	for (const char *hierarchy : lxc_monitor_hierarchies) {
		snprintf(path, sizeof path, "%s/lxc.monitor.%s/cgroup.procs", hierarchy, name);
		if (const uint32_t monitor = first_number(path))
			return monitor;
	}
	return 0;
}

// The monitors of a user's containers, found once for the places looked in: each process of
// the user's whose command line LXC set to "[lxc monitor] STORE NAME".
struct users_monitor {
	uint32_t pid;
	char name[NAME_MAX + 1];
};
users_monitor users_monitors[64];
size_t users_monitor_count = 0;
unsigned users_monitors_generation = ~0U;

// The container name that the command line of the process dir (in /proc) says it monitors,
// in the store; false where it is no LXC monitor of that store.
bool monitors(int dir, const char *store, char (&name)[NAME_MAX + 1])
{
	char line[PATH_MAX + NAME_MAX + 32];
	const int fd = openat(dir, "cmdline", O_RDONLY | O_CLOEXEC);
	const ssize_t length = fd < 0 ? -1 : read(fd, line, sizeof line - 1);
	if (fd >= 0)
		close(fd);
	if (length <= 0)
		return false;
	line[length] = '\0';
	char opening[PATH_MAX + 32];
	snprintf(opening, sizeof opening, "[lxc monitor] %s ", store);
	const size_t opening_length = strlen(opening);
	return strncmp(line, opening, opening_length) == 0 &&
	       static_cast<size_t>(snprintf(name, sizeof name, "%s", line + opening_length)) < sizeof name;
}

void find_users_monitors(const char *store, uint32_t uid)
{
	users_monitor_count = 0;
	users_monitors_generation = places_generation();
	const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *all = proc < 0 ? nullptr : fdopendir(proc);
	while (const dirent *entry = all ? readdir(all) : nullptr) {
		struct stat status {};
		users_monitor &found = users_monitors[users_monitor_count];
		if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || fstatat(proc, entry->d_name, &status, 0) != 0 ||
		    status.st_uid != uid || users_monitor_count == std::size(users_monitors))
			continue;
		const int dir = openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir >= 0 && monitors(dir, store, found.name)) {
			found.pid = static_cast<uint32_t>(strtoul(entry->d_name, nullptr, 10));
			users_monitor_count++;
		}
		if (dir >= 0)
			close(dir);
	}
	if (all)
		closedir(all);
}

// The pid of the monitor of the user's container name in the LXC directory store; 0 where
// none runs.
uint32_t user_monitor(const char *store, const char *name, uint32_t uid)
{
	if (users_monitors_generation != places_generation())
		find_users_monitors(store, uid);
	for (size_t i = 0; i < users_monitor_count; i++) {
		if (strcmp(users_monitors[i].name, name) == 0)
			return users_monitors[i].pid;
	}
	return 0;
}

// The container name of the LXC directory store, running where its monitor has a child.
// Named also where it does not run.
bool read_lxc_container(const char *store, const char *name, container &found)
{
	found.runtime = found.state_owner = "lxc";
	snprintf(found.id, sizeof found.id, "%s", name);
	snprintf(found.name, sizeof found.name, "%s", name);
	if (static_cast<size_t>(snprintf(found.configuration, sizeof found.configuration, "%s/%s/config", store,
					 name)) >= sizeof found.configuration)
		found.configuration[0] = '\0';
	const runtime_places &places = places_looked_in();
	const uint32_t monitor = places.of_a_user ? user_monitor(store, name, places.uid) : system_monitor(name);
	if (monitor == 0)
		return false;
	char path[PATH_MAX];
	snprintf(path, sizeof path, "/proc/%u/task/%u/children", monitor, monitor);
	found.pid = first_number(path);
	found.parent = monitor;
	return found.pid > 0;
}

} // namespace

void visit_lxc_containers(const search &wanted)
{
	char store[PATH_MAX];
	if (!in_data(store, lxc_store)[0])
		return;
	if (wanted.word) {
		container found;
		if (plain_name(wanted.word, strlen(wanted.word)) && exists(store, wanted.word, "config") &&
		    read_lxc_container(store, wanted.word, found))
			deliver(found, wanted.visit, wanted.context);
		return;
	}
	for_each_entry(store, [&](const char *name, int) {
		container found;
		if (read_lxc_container(store, name, found))
			deliver(found, wanted.visit, wanted.context);
	});
}

void visit_stopped_lxc_containers(container_visitor visit, void *context)
{
	char store[PATH_MAX];
	if (!in_data(store, lxc_store)[0])
		return;
	for_each_entry(store, [&](const char *name, int) {
		container found;
		if (!exists(store, name, "config") || read_lxc_container(store, name, found))
			return;
		found.pid = 0;
		deliver(found, visit, context);
	});
}

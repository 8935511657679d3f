// The view of a named network namespace that its users expect from the names below
// /run/netns: a mount namespace of the program's own in which /sys shows the network
// namespace's devices (a sysfs instance takes its network view from the mounter's network
// namespace) and each file of /etc/netns/NAME stands over the file of the same name in /etc
// (resolv.conf, hosts and the like, kept there for that namespace). The caller's mounts are
// untouched: / is made a slave first, so that nothing propagates back.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "command.h"
#include "network_view.h"
#include "translate.h"

namespace {

constexpr char per_namespace_files[] = "/etc/netns";

// A sysfs of the network namespace joined, in place of the one at /sys, read-only where that
// was. Where none was mounted, the new one is all the same.
void remount_sys(const char *name)
{
	struct statvfs sys = {};
	const unsigned long read_only = statvfs("/sys", &sys) == 0 && (sys.f_flag & ST_RDONLY) ? MS_RDONLY : 0;
	umount2("/sys", MNT_DETACH);
	if (mount(name, "/sys", "sysfs", read_only, nullptr) != 0)
		err(EXIT_FAILURE, _("cannot mount /sys for network namespace %s"), name);
}

// Each file of /etc/netns/NAME over the file of /etc of its name. One that cannot be bound
// (nothing of that name in /etc) is reported and left out, the rest still bound.
void bind_files_over_etc(const char *name)
{
	char dir_path[PATH_MAX];
	snprintf(dir_path, sizeof dir_path, "%s/%s", per_namespace_files, name);
	DIR *dir = opendir(dir_path);
	if (!dir) {
		if (errno != ENOENT)
			warn(_("cannot read %s"), dir_path);
		return;
	}
	while (const dirent *entry = readdir(dir)) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		char source[sizeof dir_path + NAME_MAX + 1];
		char over[sizeof "/etc/" + NAME_MAX];
		snprintf(source, sizeof source, "%s/%s", dir_path, entry->d_name);
		snprintf(over, sizeof over, "/etc/%s", entry->d_name);
		if (mount(source, over, nullptr, MS_BIND, nullptr) != 0)
			warn(_("cannot bind %s over %s"), source, over);
	}
	closedir(dir);
}

} // namespace

void enter_network_view(const char *name)
{
	if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
		err(EXIT_FAILURE, _("cannot make a mount namespace for network namespace %s"), name);
	remount_sys(name);
	bind_files_over_etc(name);
}

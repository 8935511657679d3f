// A debug session's view from the new mount API (Linux 5.2; mount_setattr 5.12): its root a
// tmpfs made detached, filled, and given its mounts as clones of the host's tool directories
// (taken before anything is joined) and of the target's root, /proc and /dev (taken in the
// target's mount namespace, which cloning leaves as it is), and a sysfs made in the target's
// network namespace. Then a copy of the target's mount namespace of the session's own gets
// that root on top of its own and pivots to it, the rest of the copy detached.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/magic.h>

#include "command.h"
#include "debug_view_parts.h"
#include "enter.h"

namespace {

// Whether the kernel, or a seccomp filter, refuses the call that failed as unknown.
bool refused_as_unknown()
{
	return errno == ENOSYS || errno == EPERM;
}

// A detached file system of type, with the option mode (or none) and the attributes.
int new_file_system(const char *type, const char *mode, unsigned attributes)
{
	const int context = fsopen(type, FSOPEN_CLOEXEC);
	if (context < 0)
		return -1;
	if ((mode && fsconfig(context, FSCONFIG_SET_STRING, "mode", mode, 0) != 0) ||
	    fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
		close(context);
		return -1;
	}
	const int mount_fd = fsmount(context, FSMOUNT_CLOEXEC, attributes);
	close(context);
	return mount_fd;
}

// A detached clone of the mount tree at path below dir (of dir itself where path is "").
int clone_tree(int dir, const char *path)
{
	return open_tree(dir, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | (path[0] ? 0 : AT_EMPTY_PATH));
}

// A clone of the target's mount at path below its root, taken in its mount namespace.
int clone_from_target(const char *path, const char *shown)
{
	const int clone = clone_tree(root_fd, path);
	if (clone < 0)
		cannot_make(shown);
	return clone;
}

// The target's /proc: a proc file system's root, and so the view of its PID namespace.
int clone_target_proc()
{
	const int proc = clone_from_target("proc", "/proc");
	struct statfs file_system = {};
	struct stat root_of_it = {};
	if (fstatfs(proc, &file_system) != 0 || file_system.f_type != PROC_SUPER_MAGIC ||
	    fstat(proc, &root_of_it) != 0 || root_of_it.st_ino != 1) {
		errno = EINVAL;
		cannot_make("/proc");
	}
	return proc;
}

// Attaches the detached mount piece at path below the view's root; read-only where asked.
void attach(int piece, int root, const char *path, bool read_only)
{
	if (piece < 0)
		return;
	mount_attr attributes = {};
	attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
	const bool flags_set = !read_only || mount_setattr(piece, "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes,
							   sizeof attributes) == 0;
	if (!flags_set && !refused_as_unknown())
		cannot_make(path);
	if (move_mount(piece, "", root, path, MOVE_MOUNT_F_EMPTY_PATH) != 0)
		cannot_make(path);
	close(piece);
	// Before Linux 5.12: the mount itself, once it is attached.
	char attached[longest_host_directory];
	snprintf(attached, sizeof attached, "/%s", path);
	if (!flags_set &&
	    mount(nullptr, attached, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
		cannot_make(attached);
}

// Clones of the host's directories that the view holds, to be attached at the same paths.
struct host_clone {
	char path[longest_host_directory];
	int clone;
};
host_clone host_clones[24];
size_t host_clone_count;
bool host_clone_refused; // the kernel or a seccomp filter refused the clone

void clone_host_directory(const char *path)
{
	if (host_clone_count == std::size(host_clones)) {
		errno = E2BIG;
		cannot_make(path);
	}
	host_clone &taken = host_clones[host_clone_count];
	snprintf(taken.path, sizeof taken.path, "%s", path);
	taken.clone = clone_tree(AT_FDCWD, path);
	if (taken.clone < 0 && refused_as_unknown()) {
		host_clone_refused = true;
		return;
	}
	if (taken.clone < 0)
		cannot_make(path);
	host_clone_count++;
}

// Makes root the root of a mount namespace of the session's own, copied from the current one
// (the target's), and detaches everything else of the copy.
void take_as_root(int root)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		cannot_make("/");
	if (move_mount(root, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0 || fchdir(root) != 0 ||
	    syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
		cannot_make("/");
}

} // namespace

bool build_view_with_mount_api()
{
	const int root = new_file_system("tmpfs", "0755", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
	if (root < 0 && refused_as_unknown())
		return false;
	const int tmp = new_file_system("tmpfs", "1777", MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
	if (root < 0 || tmp < 0)
		cannot_make("/");
	lay_out_view_root(root, clone_host_directory);
	if (host_clone_refused) {
		for (size_t i = 0; i < host_clone_count; i++)
			close(host_clones[i].clone);
		close(root);
		close(tmp);
		return false;
	}
	join_namespaces(~(CLONE_NEWUSER | CLONE_NEWNS));
	// sysfs shows the network namespace of the process that makes it.
	int sys = new_file_system("sysfs", nullptr,
				  MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
	join_namespaces(CLONE_NEWNS);
	const int container = clone_from_target("", debug_root);
	const int proc = clone_target_proc();
	const int dev = clone_tree(root_fd, "dev");
	if (sys < 0)
		sys = clone_from_target("sys", "/sys");
	close_fd(root_fd);
	take_as_root(root);
	const int view = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	for (size_t i = 0; i < host_clone_count; i++)
		attach(host_clones[i].clone, view, host_clones[i].path + 1, true);
	attach(proc, view, "proc", false);
	attach(sys, view, "sys", false);
	attach(dev, view, "dev", false);
	attach(tmp, view, "tmp", false);
	attach(container, view, debug_root + 1, false);
	close(view);
	close(root);
	// Nothing is added to the view's root from here on.
	if (mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
		cannot_make("/");
	return true;
}

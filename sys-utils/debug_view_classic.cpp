// A debug session's view from mount(2) alone, where the kernel or a seccomp filter refuses the
// new mount API. mount(2) binds nothing of another mount namespace, so the host's tools and
// the container's mounts cannot meet in one: the tools get a mount namespace of their own,
// copied from the host's, whose root is a tmpfs holding them alone (read-only) and the view's
// /etc, and the program holds a descriptor of that root, at a number that the links of the
// view's /usr, /bin… and /etc name (/proc/self/fd/N/usr), and one of that mount namespace
// (N + 1), which keeps its mounts: a mount namespace that no process and no descriptor holds
// any longer loses them. Its root's ".." leads nowhere: it is the root of its namespace, and
// no process of the container's may join it without the caller's privileges. The view itself is a copy of the target's mount namespace with
// a tmpfs on top of its root, reached as "/.." (a walk up from the root steps into the mount
// on top of it) until it becomes the root, as with the new API.
//
// A tool that closes every descriptor it does not know before it starts another program
// leaves that program without the host's tools.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/magic.h>

#include "command.h"
#include "debug_view_parts.h"
#include "descriptors.h"
#include "enter.h"

namespace {

// Above the numbers that programs and scripts use for their own (bash takes 255, flock(1)
// recipes 200).
constexpr int tools_descriptor_floor = 1000;

// Makes a mount namespace of this process's own, copied from its current one, with a tmpfs on
// top of its root; the tmpfs's root, as "/.." names it.
int own_namespace_with_new_root()
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("tmpfs", "/", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
		cannot_make("/");
	const int root = open("/..", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		cannot_make("/");
	return root;
}

// Makes root the root of the mount namespace, the rest detached, and read-only.
void pivot_to(int root)
{
	if (fchdir(root) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
	    chdir("/") != 0 ||
	    mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
		cannot_make("/");
	close(root);
}

// Binds the host's directory at path, read-only, at the same path below the new root (made
// already).
void bind_read_only(const char *path)
{
	char to[longest_host_directory + 3];
	snprintf(to, sizeof to, "/..%s", path);
	if (mount(path, to, nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
	    mount(nullptr, to, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
		cannot_make(path);
}

// The host's tools in a mount namespace of their own (this process's, from now on); the
// descriptor of its root that the program keeps.
int make_tool_namespace()
{
	const int root = own_namespace_with_new_root();
	const int space = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
	lay_out_view_root(root, bind_read_only);
	pivot_to(root);
	const int tools = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	const int kept = tools < 0 || space < 0 ? -1 : fcntl(tools, F_DUPFD, tools_descriptor_floor);
	if (kept < 0 || dup2(space, kept + 1) != kept + 1)
		cannot_make("/usr");
	close(tools);
	close(space);
	keep_for_the_program(kept, kept + 1);
	return kept;
}

// A link named name in dir to name below the host's tools.
void link_to_tools(int dir, int tools, const char *name)
{
	char target[64];
	snprintf(target, sizeof target, "/proc/self/fd/%d/%s", tools, name);
	if (symlinkat(target, dir, name) != 0)
		cannot_make(name);
}

// Binds the target's mount at path (below its root, the current root) at the same path below
// the view's root; where the target has none there, and may lack it, leaves it out.
void bind_from_target(const char *path, unsigned long flags, bool required)
{
	char to[32];
	snprintf(to, sizeof to, "/..%s", path);
	if (mount(path, to, nullptr, MS_BIND | flags, nullptr) != 0 && (required || errno != ENOENT))
		cannot_make(path);
}

// The target's /proc, checked to be a proc file system's root.
void bind_target_proc()
{
	struct statfs file_system = {};
	struct stat root_of_it = {};
	if (statfs("/proc", &file_system) != 0 || file_system.f_type != PROC_SUPER_MAGIC ||
	    stat("/proc", &root_of_it) != 0 || root_of_it.st_ino != 1) {
		errno = EINVAL;
		cannot_make("/proc");
	}
	bind_from_target("/proc", MS_REC, true);
}

// The target's root, with every mount below it, at the container's place. The recursive bind
// copies the view's own root too, which sits on the target's: that copy is detached again.
void bind_target_root(int view)
{
	char to[32];
	snprintf(to, sizeof to, "/..%s", debug_root);
	if (mount("/", to, nullptr, MS_BIND | MS_REC, nullptr) != 0)
		cannot_make(debug_root);
	struct stat placed = {};
	struct stat own = {};
	if (stat(to, &placed) != 0 || fstat(view, &own) != 0)
		cannot_make(debug_root);
	if (placed.st_dev == own.st_dev && umount2(to, MNT_DETACH) != 0)
		cannot_make(debug_root);
}

} // namespace

void build_view_with_classic_mounts()
{
	const int tools = make_tool_namespace();
	join_namespaces(~(CLONE_NEWUSER | CLONE_NEWNS));
	join_namespaces(CLONE_NEWNS);
	close_fd(root_fd);
	const int view = own_namespace_with_new_root();
	for (const char *point : view_mount_points) {
		if (mkdirat(view, point, 0755) != 0)
			cannot_make("/");
	}
	link_to_tools(view, tools, "etc");
	for (const char *name : tool_directories) {
		struct stat entry = {};
		if (fstatat(tools, name, &entry, AT_SYMLINK_NOFOLLOW) == 0)
			link_to_tools(view, tools, name);
	}
	bind_target_proc();
	bind_from_target("/dev", MS_REC, false);
	// sysfs shows the network namespace of the process that mounts it.
	if (mount("sysfs", "/../sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
		bind_from_target("/sys", MS_REC, false);
	if (mount("tmpfs", "/../tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
		cannot_make("/tmp");
	bind_target_root(view);
	pivot_to(view);
}

// Confinement (--confine): giving the program what the target has of privilege, in the one
// order that works. The ids are set while the capabilities allow it (kept across the change),
// then the limits and the bounding set while they may still be raised or dropped, then the
// capability sets and the ambient set, then no_new_privs; the seccomp filters come last, so
// that they hold for the exec itself. Before all that, vorlane guards itself against the
// target (see guard_against_the_target()).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "command.h"
#include "confine.h"
#include "translate.h"

namespace {

// Whether the files at the two paths are one (same device and inode).
bool same_file(const char *a, const char *b)
{
	struct stat first = {};
	struct stat second = {};
	return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
	       first.st_ino == second.st_ino;
}

// Whether this process runs from a sealed copy of itself, made by run_from_sealed_copy().
bool running_from_sealed_copy()
{
	const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	const int seals = fd < 0 ? -1 : fcntl(fd, F_GET_SEALS);
	if (fd >= 0)
		close(fd);
	return seals >= 0 && (seals & F_SEAL_WRITE) != 0;
}

// Runs this program again, with the same command line, from a copy in memory that nobody can
// change: /proc/self/exe then leads to the copy, never to the installed file.
[[noreturn]] void run_from_sealed_copy(char *argv[])
{
	struct stat size = {};
	const int source = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	const int copy = memfd_create("vorlane", MFD_CLOEXEC | MFD_ALLOW_SEALING);

	if (source < 0 || copy < 0 || fstat(source, &size) != 0)
		err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
	for (off_t left = size.st_size; left > 0;) {
		const ssize_t n = sendfile(copy, source, nullptr, static_cast<size_t>(left));
		if (n <= 0)
			err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
		left -= n;
	}
	close(source);
	if (fcntl(copy, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
		err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
	fexecve(copy, argv, environ);
	err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
}

void set_capabilities(uint64_t effective, uint64_t permitted, uint64_t inheritable)
{
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2] = {};
	for (int half = 0; half < 2; half++) {
		data[half].effective = static_cast<uint32_t>(effective >> (32 * half));
		data[half].permitted = static_cast<uint32_t>(permitted >> (32 * half));
		data[half].inheritable = static_cast<uint32_t>(inheritable >> (32 * half));
	}
	if (syscall(SYS_capset, &header, data) != 0)
		err(EXIT_FAILURE, _("cannot set the capabilities"));
}

// This process's permitted and inheritable sets.
void get_capabilities(uint64_t &permitted, uint64_t &inheritable)
{
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2] = {};
	if (syscall(SYS_capget, &header, data) != 0)
		err(EXIT_FAILURE, _("cannot set the capabilities"));
	permitted = data[0].permitted | static_cast<uint64_t>(data[1].permitted) << 32;
	inheritable = data[0].inheritable | static_cast<uint64_t>(data[1].inheritable) << 32;
}

// Whether this process already has exactly the groups given. (On the heap: the child may run
// on a small stack of its own.)
bool has_groups(const confinement &confined)
{
	const int count = getgroups(0, nullptr);
	if (count < 0 || static_cast<size_t>(count) != confined.group_count)
		return false;
	auto *current = static_cast<gid_t *>(calloc(confined.group_count + 1, sizeof(gid_t)));
	const bool same = current && getgroups(count, current) == count &&
			  memcmp(current, confined.groups, confined.group_count * sizeof *current) == 0;
	free(current);
	return same;
}

// Sets groups and ids, keeping the permitted capabilities across the change.
void set_ids(const confinement &confined)
{
	if (prctl(PR_SET_KEEPCAPS, 1) != 0)
		err(EXIT_FAILURE, _("cannot set the capabilities"));
	// A user namespace whose setgroups file says "deny" refuses setgroups for good; the groups
	// may be right already.
	if (setgroups(confined.group_count, confined.groups) != 0 && !(errno == EPERM && has_groups(confined)))
		err(EXIT_FAILURE, _("setgroups failed"));
	if (setresgid(confined.gids[0], confined.gids[1], confined.gids[2]) != 0)
		err(EXIT_FAILURE, _("setresgid failed"));
	setfsgid(confined.gids[3]);
	if (static_cast<uint32_t>(setfsgid(UINT32_MAX)) != confined.gids[3])
		errx(EXIT_FAILURE, _("setresgid failed"));
	if (setresuid(confined.uids[0], confined.uids[1], confined.uids[2]) != 0)
		err(EXIT_FAILURE, _("setresuid failed"));
	setfsuid(confined.uids[3]);
	if (static_cast<uint32_t>(setfsuid(UINT32_MAX)) != confined.uids[3])
		errx(EXIT_FAILURE, _("setresuid failed"));
	// A change of ids may make the process dumpable again.
	prctl(PR_SET_DUMPABLE, 0);
}

// Only CAP_SYS_RESOURCE may raise a hard limit. Without it, a limit of the target's above
// this process's own is kept at this process's: the program is then held tighter than the
// target, never looser.
void set_limits(const confinement &confined)
{
	for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
		const auto kind = static_cast<__rlimit_resource>(resource);
		rlimit limit = confined.limits[resource];
		rlimit own = {};
		if (setrlimit(kind, &limit) == 0)
			continue;
		if (errno != EPERM || getrlimit(kind, &own) != 0)
			err(EXIT_FAILURE, _("cannot set the resource limits"));
		limit.rlim_max = std::min(limit.rlim_max, own.rlim_max);
		limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
		if (setrlimit(kind, &limit) != 0)
			err(EXIT_FAILURE, _("cannot set the resource limits"));
	}
}

void drop_from_bounding_set(uint64_t kept)
{
	for (int capability = 0; prctl(PR_CAPBSET_READ, capability) >= 0; capability++) {
		if (capability >= 64 || !(kept >> capability & 1)) {
			if (prctl(PR_CAPBSET_DROP, capability) != 0)
				err(EXIT_FAILURE, _("cannot set the capabilities"));
		}
	}
}

void set_ambient(uint64_t ambient)
{
	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
		err(EXIT_FAILURE, _("cannot set the capabilities"));
	for (int capability = 0; capability < 64; capability++) {
		if ((ambient >> capability & 1) && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0)
			err(EXIT_FAILURE, _("cannot set the capabilities"));
	}
}

// Installing a filter needs no_new_privs or CAP_SYS_ADMIN. A target with neither has its
// filters installed while this process still holds the capability, before the capability sets
// become the target's; those later steps then pass through the filters already.
bool filters_go_first(const confinement &confined)
{
	return !confined.no_new_privs && !(confined.effective >> CAP_SYS_ADMIN & 1);
}

void install_filters(const confinement &confined)
{
	for (size_t i = 0; i < confined.filter_count; i++) {
		const seccomp_copy &copy = confined.filters[i];
		const unsigned flags = copy.logs ? SECCOMP_FILTER_FLAG_LOG : 0;
		if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &copy.program) != 0)
			err(EXIT_FAILURE, _("cannot install the seccomp filters"));
	}
}

// A working directory outside the root is one the kernel cannot name from the root: getcwd
// fails for it.
void require_working_directory_inside_root()
{
	char *path = getcwd(nullptr, 0);
	if (!path && errno == ENOENT)
		errx(EXIT_FAILURE, _("the working directory lies outside the root: give --wd"));
	if (!path)
		err(EXIT_FAILURE, _("cannot open current working directory"));
	free(path);
}

} // namespace

void guard_against_the_target(char *argv[])
{
	if (target_pid == 0)
		errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), "--confine");
	prctl(PR_SET_DUMPABLE, 0);
	char theirs[sizeof "/proc/4294967295/ns/user"];
	snprintf(theirs, sizeof theirs, "/proc/%u/ns/user", target_pid);
	if (!same_file(theirs, "/proc/self/ns/user"))
		return;
	if (!running_from_sealed_copy())
		run_from_sealed_copy(argv);
	// An exec through a descriptor names the process after the descriptor's number.
	prctl(PR_SET_NAME, program_invocation_short_name);
}

void confine_program(const confinement &confined)
{
	uint64_t permitted = 0;
	uint64_t inheritable = 0;

	require_working_directory_inside_root();
	set_ids(confined);
	// The change of ids cleared the effective set; the permitted one was kept.
	get_capabilities(permitted, inheritable);
	set_capabilities(permitted, permitted, inheritable);
	set_capabilities(permitted, permitted, confined.inheritable);
	set_limits(confined);
	drop_from_bounding_set(confined.bounding);
	if (confined.no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		err(EXIT_FAILURE, _("cannot set no_new_privs"));
	if (filters_go_first(confined))
		install_filters(confined);
	set_capabilities(confined.effective, confined.permitted, confined.inheritable);
	set_ambient(confined.ambient);
}

void install_target_filters(const confinement &confined)
{
	if (!filters_go_first(confined))
		install_filters(confined);
}

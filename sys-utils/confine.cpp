// Confinement (--confine): giving the program what the target has of privilege, in the one
// order that works. The ids are set while the capabilities allow it (kept across the change),
// then the limits and the bounding set while they may still be raised or dropped, securebits
// while they may still be set, no_new_privs, then the capability sets and the ambient set; the
// seccomp filters come last, so that they hold for everything after. All of it is done before
// the program's process is made (see relay.cpp): the target may see that process, and it must
// hold no more than the target from its first moment. Before all that, vorlane guards itself
// against the target (see guard_against_the_target()).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/nsfs.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "command.h"
#include "confine.h"
#include "descriptors.h"
#include "sealed_start.h"
#include "target.h"
#include "translate.h"

namespace {

// The whole of the entry name of the target's directory dir (a small file).
std::string_view target_entry(int dir, const char *name)
{
	char shown[PATH_MAX];
	size_t size = 0;
	if (snprintf(shown, sizeof shown, "%s/%s", shown_target(), name) < 0)
		shown[0] = '\0';
	const char *text = read_whole_file(openat(dir, name, O_RDONLY | O_CLOEXEC), shown, size);
	return {text, size};
}

// Whether an id of the target's user namespace owns the file of this process, so that the
// container's root could write it.
bool target_may_own_binary()
{
	struct stat binary = {};
	char path[sizeof "/proc/4294967295"];
	snprintf(path, sizeof path, "/proc/%u", target_pid);
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0 || stat("/proc/self/exe", &binary) != 0)
		err(EXIT_FAILURE, _("cannot open %s"), shown_target());
	uint32_t owner = binary.st_uid;
	uint32_t group = binary.st_gid;
	const bool may_own = shares_callers_user_namespace(dir) || map_into(target_entry(dir, "uid_map"), owner) ||
			     map_into(target_entry(dir, "gid_map"), group);
	close(dir);
	return may_own;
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

// Sets groups and ids, keeping the permitted capabilities across the change.
void set_ids(const confinement &confined)
{
	if (prctl(PR_SET_KEEPCAPS, 1) != 0)
		err(EXIT_FAILURE, _("cannot set the capabilities"));
	if (!confined.groups_settled && setgroups(confined.group_count, confined.groups) != 0)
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

// Dropping a capability that is gone already succeeds; the first number beyond the kernel's
// last capability is refused (EINVAL), and ends the drops.
void drop_from_bounding_set(uint64_t kept)
{
	for (int capability = 0; capability < 64; capability++) {
		if (kept >> capability & 1)
			continue;
		if (prctl(PR_CAPBSET_DROP, capability) != 0) {
			if (errno == EINVAL)
				return;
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
	if (!path && errno == ENOENT && wd_given)
		errx(EXIT_FAILURE, _("the working directory lies outside the root"));
	if (!path && errno == ENOENT)
		errx(EXIT_FAILURE, _("the working directory lies outside the root: give --wd"));
	if (!path)
		err(EXIT_FAILURE, _("cannot open current working directory"));
	free(path);
}

// The caller's session keyring holds the caller's keys: the program gets an empty one of its
// own, as a container's processes have. Where the kernel has no keys, or a seccomp filter of
// this process's refuses keyctl (the program inherits that filter), no key is in reach anyway.
void join_session_keyring_of_its_own()
{
	if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS && errno != EPERM)
		err(EXIT_FAILURE, _("cannot give the program a session keyring of its own"));
}

// Securebits cannot be read from another process. Where the target is no root, a set-user-ID
// root program (or an exec after setuid(0)) could give it capabilities unless it holds
// SECBIT_NOROOT: the program holds it, locked, whether or not the target does, and so never
// gains by such an exec more than the target could.
void set_securebits(const confinement &confined)
{
	if (confined.uids[0] == 0 || confined.uids[1] == 0)
		return;
	if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0)
		err(EXIT_FAILURE, _("cannot set the capabilities"));
}

// Whether the target's processes may see this one: its PID namespace is this process's own or
// one above it. Where the kernel cannot tell (before Linux 4.9), they may.
bool target_sees_this_process()
{
	struct stat target = {};
	char path[sizeof "/proc/4294967295/ns/pid"];
	snprintf(path, sizeof path, "/proc/%u/ns/pid", target_pid);
	if (stat(path, &target) != 0)
		err(EXIT_FAILURE, _("cannot open %s"), shown_target());
	int level = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
	bool seen = level < 0;
	while (level >= 0) {
		struct stat own = {};
		if (fstat(level, &own) != 0 || (own.st_dev == target.st_dev && own.st_ino == target.st_ino)) {
			seen = true;
			break;
		}
		// EPERM at the top, or where the namespace above is out of this one's sight.
		const int above = ioctl(level, NS_GET_PARENT);
		seen = above < 0 && errno != EPERM;
		close(level);
		level = above;
	}
	if (level >= 0)
		close(level);
	return seen;
}

} // namespace

void guard_against_the_target(char *argv[])
{
	if (target_pid == 0)
		errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), "--confine");
	if (running_from_sealed_copy()) {
		// An exec through a descriptor names the process after the descriptor's number.
		prctl(PR_SET_NAME, program_invocation_short_name);
		return;
	}
	if (!target_may_own_binary())
		return;
	// The program's process alone is seen (and a debug session's reaper), where its PID
	// namespace is below this one's: the start stub makes it.
	if (!start_stub_available() || target_sees_this_process())
		run_from_sealed_copy(argv);
	program_starts_sealed = true;
}

void settle_groups_before_joining(confinement &confined)
{
	if (!confined.groups_before_joining)
		return;
	if (setgroups(confined.group_count, confined.groups_before_joining) != 0)
		err(EXIT_FAILURE, _("setgroups failed"));
	confined.groups_settled = true;
}

void take_target_oom_score(const confinement &confined)
{
	char value[sizeof "-2147483648"];
	const int length = snprintf(value, sizeof value, "%d", confined.oom_score_adj);
	const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, value, static_cast<size_t>(length)) != length) {
		// Only a lower one can be refused (EACCES), and this process's higher one is the safer.
		if (errno != EACCES)
			err(EXIT_FAILURE, _("cannot set the OOM score adjustment"));
	}
	close(fd);
}

void take_target_ids(const confinement &confined)
{
	require_working_directory_inside_root();
	set_ids(confined);
}

void confine_program(const confinement &confined)
{
	uint64_t permitted = 0;
	uint64_t inheritable = 0;

	// The change of ids cleared the effective set; the permitted one was kept.
	get_capabilities(permitted, inheritable);
	set_capabilities(permitted, permitted, inheritable);
	set_capabilities(permitted, permitted, confined.inheritable);
	join_session_keyring_of_its_own();
	// Every descriptor above standard error is the caller's: a directory among them would
	// lead out of the container.
	close_descriptors_above_stderr();
	set_limits(confined);
	drop_from_bounding_set(confined.bounding);
	set_securebits(confined);
	if (confined.no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		err(EXIT_FAILURE, _("cannot set no_new_privs"));
	if (filters_go_first(confined))
		install_filters(confined);
	set_capabilities(confined.effective, confined.permitted, confined.inheritable);
	set_ambient(confined.ambient);
	if (!filters_go_first(confined))
		install_filters(confined);
}

// Reading the target. Its directory below /proc is opened once, at the first entry needed, and
// every entry is opened through it: should the target end and its pid be taken by another
// process, the next open fails instead of mixing two processes. Everything is read before
// anything is joined, while /proc and the file systems are still the caller's, and the
// directory is let go of before the first join.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "container_checks.h"
#include "containers.h"
#include "target.h"
#include "translate.h"

namespace {

int target_dir_fd = -1; // /proc/<target_pid>, pinned by the first entry taken from it

// The target's directory, opened at the first call; -1 with errno set when it cannot be.
int pinned_target_directory()
{
	if (target_dir_fd < 0) {
		char dir[sizeof "/proc/4294967295"];
		snprintf(dir, sizeof dir, "/proc/%u", target_pid);
		target_dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	}
	return target_dir_fd;
}

// The target's directory, for a reader that opens its entries itself; ends the run with
// "cannot open <shown>" when it cannot be opened.
int required_target_directory(const char *shown)
{
	const int dir = pinned_target_directory();
	if (dir < 0)
		err(EXIT_FAILURE, _("cannot open %s"), shown);
	return dir;
}

// Opens the entry name of the target. Returns -1 with errno set on failure.
int open_target_entry(const char *name, int flags)
{
	const int dir = pinned_target_directory();
	return dir < 0 ? -1 : openat(dir, name, flags);
}

// The entry name of the target as messages name it however it is opened (see
// shown_target()); ends the run when there is no target.
void name_target_entry(const char *name, char (&path)[PATH_MAX])
{
	if (target_pid == 0)
		errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), name);
	// A message may show a long name cut short.
	if (snprintf(path, sizeof path, "%s/%s", shown_target(), name) < 0)
		path[0] = '\0';
}

// A user namespace whose setgroups file says "deny" refuses setgroups for good, so there is
// nothing to drop. Read here: afterwards /proc may be the target's, where this process cannot
// find itself.
bool setgroups_denied_in_target()
{
	char state[sizeof "deny"] = "";
	const int fd = open_target_entry("setgroups", named_file_flags);

	if (fd < 0)
		return false;
	const bool denied = read(fd, state, sizeof state) == sizeof state && memcmp(state, "deny\n", sizeof state) == 0;
	close(fd);
	return denied;
}

// Whether the namespace behind fd is the caller's own of that kind; own_dir is /proc/self,
// opened once for all kinds. A namespace's inode number is its identity, and the caller's
// entry names it ("net:[4026531840]") without the look-up that a stat of the entry costs.
bool callers_own(const namespace_slot &slot, int fd, int &own_dir)
{
	struct stat theirs = {};
	char ours[64];

	if (own_dir < 0)
		own_dir = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
	const ssize_t length = readlinkat(own_dir, slot.name, ours, sizeof ours - 1);
	if (length <= 0 || fstat(fd, &theirs) != 0)
		return false;
	ours[length] = '\0';
	const char *number = strchr(ours, '[');
	return number && strtoull(number + 1, nullptr, 10) == theirs.st_ino;
}

// Requests without a name are fulfilled from the target only now, so a kind given once with
// a file and once without always comes from the target, whatever the order. --all takes every
// kind that has no file, but none that the caller shares with the target: joining one's own
// user namespace is refused by the kernel, and joining any other of one's own changes nothing.
bool open_target_namespaces()
{
	bool user_namespace_joined = false;
	int own_dir = -1;

	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		const bool requested = requested_namespaces & slot->nstype;
		if (!requested && !(all_namespaces && slot->fd < 0))
			continue;
		open_target_descriptor(slot->fd, slot->name, nullptr, named_file_flags);
		if (!requested && callers_own(*slot, slot->fd, own_dir)) {
			close_fd(slot->fd);
			continue;
		}
		if (slot->nstype == CLONE_NEWUSER)
			user_namespace_joined = true;
	}
	close_fd(own_dir);
	return user_namespace_joined;
}

// The target's entry name read by a short-lived child that joined the target's user namespace
// (user_namespace, to be joined anyway) first: a user's container runs as the user's
// subordinate ids, whose environ only the namespace's privileges may read. The child lives in
// this process's PID namespace, which the target cannot see into, and holds nothing that
// this process does not. Returns the end of a pipe that yields the entry, and the child in
// child; -1 where it cannot be read so.
int read_in_user_namespace(const char *name, int user_namespace, pid_t &child)
{
	int pipe_ends[2];
	if (pipe2(pipe_ends, O_CLOEXEC) != 0)
		return -1;
	child = fork();
	if (child == 0) {
		close(pipe_ends[0]);
		const int fd =
			setns(user_namespace, CLONE_NEWUSER) == 0 ? open_target_entry(name, named_file_flags) : -1;
		char buffer[4096];
		ssize_t length = 0;
		while (fd >= 0 && (length = read(fd, buffer, sizeof buffer)) > 0) {
			if (write(pipe_ends[1], buffer, static_cast<size_t>(length)) != length)
				_exit(EXIT_FAILURE);
		}
		_exit(fd >= 0 && length == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
	}
	close(pipe_ends[1]);
	if (child < 0) {
		close(pipe_ends[0]);
		return -1;
	}
	return pipe_ends[0];
}

// Waits for the child of read_in_user_namespace(); false where it could not read the entry.
bool read_through_child(pid_t child)
{
	int status = 0;
	pid_t waited = 0;
	while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR)
		;
	return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS;
}

// The target's environment, as its environ entry holds it; where that is refused and its user
// namespace is to be joined, as that namespace's privileges show it.
void read_target_environment(target_facts &facts)
{
	char shown[PATH_MAX];
	name_target_entry("environ", shown);
	int fd = open_target_entry("environ", named_file_flags);
	const int refused = errno;
	const int user_namespace = namespace_slots[0].fd;
	if (fd >= 0 || refused != EACCES || !facts.user_namespace_joined || user_namespace < 0) {
		facts.environment = read_whole_file(fd, shown, facts.environment_size);
		return;
	}
	pid_t child = -1;
	fd = read_in_user_namespace("environ", user_namespace, child);
	if (fd >= 0)
		facts.environment = read_whole_file(fd, shown, facts.environment_size);
	if (fd < 0 || !read_through_child(child)) {
		errno = refused;
		err(EXIT_FAILURE, _("cannot open %s"), shown);
	}
}

// The target's working directory as a path from its root, as its cwd entry names it; null
// where it is none (one outside its root is named from another).
const char *target_working_directory_path()
{
	static char path[PATH_MAX];
	const int dir = pinned_target_directory();
	const ssize_t length = dir < 0 ? -1 : readlinkat(dir, "cwd", path, sizeof path - 1);
	if (length <= 0 || path[0] != '/')
		return nullptr;
	path[length] = '\0';
	return path;
}

} // namespace

char *read_whole_file(int fd, const char *shown, size_t &size)
{
	size_t capacity = 4096;
	char *text = fd < 0 ? nullptr : static_cast<char *>(malloc(capacity));

	size = 0;
	while (text) {
		if (size + 1 == capacity) {
			char *larger = static_cast<char *>(realloc(text, capacity *= 2));
			if (!larger)
				free(text);
			text = larger;
			continue;
		}
		const ssize_t n = read(fd, text + size, capacity - size - 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			err(EXIT_FAILURE, _("cannot open %s"), shown);
		if (n == 0)
			break;
		size += static_cast<size_t>(n);
	}
	if (!text) {
		if (fd >= 0)
			errno = ENOMEM;
		err(EXIT_FAILURE, _("cannot open %s"), shown);
	}
	close(fd);
	text[size] = '\0';
	return text;
}

const char *shown_target()
{
	static char shown[PATH_MAX];
	const container *named = target_container();
	const int length =
		named ? snprintf(shown, sizeof shown, "%s:%s", named->runtime, shown_name(named->name).shown())
		      : snprintf(shown, sizeof shown, "/proc/%u", target_pid);
	if (length < 0)
		shown[0] = '\0';
	return shown;
}

void set_target(uint32_t pid, int dir)
{
	target_pid = pid;
	close_fd(target_dir_fd);
	target_dir_fd = dir;
}

void open_target_descriptor(int &descriptor, const char *name, const char *path, int flags)
{
	char proc_path[PATH_MAX];
	const char *shown = path;

	if (!path) {
		name_target_entry(name, proc_path);
		shown = proc_path;
	}
	close_fd(descriptor);
	descriptor = path ? open(path, flags) : open_target_entry(name, flags);
	if (descriptor < 0)
		err(EXIT_FAILURE, _("cannot open %s"), shown);
}

target_facts read_target()
{
	target_facts facts;

	facts.user_namespace_joined = open_target_namespaces();
	if (root_from_target)
		open_target_descriptor(root_fd, "root", nullptr, directory_flags);
	const container *named = as_exec ? target_container() : nullptr;
	facts.from_configuration = named && read_exec_process(*named, facts.configured);
	if (debug_session)
		facts.working_directory = target_working_directory_path();
	else if (wd_from_target && facts.from_configuration)
		facts.working_directory = facts.configured.cwd;
	else if (wd_from_target)
		open_target_descriptor(wd_fd, "cwd", nullptr, directory_flags);
	if (facts.user_namespace_joined)
		facts.denies_setgroups = setgroups_denied_in_target();
	if (environment_from_target && facts.from_configuration) {
		facts.environment = facts.configured.environment;
		facts.environment_size = facts.configured.environment_size;
	} else if (environment_from_target) {
		read_target_environment(facts);
	}
	if (confine_to_target) {
		const char *shown = shown_target();
		// The user namespace's slot comes first in the table.
		facts.confined = read_confinement(required_target_directory(shown), shown, namespace_slots[0].fd);
	}
	if (cgroups_from_target) {
		char shown[PATH_MAX];
		name_target_entry("cgroup", shown);
		facts.cgroups = read_target_cgroups(required_target_directory(shown), shown);
	}
	close_fd(target_dir_fd);
	return facts;
}

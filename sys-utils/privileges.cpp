// Reading what --confine gives the program from the live target, before anything is joined:
// its ids, groups, capabilities and no_new_privs from its status entry, its limits, and its
// seccomp filters through ptrace, the only way the kernel hands them out.
//
// Securebits cannot be read from another process, so the program gets none. An exec could
// then give it capabilities that the target holds in its bounding or inheritable set but not
// in its permitted set (an exec fills root's permitted set from those): such a target is
// refused, so that the program never holds more than the target does.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <iterator>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <string_view>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroups.h"
#include "command.h"
#include "configured_filter.h"
#include "confine.h"
#include "containers.h"
#include "filters.h"
#include "lxc_filter.h"
#include "target.h"
#include "text_pieces.h"
#include "translate.h"

namespace {

// The whole of the target's entry name, read through dir_fd; path names it in messages.
std::string_view read_entry(int dir_fd, const char *name, const char *path)
{
	size_t size = 0;
	const char *text = read_whole_file(openat(dir_fd, name, named_file_flags), path, size);
	return {text, size};
}

// The value of the line "name:" of a status text, or an empty view.
std::string_view status_value(std::string_view status, std::string_view name)
{
	while (!status.empty()) {
		std::string_view line = next_piece(status, '\n');
		if (next_piece(line, ':') == name)
			return line;
	}
	return {};
}

// Reads the number at the start of text (after blanks), advancing text past it.
bool take_number(std::string_view &text, int base, uint64_t &value)
{
	while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
		text.remove_prefix(1);
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
	if (error != std::errc() || end == text.data())
		return false;
	text.remove_prefix(static_cast<size_t>(end - text.data()));
	return true;
}

// The target's status entry, and its name for messages.
struct status_text {
	std::string_view text;
	const char *shown;
};

[[noreturn]] void unexpected_content(const char *shown)
{
	errx(EXIT_FAILURE, _("unexpected content in %s"), shown);
}

uint64_t status_number(const status_text &status, std::string_view name, int base)
{
	std::string_view value = status_value(status.text, name);
	uint64_t number = 0;
	if (!take_number(value, base, number))
		unexpected_content(status.shown);
	return number;
}

void status_ids(const status_text &status, std::string_view name, uint32_t (&ids)[4])
{
	std::string_view value = status_value(status.text, name);
	for (uint32_t &id : ids) {
		uint64_t number = 0;
		if (!take_number(value, 10, number) || number > UINT32_MAX)
			unexpected_content(status.shown);
		id = static_cast<uint32_t>(number);
	}
}

void status_groups(const status_text &status, confinement &confined)
{
	std::string_view value = status_value(status.text, "Groups");
	confined.groups = static_cast<gid_t *>(calloc(NGROUPS_MAX, sizeof *confined.groups));
	if (!confined.groups)
		err(EXIT_FAILURE, "cannot allocate %zu bytes", NGROUPS_MAX * sizeof *confined.groups);
	for (uint64_t gid = 0; take_number(value, 10, gid);) {
		if (gid > UINT32_MAX || confined.group_count == NGROUPS_MAX)
			unexpected_content(status.shown);
		confined.groups[confined.group_count++] = static_cast<gid_t>(gid);
	}
}

gid_t overflow_gid()
{
	size_t size = 0;
	const char *text = read_whole_file(open("/proc/sys/kernel/overflowgid", named_file_flags),
					   "/proc/sys/kernel/overflowgid", size);
	return static_cast<gid_t>(strtoul(text, nullptr, 10));
}

// The ids as the user namespace to be joined sees them: it must be the target's own, whose
// maps say how.
void map_ids_into_target_namespace(int dir_fd, const char *shown, confinement &confined)
{
	char path[PATH_MAX];

	snprintf(path, sizeof path, "%s/uid_map", shown);
	const std::string_view uid_map = read_entry(dir_fd, "uid_map", path);
	for (uint32_t &uid : confined.uids) {
		if (!map_into(uid_map, uid))
			errx(EXIT_FAILURE, _("cannot confine to %s: its user namespace does not map its user id %u"),
			     shown, uid);
	}
	snprintf(path, sizeof path, "%s/gid_map", shown);
	const std::string_view gid_map = read_entry(dir_fd, "gid_map", path);
	for (uint32_t &gid : confined.gids) {
		if (!map_into(gid_map, gid))
			errx(EXIT_FAILURE, _("cannot confine to %s: its user namespace does not map its group id %u"),
			     shown, gid);
	}
	// Where the namespace denies setgroups, the groups are set before it is joined, by their
	// real ids: inside, every group it does not map looks alike.
	snprintf(path, sizeof path, "%s/setgroups", shown);
	if (read_entry(dir_fd, "setgroups", path).starts_with("deny")) {
		confined.groups_before_joining = static_cast<gid_t *>(calloc(confined.group_count + 1, sizeof(gid_t)));
		if (!confined.groups_before_joining)
			err(EXIT_FAILURE, "cannot allocate %zu bytes", (confined.group_count + 1) * sizeof(gid_t));
		std::copy_n(confined.groups, confined.group_count, confined.groups_before_joining);
	}
	// A group of the target's that its namespace does not map (kept where setgroups is
	// denied) shows there as the overflow group, as the kernel shows it.
	for (size_t i = 0; i < confined.group_count; i++) {
		uint32_t gid = confined.groups[i];
		confined.groups[i] = map_into(gid_map, gid) ? gid : overflow_gid();
	}
}

// A limit as the limits entry shows it: a number, or "unlimited".
bool take_limit(std::string_view field, rlim_t &limit)
{
	uint64_t number = 0;
	while (!field.empty() && field.back() == ' ')
		field.remove_suffix(1);
	if (field == "unlimited") {
		limit = RLIM_INFINITY;
		return true;
	}
	if (!take_number(field, 10, number) || !field.empty())
		return false;
	limit = number;
	return true;
}

// The limits entry has a line for each resource in the kernel's order, after a heading; the
// name takes 25 columns and each limit 20, each followed by a blank.
void read_limits(int dir_fd, const char *shown, confinement &confined)
{
	constexpr size_t soft_column = 26;
	constexpr size_t hard_column = soft_column + 21;
	char path[PATH_MAX];

	snprintf(path, sizeof path, "%s/limits", shown);
	std::string_view text = read_entry(dir_fd, "limits", path);
	next_piece(text, '\n');
	for (rlimit &limit : confined.limits) {
		const std::string_view line = next_piece(text, '\n');
		if (!take_limit(head(tail(line, soft_column), 20), limit.rlim_cur) ||
		    !take_limit(head(tail(line, hard_column), 20), limit.rlim_max))
			errx(EXIT_FAILURE, _("unexpected content in %s"), path);
	}
}

// Whether the target could take id itself: one of its real, effective and saved ids, or any
// where it may change them (capable).
bool may_take(const uint32_t (&ids)[4], uint32_t id, bool capable)
{
	return capable || id == ids[0] || id == ids[1] || id == ids[2];
}

int read_oom_score_adj(int dir_fd, const char *shown)
{
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s/oom_score_adj", shown);
	const std::string_view text = read_entry(dir_fd, "oom_score_adj", path);
	int value = 0;
	const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (error != std::errc() || end == text.data())
		unexpected_content(path);
	return value;
}

// Whether the exec of a plain program would give it capabilities that the target lacks: where
// its real or effective user id is root, the kernel fills the permitted set from the
// bounding and inheritable sets (no_new_privs keeps it within the permitted set).
bool exec_would_raise(const confinement &confined)
{
	const bool real_root = confined.uids[0] == 0;
	const bool effective_root = confined.uids[1] == 0;
	uint64_t permitted = real_root || effective_root ? confined.bounding | confined.inheritable : 0;
	if (confined.no_new_privs)
		permitted &= confined.permitted;
	permitted |= confined.ambient;
	const uint64_t effective = effective_root ? permitted : confined.ambient;
	return (permitted & ~confined.permitted) != 0 || (effective & ~confined.effective) != 0;
}

// Whether the namespace behind fd is the user namespace of the target whose directory is dir_fd.
bool same_namespace(int fd, int dir_fd)
{
	struct stat joined = {};
	struct stat own = {};
	return fstat(fd, &joined) == 0 && fstatat(dir_fd, "ns/user", &own, 0) == 0 && joined.st_dev == own.st_dev &&
	       joined.st_ino == own.st_ino;
}

} // namespace

bool shares_callers_user_namespace(int dir_fd)
{
	const int own = open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
	const bool shared = own >= 0 && same_namespace(own, dir_fd);
	close(own);
	return shared;
}

bool map_into(std::string_view map, uint32_t &id)
{
	while (!map.empty()) {
		std::string_view line = next_piece(map, '\n');
		uint64_t inside = 0;
		uint64_t outside = 0;
		uint64_t count = 0;
		if (take_number(line, 10, inside) && take_number(line, 10, outside) && take_number(line, 10, count) &&
		    id >= outside && id - outside < count) {
			id = static_cast<uint32_t>(inside + (id - outside));
			return true;
		}
	}
	return false;
}

namespace {

// --setuid and --setgid, where the target could take the ids; ends the run where it could not.
void take_requested_ids(confinement &confined, const char *shown)
{
	if (uid_requested && !may_take(confined.uids, requested_uid, confined.permitted >> CAP_SETUID & 1))
		errx(EXIT_FAILURE, _("cannot confine to %s: it cannot take user id %u"), shown, requested_uid);
	if (gid_requested && !may_take(confined.gids, requested_gid, confined.permitted >> CAP_SETGID & 1))
		errx(EXIT_FAILURE, _("cannot confine to %s: it cannot take group id %u"), shown, requested_gid);
	if (uid_requested)
		std::fill(std::begin(confined.uids), std::end(confined.uids), requested_uid);
	if (gid_requested)
		std::fill(std::begin(confined.gids), std::end(confined.gids), requested_gid);
}

// A debug session's privileges: the user --setuid and --setgid name, else root, of the
// target's user namespace, with its bounding set and CAP_SYS_PTRACE, which a tracer needs;
// without the target's seccomp filters, which may refuse a debugger's calls, and with
// no_new_privs, so that no program of the host's gains more by an exec.
void take_tracer_privileges(confinement &confined)
{
	const uint32_t uid = uid_requested ? requested_uid : 0;
	const uint32_t gid = gid_requested ? requested_gid : 0;
	std::fill(std::begin(confined.uids), std::end(confined.uids), uid);
	std::fill(std::begin(confined.gids), std::end(confined.gids), gid);
	if (!confined.groups_before_joining) {
		confined.groups[0] = gid;
		confined.group_count = 1;
	}
	confined.bounding |= uint64_t{1} << CAP_SYS_PTRACE;
	const uint64_t held = uid == 0 ? confined.bounding | confined.inheritable : 0;
	confined.permitted = confined.effective = held;
	confined.ambient = 0;
	confined.no_new_privs = true;
}

// The target's filters, read from it; where the kernel refuses them to this process, a named
// container's, compiled from its configuration as its runtime's exec would have them.
void take_seccomp_filters(const char *shown, uint64_t expected, confinement &confined)
{
	const int refused = read_seccomp_filters(shown, expected, confined);
	const container *named = target_container();
	const bool of_lxc = named && strcmp(named->runtime, "lxc") == 0;
	if (refused && !(named && (of_lxc ? compile_lxc_filter(named->configuration, shown, confined)
					  : compile_configured_filter(named->configuration, shown, confined)))) {
		errno = refused;
		err(EXIT_FAILURE, _("cannot read the seccomp filters of %s"), shown);
	}
}

} // namespace

confinement read_confinement(int dir_fd, const char *shown, int user_namespace_fd)
{
	confinement confined;
	char path[PATH_MAX];

	snprintf(path, sizeof path, "%s/status", shown);
	const status_text status = {read_entry(dir_fd, "status", path), path};
	status_ids(status, "Uid", confined.uids);
	status_ids(status, "Gid", confined.gids);
	status_groups(status, confined);
	confined.inheritable = status_number(status, "CapInh", 16);
	confined.permitted = status_number(status, "CapPrm", 16);
	confined.effective = status_number(status, "CapEff", 16);
	confined.bounding = status_number(status, "CapBnd", 16);
	confined.ambient = status_number(status, "CapAmb", 16);
	confined.no_new_privs = status_number(status, "NoNewPrivs", 10) != 0;
	const uint64_t seccomp_mode = status_number(status, "Seccomp", 10);

	if (user_namespace_fd >= 0) {
		if (!same_namespace(user_namespace_fd, dir_fd))
			errx(EXIT_FAILURE, _("cannot confine to %s: the user namespace to join is not the target's"),
			     shown);
		map_ids_into_target_namespace(dir_fd, shown, confined);
	} else if (!shares_callers_user_namespace(dir_fd)) {
		// Its capabilities count only inside its own namespace; outside they would be the caller's.
		errx(EXIT_FAILURE, _("cannot confine to %s: it has a user namespace of its own: give --user"), shown);
	}
	// --setuid and --setgid choose among the ids the target could take, never one above them;
	// under --as-exec any user of the container's, as its runtime's exec takes it (see
	// container_user.cpp).
	if (tracer_privileges)
		take_tracer_privileges(confined);
	else if (!as_exec)
		take_requested_ids(confined, shown);
	confined.oom_score_adj = read_oom_score_adj(dir_fd, shown);

	read_limits(dir_fd, shown, confined);
	if (seccomp_mode == SECCOMP_MODE_STRICT)
		errx(EXIT_FAILURE, _("cannot confine to %s: seccomp strict mode"), shown);
	if (seccomp_mode == SECCOMP_MODE_FILTER && !tracer_privileges) {
		// A frozen target would never stop for ptrace.
		char cgroup_entry[PATH_MAX];
		snprintf(cgroup_entry, sizeof cgroup_entry, "%s/cgroup", shown);
		refuse_frozen_target(dir_fd, cgroup_entry);
		take_seccomp_filters(shown, status_number(status, "Seccomp_filters", 10), confined);
		refuse_filters_that_stop_the_exec(shown, confined);
	}
	// The limits and filters were asked for by pid: the pinned directory shows that the pid
	// still belongs to the process it was opened for.
	struct stat alive = {};
	if (fstatat(dir_fd, "status", &alive, 0) != 0)
		err(EXIT_FAILURE, _("cannot open %s"), path);
	if (exec_would_raise(confined))
		errx(EXIT_FAILURE, _("cannot confine to %s: an exec would raise the program's capabilities"), shown);
	return confined;
}

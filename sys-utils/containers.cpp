// Containers by name: the words of --target that name a container rather than a pid, looked
// up in what the runtimes leave on disk (runtime_state.cpp), so that vorlane reaches a
// container also when its runtime's daemon hangs.
//
// A state file outlives a container that ended without its runtime's knowing (a reboot, a
// killed daemon), and its pid may belong to another process by then: a pid is taken only
// where the process started when the state file says the container's did (or, where the
// runtime keeps no time, is still the child of the container's monitor), checked through the
// directory below /proc that then stays pinned for the run.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <new>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cgroups.h"
#include "command.h"
#include "container_checks.h"
#include "containers.h"
#include "runtime_places.h"
#include "runtime_state.h"
#include "strict_number.h"
#include "target.h"
#include "translate.h"

namespace {

// The runtimes that RUNTIME:NAME may name.
constexpr const char *runtimes[] = {"runc", "crun", "docker", "containerd", "podman", "k8s", "lxc"};

// The stat entry of the process directory dir, read into stat; the text after the name's
// closing parenthesis (from the state on), or null where it cannot be read.
const char *stat_fields(int dir, char (&stat)[1024])
{
	const int fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
	if (fd >= 0)
		close(fd);
	stat[n > 0 ? n : 0] = '\0';
	const char *name_end = strrchr(stat, ')');
	return name_end && name_end[1] == ' ' ? name_end + 2 : nullptr;
}

// Field number field (the state is the third) of the fields stat_fields() gave; 0 where there
// is none.
unsigned long long stat_field(const char *fields, int field)
{
	for (int at_field = 3; fields && at_field < field; at_field++) {
		fields = strchr(fields, ' ');
		fields = fields ? fields + 1 : nullptr;
	}
	return fields ? strtoull(fields, nullptr, 10) : 0;
}

constexpr int parent_field = 4;
constexpr int start_time_field = 22;

// The directory below /proc of the container's pid, with the fields of its stat entry (see
// stat_fields()) in fields; -1 and null where there is none.
int open_pid_directory(const container &found, char (&stat)[1024], const char *&fields)
{
	char path[sizeof "/proc/4294967295"];
	snprintf(path, sizeof path, "/proc/%u", found.pid);
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	fields = dir < 0 ? nullptr : stat_fields(dir, stat);
	return dir;
}

// Whether the process whose stat fields these are has ended: a zombie that its parent has yet
// to collect runs no more.
bool has_ended(const char *fields)
{
	return fields && (fields[0] == 'Z' || fields[0] == 'X');
}

bool is_running(const container &found)
{
	const int dir = open_if_running(found);
	if (dir >= 0)
		close(dir);
	return dir >= 0;
}

// Whether the container's pid is there but its process has ended.
bool pid_has_ended(const container &found)
{
	char stat[1024];
	const char *fields = nullptr;
	const int dir = open_pid_directory(found, stat, fields);
	if (dir >= 0)
		close(dir);
	return has_ended(fields);
}

// Whether word is found's name or id; for one of containerd's, also its id in its namespace,
// as ctr's users type it.
bool names_exactly(const container &found, const char *word)
{
	if (strcmp(word, found.name) == 0 || strcmp(word, found.id) == 0)
		return true;
	const char *slash = strcmp(found.runtime, "containerd") == 0 ? strchr(found.id, '/') : nullptr;
	return slash && !strchr(word, '/') && strcmp(slash + 1, word) == 0;
}

// Whether word names found in runtime (null: any): its name or id; a pod's namespace and name
// for each of the pod's containers; or, where its users may, any prefix of its id that no
// other container shares (checked by the caller). The runtime whose state shows a container
// of another's names it by its id.
bool names(const container &found, const char *runtime, const char *word)
{
	// Through the runtime whose state shows it (runc for podman's), by its id alone.
	if (runtime && strcmp(runtime, found.runtime) != 0)
		return strcmp(runtime, found.state_owner) == 0 && strcmp(word, found.id) == 0;
	if (names_exactly(found, word))
		return true;
	const size_t length = strlen(word);
	if (strcmp(found.runtime, "k8s") == 0)
		return strchr(word, '/') && strncmp(word, found.name, length) == 0 && found.name[length] == '/';
	return found.prefixes && length > 0 && strncmp(word, found.id, length) == 0;
}

// Where a word is looked up, in order: the places of the user that RUNTIME@USER:NAME names;
// else the caller's own, and, where the caller is a user, then the system's.
struct lookup_places {
	const runtime_places *each[2] = {};
	int count = 0;
};

// Calls look(places) for each of where, in order, until one returns true.
template <typename Look>
void look_up_in(const lookup_places &where, Look look)
{
	for (int i = 0; i < where.count; i++) {
		look_in(*where.each[i]);
		if (look())
			return;
	}
}

// The containers that word names, at most a few of them, and how many there are.
struct matches {
	const char *runtime = nullptr; // as the caller gave it, or null
	const char *word = "";
	lookup_places where;
	container first;
	char listed[512] = ""; // "runtime:name, …" of every match, for a message
	int count = 0;
	container exact; // the match by its whole name or id, where one is, as docker prefers it
	int exact_count = 0;
};

// Adds "runtime:name" of each to the list in listed, after a comma where it holds one already.
void add_reference(char (&listed)[512], const container &each)
{
	const size_t used = strlen(listed);
	snprintf(listed + used, sizeof listed - used, "%s%s:%s", used ? ", " : "", each.written_runtime,
		 shown_name(each.name).shown());
}

void note_if_named(const container &each, void *context)
{
	matches &found = *static_cast<matches *>(context);
	if (!names(each, found.runtime, found.word))
		return;
	if (found.count++ == 0)
		found.first = each;
	if (names_exactly(each, found.word) && found.exact_count++ == 0)
		found.exact = each;
	add_reference(found.listed, each);
}

// The number of edits (a character inserted, left out, changed, or two swapped) that turn a
// into b, up to 8; more count as 8.
size_t edit_distance(const char *a, const char *b)
{
	constexpr size_t most = 8;
	const size_t a_length = strlen(a);
	const size_t b_length = strlen(b);
	if (a_length > b_length + most || b_length > a_length + most || b_length >= NAME_MAX * 3)
		return most;
	// Three rows of the table: two back, the last, and this one.
	size_t rows[3][NAME_MAX * 3 + 1];
	for (size_t j = 0; j <= b_length; j++)
		rows[1][j] = j;
	for (size_t i = 1; i <= a_length; i++) {
		size_t *row = rows[(i + 1) % 3];
		const size_t *last = rows[i % 3];
		const size_t *two_back = rows[(i + 2) % 3];
		row[0] = i;
		for (size_t j = 1; j <= b_length; j++) {
			const size_t changed = last[j - 1] + (a[i - 1] != b[j - 1]);
			row[j] = std::min({last[j] + 1, row[j - 1] + 1, changed});
			if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
				row[j] = std::min(row[j], two_back[j - 2] + 1);
		}
	}
	return std::min(rows[(a_length + 1) % 3][b_length], most);
}

// The running containers of a runtime whose names are closest to a word that names none.
struct suggestions {
	const char *runtime;
	const char *word;
	size_t best; // the fewest edits found so far
	char listed[512] = "";
};

void suggest_if_close(const container &each, void *context)
{
	suggestions &close = *static_cast<suggestions *>(context);
	if (strcmp(each.runtime, close.runtime) != 0)
		return;
	const size_t distance = edit_distance(close.word, each.name);
	if (distance > close.best || !is_running(each))
		return;
	if (distance < close.best)
		close.listed[0] = '\0';
	close.best = distance;
	add_reference(close.listed, each);
}

// Where a runtime was named and no container of it has the name: says so, with the running
// containers of that runtime whose names are a few edits away.
[[noreturn]] void refuse_unknown_name(const char *text, const matches &found)
{
	// A third of the word's length, but at least 2 edits and fewer than edit_distance() counts.
	suggestions close = {found.runtime, found.word, std::clamp<size_t>(strlen(found.word) / 3, 2, 7)};
	// Each file that cannot be read was said already, by the look-up.
	say_unreadable_files(false);
	look_up_in(found.where, [&] {
		for_each_container(found.runtime, nullptr, suggest_if_close, &close);
		return false;
	});
	if (close.listed[0])
		errx(EXIT_FAILURE, _("no container %s; did you mean %s?"), text, close.listed);
	errx(EXIT_FAILURE, _("no container %s"), text);
}

// Where no running container has the name: ends the run, saying which stopped containers
// have it, or, where none does, that no container of the runtime named has it, or as a bad
// pid where no runtime was named.
[[noreturn]] void refuse_stopped_container(const char *text, matches &found)
{
	look_up_in(found.where, [&] {
		for_each_stopped_container(found.runtime, note_if_named, &found);
		return false;
	});
	if (found.count == 0 && found.runtime)
		refuse_unknown_name(text, found);
	if (found.count == 0) {
		errno = 0;
		exit_bad_number(text, _("failed to parse pid"));
	}
	if (found.count == 1)
		errx(EXIT_FAILURE, _("container %s:%s is not running"), found.first.written_runtime,
		     shown_name(found.first.name).shown());
	errx(EXIT_FAILURE, _("%s names more than one container: %s"), text, found.listed);
}

// The target, where it is a container; else null. Made in storage of zeros when it is named:
// an initialised container would be one more page for the loader to relocate in every start.
alignas(container) unsigned char named_container_storage[sizeof(container)];
const container *named_target = nullptr;

// Makes the container the target, where it still runs and is not paused.
void take_container(const container &found)
{
	const int dir = open_if_running(found);
	if (dir < 0 && pid_has_ended(found))
		errx(EXIT_FAILURE, _("container %s:%s is not running"), found.written_runtime,
		     shown_name(found.name).shown());
	if (dir < 0)
		errx(EXIT_FAILURE, _("container %s:%s is not running: its pid %u is no longer its process"),
		     found.written_runtime, shown_name(found.id).shown(), found.pid);
	if (is_paused(dir, found))
		errx(EXIT_FAILURE, _("container %s:%s is paused"), found.written_runtime,
		     shown_name(found.name).shown());
	set_target(found.pid, dir);
	named_target = new (named_container_storage) container(found);
}

// RUNTIME:/STATE/ID (text), for a runc or crun run with --root /STATE: the container ID in
// that state directory.
void take_container_at(const char *text, const char *runtime, const char *path)
{
	container found;
	if (!read_container_at(runtime, path, found))
		errx(EXIT_FAILURE, _("no container %s"), text);
	take_container(found);
}

// netns:NAME (text): the network namespace file, as --net=/run/netns/NAME.
void take_network_namespace(const char *text, const char *name)
{
	char path[PATH_MAX];
	if (!plain_name(name, strlen(name)))
		text_to_id_or_exit(text, N_("failed to parse pid"));
	snprintf(path, sizeof path, "%s/%s", network_namespaces, name);
	target_network_namespace = name;
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->nstype == CLONE_NEWNET)
			open_target_descriptor(slot->fd, slot->name, path, named_file_flags);
	}
	set_target(0, -1);
}

// Whether text is written as a number, in any form the number parser reads (white space, a
// sign, digits): a pid, or a bad one, never a name.
bool written_as_number(const char *text)
{
	while (isspace(static_cast<unsigned char>(*text)))
		text++;
	if (*text == '+' || *text == '-')
		text++;
	return *text && strspn(text, "0123456789") == strlen(text);
}

// The places that a word is looked up in: those of user where it is given (RUNTIME@USER:NAME),
// else the caller's own, then the system's.
lookup_places places_for(const char *user)
{
	static runtime_places named;
	lookup_places where;
	if (user[0]) {
		if (!named_user_places(user, named))
			errx(EXIT_FAILURE, _("no user %s"), user);
		where.each[where.count++] = &named;
		return where;
	}
	where.each[where.count++] = &own_places();
	if (own_places().of_a_user)
		where.each[where.count++] = &system_places();
	return where;
}

// Whether the process of the directory dir lives in a user namespace that the user uid made:
// a state file in a user's places may name any pid, and only such a process is one of that
// user's containers, which the user could enter itself.
bool in_namespace_of_user(int dir, uint32_t uid)
{
	const int user_namespace = openat(dir, "ns/user", O_RDONLY | O_CLOEXEC);
	uid_t owner = 0;
	const bool owned = user_namespace >= 0 && ioctl(user_namespace, NS_GET_OWNER_UID, &owner) == 0 && owner == uid;
	if (user_namespace >= 0)
		close(user_namespace);
	return owned;
}

} // namespace

const char *target_network_namespace = nullptr;

int open_if_running(const container &found)
{
	char stat[1024];
	const char *fields = nullptr;
	const int dir = open_pid_directory(found, stat, fields);
	const bool its_process = found.started ? stat_field(fields, start_time_field) == found.started
					       : found.parent && stat_field(fields, parent_field) == found.parent;
	if (dir >= 0 && (!fields || !its_process || has_ended(fields) ||
			 (found.of_a_user && !in_namespace_of_user(dir, found.owner)))) {
		close(dir);
		return -1;
	}
	return dir;
}

bool is_paused(int dir, const container &found)
{
	char shown[sizeof "/proc/4294967295/cgroup"];
	snprintf(shown, sizeof shown, "/proc/%u/cgroup", found.pid);
	return in_frozen_cgroup(dir, shown);
}

bool is_runtime(const char *word, size_t length)
{
	return std::ranges::any_of(runtimes, [word, length](const char *runtime) {
		return strlen(runtime) == length && strncmp(runtime, word, length) == 0;
	});
}

const container *target_container()
{
	return named_target;
}

void take_target(const char *text)
{
	target_network_namespace = nullptr;
	named_target = nullptr;
	const char *colon = strchr(text, ':');
	if (written_as_number(text) || text[0] == '\0') {
		set_target(text_to_id_or_exit(text, N_("failed to parse pid")), -1);
		return;
	}
	if (colon && strncmp(text, "netns:", strlen("netns:")) == 0) {
		take_network_namespace(text, colon + 1);
		return;
	}
	char runtime[16] = "";
	char user[sizeof runtime_places::user] = "";
	const char *word = text;
	const char *at =
		colon ? static_cast<const char *>(memchr(text, '@', static_cast<size_t>(colon - text))) : nullptr;
	const char *runtime_end = at ? at : colon;
	if (colon && is_runtime(text, static_cast<size_t>(runtime_end - text)) &&
	    (!at || static_cast<size_t>(colon - at - 1) < sizeof user)) {
		snprintf(runtime, sizeof runtime, "%.*s", static_cast<int>(runtime_end - text), text);
		if (at)
			snprintf(user, sizeof user, "%.*s", static_cast<int>(colon - at - 1), at + 1);
		word = colon + 1;
	}
	if ((strcmp(runtime, "runc") == 0 || strcmp(runtime, "crun") == 0) && word[0] == '/' && !at) {
		take_container_at(text, runtime, word);
		return;
	}
	matches found;
	found.runtime = runtime[0] ? runtime : nullptr;
	found.word = word;
	found.where = places_for(user);
	look_up_in(found.where, [&] {
		for_each_container(found.runtime, found.word, note_if_named, &found);
		return found.count > 0;
	});
	if (found.count == 0)
		refuse_stopped_container(text, found);
	// A whole name or id goes before the prefixes of other ids, as docker takes them.
	if (found.count > 1 && found.exact_count == 1)
		found.first = found.exact;
	else if (found.count > 1)
		errx(EXIT_FAILURE, _("%s names more than one container: %s"), text, found.listed);
	take_container(found.first);
}

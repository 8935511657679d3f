// The list of containers (--list): every container that the runtimes' state shows, and the
// named network namespaces, for a script or for a person.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <unistd.h>

#include "container_checks.h"
#include "containers.h"
#include "runtime_places.h"
#include "translate.h"

namespace {

// The length of the UTF-8 sequence that starts text, where it is a whole one of a character
// that a terminal shows as itself (none of the C1 controls, U+0080 to U+009F); 0 otherwise.
size_t shown_sequence(const unsigned char *text)
{
	if (text[0] >= 0x20 && text[0] < 0x7f)
		return 1;
	const size_t length = text[0] >= 0xf0 && text[0] < 0xf5 ? 4 : text[0] >= 0xe0 ? 3 : text[0] >= 0xc2 ? 2 : 0;
	if (length == 0 || (text[0] >= 0xf0 && length != 4))
		return 0;
	for (size_t at = 1; at < length; at++) {
		if ((text[at] & 0xc0) != 0x80)
			return 0;
	}
	// C2 80 to C2 9F encode the C1 controls. (Overlong and surrogate forms pass as they are: a
	// terminal shows them as replacements, never acts on them.)
	return text[0] == 0xc2 && text[1] < 0xa0 ? 0 : length;
}

} // namespace

shown_name::shown_name(const char *name)
{
	const auto *at = reinterpret_cast<const unsigned char *>(name);
	size_t used = 0;
	while (*at && used + 5 < sizeof text) {
		const size_t length = *at == '\\' ? 0 : shown_sequence(at);
		if (length == 0) {
			used += static_cast<size_t>(
				snprintf(text + used, sizeof text - used, *at == '\\' ? "\\\\" : "\\x%02x", *at));
			at++;
			continue;
		}
		memcpy(text + used, at, length);
		used += length;
		at += length;
	}
	text[used] = '\0';
}

namespace {

// One line of the list for each container: runtime, name, id, pid and state.

// How the list is printed: for a person in a terminal, under a header, in columns, with ids
// cut as the runtimes show them; for a script, tab-separated lines in full.
struct listing {
	const char *runtime; // the one runtime to list, or null
	bool for_a_person;
	bool measuring = false; // a first pass for a person, which finds the columns' widths
	int name_width = 4;     // as wide as "NAME" at the least
	int id_width = 2;
};

// The first twelve characters of a long hexadecimal id, as docker and podman show it.
const char *short_id(const char *id, char (&cut)[13])
{
	if (strlen(id) != 64 || strspn(id, "0123456789abcdef") != 64)
		return id;
	snprintf(cut, sizeof cut, "%.12s", id);
	return cut;
}

void list_line(listing &how, const char *runtime, const char *name, const char *id, uint32_t pid, const char *state)
{
	const shown_name shown(name);
	const shown_name shown_id(id);
	if (!how.for_a_person) {
		printf("%s\t%s\t%s\t%u\t%s\n", runtime, shown.shown(), shown_id.shown(), pid, state);
		return;
	}
	char cut[13];
	const char *id_shown = short_id(shown_id.shown(), cut);
	if (how.measuring) {
		how.name_width = std::max(how.name_width, static_cast<int>(strlen(shown.shown())));
		how.id_width = std::max(how.id_width, static_cast<int>(strlen(id_shown)));
		return;
	}
	printf("%-11s %-*s  %-*s %8u  %s\n", runtime, how.name_width, shown.shown(), how.id_width, id_shown, pid,
	       state);
}

void list_one(const container &each, void *context)
{
	listing &how = *static_cast<listing *>(context);
	if (how.runtime && strcmp(how.runtime, each.runtime) != 0)
		return;
	const int dir = open_if_running(each);
	const char *state = dir < 0 ? "stopped" : is_paused(dir, each) ? "paused" : "running";
	list_line(how, each.written_runtime, each.name, each.id, each.pid, state);
	if (dir >= 0)
		close(dir);
}

// The named network namespaces, as ip netns keeps them: no process, so pid 0, state "named".
void list_network_namespaces(listing &how)
{
	DIR *dir = opendir(network_namespaces);
	while (const dirent *entry = dir ? readdir(dir) : nullptr) {
		if (plain_name(entry->d_name, strlen(entry->d_name)))
			list_line(how, "netns", entry->d_name, entry->d_name, 0, "named");
	}
	if (dir)
		closedir(dir);
}

// The containers of the places looked in.
void list_places(const runtime_places &places, void *context)
{
	listing &how = *static_cast<listing *>(context);
	look_in(places);
	for_each_container(how.runtime, nullptr, list_one, &how);
	for_each_stopped_container(how.runtime, list_one, &how);
}

// Each line of the list, in its order: a user's own containers, which it may enter, before the
// system's; for root, the system's, then every user's.
void list_each(listing &how)
{
	if (!how.runtime || strcmp(how.runtime, "netns") != 0) {
		list_places(own_places(), &how);
		if (own_places().of_a_user)
			list_places(system_places(), &how);
		else
			for_each_user_places(list_places, &how);
	}
	if (!how.runtime || strcmp(how.runtime, "netns") == 0)
		list_network_namespaces(how);
}

} // namespace

void list_containers(int count, char *words[])
{
	if (count > 1)
		errx(EXIT_FAILURE, _("--list takes one runtime at the most: %s is one too many"), words[1]);
	listing how = {count == 1 ? words[0] : nullptr, isatty(STDOUT_FILENO) == 1};
	if (how.runtime && !is_runtime(how.runtime, strlen(how.runtime)) && strcmp(how.runtime, "netns") != 0)
		errx(EXIT_FAILURE, _("%s is no runtime that --list knows"), how.runtime);
	if (how.for_a_person) {
		how.measuring = true;
		list_each(how);
		how.measuring = false;
		printf("%-11s %-*s  %-*s %8s  %s\n", "RUNTIME", how.name_width, "NAME", how.id_width, "ID", "PID",
		       "STATE");
	}
	list_each(how);
}

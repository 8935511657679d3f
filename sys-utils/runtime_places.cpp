// Whose containers are read. The runtimes run by a user (rootless podman, rootless docker,
// runc run by the user, unprivileged LXC) keep the same files as when root runs them, below
// the user's runtime directory instead of /run and the user's data directory instead of
// /var/lib. Those places are found from the user's id and passwd entry alone: the
// environment (XDG_RUNTIME_DIR, HOME) is the caller's to point anywhere, and vorlane may run
// with more privilege than its caller (under sudo, as setuid, with file capabilities).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_places.h"
#include "string_helpers.h"

namespace {

const runtime_places the_system;
const runtime_places *looked_in = nullptr; // null: the system's (no address for the loader to relocate)
unsigned generation = 0;

// Whether path is a directory that the user uid owns and no other user may write.
bool users_own_directory(const char *path, uint32_t uid)
{
	struct stat status {};
	return stat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == uid &&
	       (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A uid written in decimal digits alone (a directory of /run/user, say).
bool decimal_uid(const char *text, uint32_t &uid)
{
	if (!is_all_digits(text) || strlen(text) > 10)
		return false;
	const unsigned long long number = strtoull(text, nullptr, 10);
	uid = static_cast<uint32_t>(number);
	return number < UINT32_MAX;
}

// The places of the user of the passwd entry.
bool places_of(const passwd *entry, runtime_places &places)
{
	if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/')
		return false;
	const uint32_t uid = entry->pw_uid;
	places.of_a_user = true;
	places.uid = uid;
	snprintf(places.user, sizeof places.user, "%s", entry->pw_name);
	if (strlen(entry->pw_name) >= sizeof places.user || strpbrk(entry->pw_name, ":@/"))
		snprintf(places.user, sizeof places.user, "%u", uid);
	snprintf(places.run, sizeof places.run, "/run/user/%u", uid);
	if (!users_own_directory(places.run, uid))
		places.run[0] = '\0';
	if (!users_own_directory(entry->pw_dir, uid) ||
	    static_cast<size_t>(snprintf(places.data, sizeof places.data, "%s/.local/share", entry->pw_dir)) >=
		    sizeof places.data)
		places.data[0] = '\0';
	return true;
}

} // namespace

void look_in(const runtime_places &places)
{
	looked_in = &places;
	generation++;
}

unsigned places_generation()
{
	return generation;
}

const runtime_places &places_looked_in()
{
	return looked_in ? *looked_in : the_system;
}

const runtime_places &system_places()
{
	return the_system;
}

bool user_places(uint32_t uid, runtime_places &places)
{
	return places_of(getpwuid(uid), places);
}

bool named_user_places(const char *user, runtime_places &places)
{
	uint32_t uid = 0;
	const passwd *entry = getpwnam(user);
	if (!entry && decimal_uid(user, uid))
		entry = getpwuid(uid);
	if (entry && entry->pw_uid == 0) {
		places = the_system;
		return true;
	}
	return places_of(entry, places);
}

const runtime_places &own_places()
{
	// Made at the first call, in storage of zeros: initialised, its default paths would be one
	// more page that every start loads.
	static const runtime_places *found = nullptr;
	if (found)
		return *found;
	found = &the_system;
	const uid_t uid = geteuid();
	if (uid != 0) {
		alignas(runtime_places) static unsigned char storage[sizeof(runtime_places)];
		auto *own = new (storage) runtime_places;
		if (user_places(uid, *own))
			found = own;
	}
	return *found;
}

void for_each_user_places(places_visitor visit, void *context)
{
	dirent **entries = nullptr;
	const int count = scandir("/run/user", &entries, nullptr, versionsort);
	for (int i = 0; i < count; i++) {
		uint32_t uid = 0;
		runtime_places places;
		if (decimal_uid(entries[i]->d_name, uid) && uid != 0 && user_places(uid, places) && places.run[0])
			visit(places, context);
		free(entries[i]);
	}
	free(entries);
}

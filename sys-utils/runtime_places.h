// Whose containers a look-up reads: the system's, which the runtimes run as root keep below
// /run and /var/lib, or one user's rootless ones, which the same runtimes run by that user keep
// below the user's runtime directory and the data directory in the user's home.
#pragma once

#include <climits>
#include <cstdint>

struct runtime_places {
	bool of_a_user = false;           // false: the system's
	uint32_t uid = 0;                 // the user's
	char user[64] = "";               // the user as RUNTIME@USER:NAME writes it: the login name, or the uid
	char run[PATH_MAX] = "/run";      // where the runtimes keep the state of what runs
	char data[PATH_MAX] = "/var/lib"; // where they keep their stores
};

// The places that look-ups read from now on (at first, the system's).
void look_in(const runtime_places &places);
const runtime_places &places_looked_in();
// Counts the calls of look_in(): what was read of the places looked in is kept while it stays.
unsigned places_generation();

const runtime_places &system_places();

// The places of the user uid: /run/user/UID, and .local/share in the home that the user's
// passwd entry names, where each is a directory of the user's own (else none is read). Never taken from the environment: vorlane may run with more privilege
// than whoever set it. False where the user has no passwd entry.
bool user_places(uint32_t uid, runtime_places &places);

// The places of the user named (a login name or a uid) in RUNTIME@USER:NAME; root's are the
// system's. False where no such user is.
bool named_user_places(const char *user, runtime_places &places);

// The places of the user this process runs as, where that is not root; else the system's.
const runtime_places &own_places();

// Calls visit for every user other than root with a runtime directory of its own
// (/run/user/UID, owned by UID), in the order of the uids.
using places_visitor = void (*)(const runtime_places &places, void *context);
void for_each_user_places(places_visitor visit, void *context);

// What the container runtimes leave on disk about their running containers: each one's
// first process, the time it started, and the names its users know it by.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// One container as its runtime's files show it.
struct container {
	const char *runtime = "";         // what its users name it through: runc, podman, k8s, lxc…
	const char *state_owner = "";     // the runtime whose state shows it (runc for podman's own)
	char id[NAME_MAX * 2 + 2] = "";   // NAMESPACE/ID for containerd
	char name[NAME_MAX * 3 + 3] = ""; // NAMESPACE/POD/CONTAINER for a pod's; else its name or id
	uint32_t pid = 0;                 // of its first process
	unsigned long long started = 0;   // when that started, in clock ticks after boot; or 0
	uint32_t parent = 0;              // where the time is not kept: the pid of its parent
	bool prefixes = false;            // its users may write a unique prefix of its id
	// What its runtime's exec starts a process from (its bundle's config.json, crun's copy of
	// it; LXC's configuration, for its seccomp profile alone); or none.
	char configuration[PATH_MAX] = "";
	bool of_a_user = false; // kept in a user's places (see runtime_places.h), not the system's
	uint32_t owner = 0;     // that user's uid
	// How a target names its runtime: RUNTIME, or RUNTIME@USER where it is another user's.
	char written_runtime[80] = "";
};

using container_visitor = void (*)(const container &found, void *context);

// Each call reads the places looked in (see runtime_places.h).

// Calls visit for every container that a runtime's state shows running or stopped without
// its runtime's knowing (the pid is not checked here); where runtime or word is given, for
// those alone that runtime may name, and word may name, at least.
void for_each_container(const char *runtime, const char *word, container_visitor visit, void *context);

// Calls visit for every container that a runtime keeps in a store of its own (docker, podman,
// LXC) but has no state of, as it does not run (pid 0); where runtime is given, for those
// alone that it may name, at least.
void for_each_stopped_container(const char *runtime, container_visitor visit, void *context);

// The container of the state directory path (DIR/ID), where runtime (runc or crun) was given
// --root DIR; false where it has no state there.
bool read_container_at(const char *runtime, const char *path, container &found);

// Whether a directory entry's name, or a part of a container's name, is neither hidden nor a
// way up, and holds no '/'.
bool plain_name(const char *name, size_t length);

// Whether a runtime's file that exists but is refused (no regular file, or larger than any a
// runtime writes) is said in a warning; at first, it is.
void say_unreadable_files(bool say);

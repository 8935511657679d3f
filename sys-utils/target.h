// Reading the target: everything vorlane takes from it is read once, before anything is
// joined, through its pinned directory below /proc, into the values below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include "cgroups.h"
#include "confine.h"
#include "exec_process.h"

// Named files may be anything: a FIFO must not block the run, a terminal must not become
// ours. Every descriptor is also closed explicitly before the program starts; close-on-exec
// only guards against a path that forgets.
inline constexpr int named_file_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A directory is only changed into, which needs search permission alone: a directory that
// may be searched but not read must do, and O_PATH opens nothing that could block.
inline constexpr int directory_flags = O_PATH | O_CLOEXEC;

struct target_facts {
	bool denies_setgroups = false;      // its user namespace's setgroups file reads "deny"
	bool user_namespace_joined = false; // its user namespace is to be joined (not given a file)
	char *environment = nullptr;        // its environ entry, each variable ended by a NUL; or null
	size_t environment_size = 0;
	char **variables = nullptr; // the same as an array for environ, once prepared
	// With --as-exec and a container's name, what its runtime's exec starts from, where read:
	// the environment above, the working directory and the user are then taken from it.
	exec_process configured;
	bool from_configuration = false;
	const char *working_directory = nullptr; // in the root, from the configuration; or null
	cgroup_membership cgroups;               // its cgroups in every hierarchy, with --join-cgroup
	confinement confined;                    // what the program is given of its privileges, with --confine
};

// Makes pid the target, with dir its directory below /proc where the caller pinned it already
// (else -1: pinned at the first entry read).
void set_target(uint32_t pid, int dir);

// How messages name the target: "RUNTIME:NAME" where a container was named, else
// "/proc/PID"; an entry of it follows after a '/'.
const char *shown_target();

// Opens path, or the entry name of the target below /proc when path is absent, into
// descriptor with flags, closing what it held first. Ends the run on failure.
void open_target_descriptor(int &descriptor, const char *name, const char *path, int flags);

// Fulfils every request without a name from the target (namespaces, root, working directory),
// reads what the later steps need of it, and lets go of its directory. Ends the run on failure.
target_facts read_target();

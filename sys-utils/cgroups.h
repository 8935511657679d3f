// The target's cgroups: read through this process's view of the cgroup file systems (its own
// mount and cgroup namespaces), before anything is joined, when each hierarchy's cgroup.procs
// is opened too: the kernel checks a move against the credentials and cgroup namespace of the
// file's opener, which afterwards may be the container's. Only the process that becomes the
// program enters them (it moves itself), so that no other process of vorlane's counts against
// the container's limits.
#pragma once

#include <cstddef>

// Cgroup hierarchies that one process may belong to: the unified one and the legacy ones.
inline constexpr size_t max_hierarchies = 32;

struct cgroup_membership {
	int procs[max_hierarchies];   // the cgroup.procs of the target's cgroup in each hierarchy
	char *paths[max_hierarchies]; // their directories, for messages
	size_t count = 0;
};

// Reads the target's cgroup entry through the pinned directory dir_fd (shown in messages as
// shown) and opens the cgroup.procs of the target's cgroup in each hierarchy for writing. Ends
// the run, naming the hierarchy, where one is not mounted here, a path leaves its hierarchy, a
// file cannot be opened or a cgroup is frozen; run by a user, a cgroup that the user may not
// join is left out (and one that refuses the joining then), as the runtimes' exec does.
cgroup_membership read_target_cgroups(int dir_fd, const char *shown);

// Ends the run where a cgroup of the target's (through the pinned directory dir_fd, shown in
// messages as shown) is frozen or freezing, as a paused container's is.
void refuse_frozen_target(int dir_fd, const char *shown);

// Whether a cgroup of the target's is frozen or freezing; false where none can be found.
bool in_frozen_cgroup(int dir_fd, const char *shown);

// Moves this process into each of the cgroups, and closes their files. Ends the run, naming
// the directory, on failure.
void enter_cgroups(cgroup_membership &membership);

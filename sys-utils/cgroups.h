// The target's cgroups: read through this process's view of the cgroup file systems (its own
// mount and cgroup namespaces), before anything is joined, and entered before anything is
// joined too: afterwards the cgroup file system in view may be the container's, and once a
// user namespace is joined the kernel refuses the move.
#pragma once

#include <cstddef>

// Cgroup hierarchies that one process may belong to: the unified one and the legacy ones.
inline constexpr size_t max_hierarchies = 32;

struct cgroup_membership {
	int directories[max_hierarchies]; // the target's cgroup directory in each hierarchy
	char *paths[max_hierarchies];     // their paths, for messages
	size_t count = 0;
	int unified = -1; // which of them is in the unified hierarchy, or -1
};

// Reads the target's cgroup entry through the pinned directory dir_fd (shown in messages as
// shown) and opens the target's directory in each hierarchy. Ends the run, naming the
// hierarchy, where one is not mounted here, a path leaves its hierarchy or a directory cannot
// be opened.
cgroup_membership read_target_cgroups(int dir_fd, const char *shown);

// Moves this process into each of the directories, except the unified one when skip_unified
// (a child will be born there instead), and closes them. Ends the run, naming the directory,
// on failure.
void enter_cgroups(cgroup_membership &membership, bool skip_unified);

// The descriptor of the target's directory in the unified hierarchy, now the caller's to
// close, or -1 where there is none (left after enter_cgroups() with skip_unified).
int take_unified_cgroup(cgroup_membership &membership);

// The process that a runtime's exec starts in a running container: the process of the
// container's configuration, the same its first process was started from. That first process
// may have changed itself since (an entry point script exports a variable, unsets another,
// changes directory, changes to another user before it starts the container's program), so
// --as-exec with a container's name starts from this, as the runtime's exec does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime_state.h"

struct exec_process {
	char *environment = nullptr; // each variable ended by a NUL
	size_t environment_size = 0;
	char *cwd = nullptr; // absolute, in the container's root
	bool user_given = false;
	uint32_t uid = 0; // as the container's user namespace sees them
	uint32_t gid = 0;
	gid_t *groups = nullptr;
	size_t group_count = 0;
};

// The process of the configuration of the running container found; false where its runtime
// keeps none (LXC) or it cannot be read: then the first process is taken as it lives.
bool read_exec_process(const container &found, exec_process &process);

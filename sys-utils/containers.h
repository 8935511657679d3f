// Containers by name: the state that a runtime keeps on disk leads to the pid of a container's
// first process, without asking the runtime's daemon or tools.
#pragma once

#include <cstdint>

#include "runtime_state.h"

// The target that text names for --target: a pid, "RUNTIME:NAME" (runc, crun, docker,
// containerd, podman, lxc; k8s:NAMESPACE/POD[/CONTAINER]), "RUNTIME@USER:NAME" (a user's
// rootless container), "netns:NAME" (a network namespace of /run/netns, joined as --net=FILE
// would; no target then) or a bare NAME found in exactly one runtime: in the caller's own
// places, or where the caller is a user and they hold none, in the system's. A container's pid is checked to be its first process still (a stale state file
// may name a pid that another process has taken since), and its directory below /proc is
// pinned; a paused container is refused. A word that names no container ends the run as a
// bad pid does.
void take_target(const char *text);

// The NAME of a target netns:NAME, while it is the target; else null.
extern const char *target_network_namespace;

// The container that the target is, where it was named so; else null.
const container *target_container();

// Prints every container the runtimes' state shows, one a line: runtime, name, id, pid and
// state ("running"; "paused"; or "stopped" where its pid is no longer its first process),
// separated by tabs, and the named network namespaces (netns, pid 0, "named"); in a terminal,
// under a header, in columns. words (count of them) may name the one runtime to list.
void list_containers(int count, char *words[]);

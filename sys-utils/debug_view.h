// A debug session (--debug): the program runs in every namespace of the target but its mount
// namespace, in a mount namespace of its own that shows the host's tools, read-only, and the
// container: its processes, its root, its devices and its network's view, and nothing else
// of the host.
#pragma once

#include "target.h"

// Where the container's root is in a debug session's view, also given to the program as
// VORLANE_ROOT.
inline constexpr char debug_root[] = "/container";

// In the intermediate, in place of joining the namespaces and adopting root and working
// directory: builds the view from the host's tools and the target's mounts, joins every
// namespace of the target but its mount namespace, and changes into the target's working
// directory below debug_root. Ends the run on failure.
void enter_debug_view(const target_facts &facts);

// The program's environment in a debug session: the caller's PATH, TERM and SHELL, nothing
// else of the caller's (it may hold secrets, and the container may read the program's), and
// VORLANE_ROOT and HOME. Replaces the caller's, which it wipes.
void prepare_debug_environment(target_facts &facts);

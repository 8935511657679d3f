// An LXC container's seccomp filter, compiled from the profile its configuration names, where
// the live one cannot be read (a user's unprivileged container).
#pragma once

#include "confine.h"

// Compiles the profile that the LXC configuration at path names (lxc.seccomp.profile, through
// its lxc.include files and directories) as LXC compiles it, into the one filter of confined.
// False where none is named (the container has no filter then) or libseccomp cannot be loaded
// here. Ends the run where the profile cannot be compiled as LXC would, or asks for an action
// that only the container's own supervisor could carry out (shown names the target).
bool compile_lxc_filter(const char *path, const char *shown, confinement &confined);

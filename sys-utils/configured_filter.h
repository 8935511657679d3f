// A container's seccomp filter taken from its configuration, where the live one cannot be read:
// the kernel hands a process's filters out only to a tracer with CAP_SYS_ADMIN in the initial
// user namespace, which a user entering a rootless container never has.
#pragma once

#include "confine.h"

// Compiles the seccomp profile of the OCI configuration at path (linux.seccomp) as runc
// compiles it, with libseccomp, which is loaded only now, into the one filter of confined.
// False where there is nothing to compile: no configuration, no profile in it, no libseccomp
// here. Ends the run where the profile cannot be compiled as runc would, or holds an action
// that only the container's own supervisor could carry out (shown names the target).
bool compile_configured_filter(const char *path, const char *shown, confinement &confined);

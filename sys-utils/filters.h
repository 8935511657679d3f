// The target's seccomp filters: read through ptrace, the only way the kernel hands them out,
// and what they would do to the exec that starts the program.
#pragma once

#include <cstdint>

#include "confine.h"

// Reads the expected number of filters of the target (target_pid; shown in messages as shown)
// while ptrace holds it still, and lets it go; they are kept in the order of installing, the
// kernel's order. Returns 0, or the error (EPERM, EACCES) where the kernel hands them out to
// no tracer with this process's privileges. Ends the run where one cannot be read or
// reproduced otherwise, or the target does not stop in time.
int read_seccomp_filters(const char *shown, uint64_t expected, confinement &confined);

// Ends the run, before anything is joined, where the filters kill or trap the execve that
// would start the program: the program could never start, and vorlane would die of it
// without a word.
void refuse_filters_that_stop_the_exec(const char *shown, const confinement &confined);

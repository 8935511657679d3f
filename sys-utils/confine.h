// Confinement (--confine): the program runs no more privileged than the target. What it is
// given is read from the live target before anything is joined, and given to it as the last
// steps before the exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

// One of the target's seccomp filters, as the kernel hands it out.
struct seccomp_copy {
	sock_fprog program;
	bool logs; // installed with SECCOMP_FILTER_FLAG_LOG
};

struct confinement {
	uint32_t uids[4] = {}; // real, effective, saved, file system: as they are to be set
	uint32_t gids[4] = {};
	gid_t *groups = nullptr;
	size_t group_count = 0;
	uint64_t inheritable = 0;
	uint64_t permitted = 0;
	uint64_t effective = 0;
	uint64_t bounding = 0;
	uint64_t ambient = 0;
	bool no_new_privs = false;
	rlimit limits[RLIM_NLIMITS] = {};
	seccomp_copy *filters = nullptr; // oldest first, as they are to be installed
	size_t filter_count = 0;
};

// Where the target has no user namespace of its own, its root is the caller's root, and a
// program of the container's could make the kernel run vorlane's own file again inside it
// (a script whose interpreter is /proc/self/exe) and then write to that file through
// /proc/PID/exe once it has ended. So there vorlane runs itself from a sealed copy in memory
// before anything of the target is read: argv is the command line to run again. Also makes
// this process undumpable, from here to the exec. Ends the run on failure.
void guard_against_the_target(char *argv[]);

// Reads what --confine gives the program from the target whose directory below /proc is
// dir_fd (shown in messages as shown): ids, groups, capabilities and no_new_privs from its
// status, its limits, and its seccomp filters, for which the target is held still a moment
// with ptrace. user_namespace_fd is the user namespace to be joined, or -1: the ids are
// taken as it sees them. Ends the run where the target cannot be confined to fully.
confinement read_confinement(int dir_fd, const char *shown, int user_namespace_fd);

// Gives this process the target's credentials and limits, in place of the plain credential
// step, after root and working directory; ends the run where the working directory lies
// outside the root. Where installing them needs a capability that the target lacks, the
// filters are installed here too, before the capability sets become the target's.
void confine_program(const confinement &confined);

// Installs the target's seccomp filters not installed yet: the last step before the exec.
void install_target_filters(const confinement &confined);

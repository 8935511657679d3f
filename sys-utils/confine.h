// Confinement (--confine): the program runs no more privileged than the target. What it is
// given is read from the live target before anything is joined, and given to it as the last
// steps before the exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <string_view>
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
	// Where the joined user namespace denies setgroups: the groups as the caller's namespace
	// sees them, set before it is joined (see settle_groups_before_joining()).
	gid_t *groups_before_joining = nullptr;
	bool groups_settled = false;
	uint64_t inheritable = 0;
	uint64_t permitted = 0;
	uint64_t effective = 0;
	uint64_t bounding = 0;
	uint64_t ambient = 0;
	bool no_new_privs = false;
	rlimit limits[RLIM_NLIMITS] = {};
	int oom_score_adj = 0;
	seccomp_copy *filters = nullptr; // oldest first, as they are to be installed
	size_t filter_count = 0;
};

// Maps id, as this process's user namespace sees it, into the namespace described by map (the
// uid_map or gid_map of a process in it, read by this process); false where it does not map it.
bool map_into(std::string_view map, uint32_t &id);

// Whether the target whose directory below /proc is dir_fd is in this process's user namespace.
bool shares_callers_user_namespace(int dir_fd);

// Where an id that the target's user namespace maps owns vorlane's file (no user namespace of
// its own, an identity map, any map that holds the file's owner or group), the container's
// root could write that file, and a program of the container's could make the kernel run it
// again inside (a script whose interpreter is /proc/self/exe) and reach it through
// /proc/PID/exe. So there vorlane runs itself from a sealed copy in memory before anything of
// the target is read: argv is the command line to run again. Ends the run on failure.
void guard_against_the_target(char *argv[]);

// Reads what --confine gives the program from the target whose directory below /proc is
// dir_fd (shown in messages as shown): ids, groups, capabilities and no_new_privs from its
// status, its limits, its OOM score adjustment, and its seccomp filters, for which the target
// is held still a moment with ptrace. user_namespace_fd is the user namespace to be joined, or
// -1: it must be the target's own, and the ids are taken as it sees them. Ends the run where
// the target cannot be confined to fully.
confinement read_confinement(int dir_fd, const char *shown, int user_namespace_fd);

// Before the user namespace is joined: where it denies setgroups, sets the target's groups
// now, while they can still be set; afterwards no group of the caller's could be dropped.
void settle_groups_before_joining(confinement &confined);

// Gives this process the target's OOM score adjustment, before anything is joined (the
// caller's /proc is still in view). Where lowering it is not allowed, this process's higher
// one stays.
void take_target_oom_score(const confinement &confined);

// Gives this process the target's groups and ids, after root and working directory, keeping
// the capabilities it has; ends the run where the working directory lies outside the root.
void take_target_ids(const confinement &confined);

// The rest, after the ids (and the terminal, which is made before the limits could forbid
// it): a session keyring of its own, no descriptor of the caller's beyond 0 to 2, the limits,
// the bounding set, securebits where the target is no root, no_new_privs, the capability sets
// and the ambient set, and the seccomp filters, last where that is possible.
void confine_program(const confinement &confined);

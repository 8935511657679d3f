// The state of one run of vorlane: what the options asked for, filled in while they are read,
// completed from the target, and acted on by the steps that enter it. Each descriptor variable
// owns its descriptor, or holds -1.
#pragma once

#include <cstddef>
#include <cstdint>

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the fields keep the table's order.
struct namespace_slot {
	int nstype;       // the kernel's flag for setns; 0 only in the terminator
	const char *name; // entry below /proc/PID, also the word messages use
	int fd;           // descriptor to join, or -1
};

// Every namespace kind, in the order in which they are opened and joined; ended by a slot
// whose nstype is 0.
extern namespace_slot namespace_slots[];

extern uint32_t target_pid; // 0: no target
extern int root_fd;
extern int wd_fd;

extern int requested_namespaces; // kinds to take from the target
extern bool all_namespaces;      // --all: every kind not given a file, unless shared
extern uint32_t requested_uid;
extern uint32_t requested_gid;
extern bool uid_requested;               // --setuid given a number
extern bool gid_requested;               // --setgid given a number
extern const char *requested_user_name;  // --setuid given a name, under --as-exec; or null
extern const char *requested_group_name; // --setgid given a name, under --as-exec; or null
extern bool root_from_target;
extern bool wd_from_target;
extern bool wd_given;                // --wd given, naming a directory or not
extern bool cgroups_from_target;     // --join-cgroup
extern bool environment_from_target; // --env
extern bool confine_to_target;       // --confine
extern bool program_terminal;        // --pty
extern bool as_exec;                 // --as-exec, acted on once the target is known
extern bool debug_session;           // --debug, acted on once the target is known
extern bool tracer_privileges;       // --debug without --confine: a tracer's privileges

// Closes fd if it holds a descriptor, and empties it.
void close_fd(int &fd);

// The whole of the file behind fd, NUL-terminated, its size (without the NUL) in size; the
// memory lives until the run ends. fd, the result of the open, is closed. When it is -1 or
// the file cannot be read, the run ends with "cannot open <shown>" and the reason.
char *read_whole_file(int fd, const char *shown, size_t &size);

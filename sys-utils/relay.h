// The fork into a joined PID namespace, and the parent that stands in for the program.
#pragma once

// Starts the process that continues the parent when the program ends; before anything is
// joined, so that it is a process of the caller's own. Ends the run with "fork failed".
void start_relay_waker();

// Forks, after start_relay_waker(); the child is born in the cgroup whose directory
// cgroup_fd holds, unless it is -1, and the descriptor is closed. The child returns, with the starter's signal dispositions, and goes on to become the
// program. The parent never returns: it mirrors the program's stops onto itself and ends as
// the program ended (its exit code, or death by its signal). Ends the run with "fork failed"
// when no child can be made.
void fork_and_relay(int cgroup_fd);

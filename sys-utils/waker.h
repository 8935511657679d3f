// The waker: a process that continues the relay's parent once the program has ended, so that
// the parent never stays stopped beside a program that has ended.
#pragma once

#include <sys/types.h>

// Made at the first stop that the parent mirrors, and made anew where it has ended: continues
// parent (this process) once program has ended, until the parent ends it.
void start_relay_waker(pid_t parent, pid_t program);

// Ends the waker, if there is one, and collects it.
void stop_waker();

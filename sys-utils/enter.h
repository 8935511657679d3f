// Entering: the steps that act on what the options asked for and the target gave, each in its
// fixed place of the run. Every failure ends the run with a message, status 1.
#pragma once

#include "target.h"

// Joins the namespaces not yet joined whose kinds are among kinds, in table order, each with
// its own kind, and closes their descriptors.
void join_namespaces(int kinds = ~0);

// Whether a namespace of the kind nstype is still to be joined.
bool will_join(int nstype);

// Joins the namespace of the kind nstype that is to be joined; false, with errno set and the
// namespace still to be joined, where the kernel refuses it.
bool try_to_join(int nstype);

// Changes root to root_fd, if any; without --wd the program returns, by descriptor, to the
// directory current before.
void adopt_root();

// Changes into path_in_root where it is given (the root adopted already), else into wd_fd, if any.
void adopt_working_directory(const char *path_in_root);

// With the target's user namespace joined: drops the supplementary groups (unless the
// namespace denies it) and sets the requested group and user id.
void set_credentials(const target_facts &facts);

// Whether the environment text of size bytes (variables ended by NULs) sets the variable name.
bool environment_names(const char *text, size_t size, const char *name);

// With the target's environment: makes it an array for environ, and wipes the caller's.
void prepare_environment(target_facts &facts);

// Replaces the process with the program, searched along PATH, or with the login shell; in the
// target's environment when asked for.
[[noreturn]] void start_program(int argc, char *argv[], const target_facts &facts);

// start_program() for a program whose process is made by the start stub (see sealed_start.h):
// chooses the same program, in the intermediate, and has the stub make its process and run it.
[[noreturn]] void start_program_from_stub(int argc, char *argv[], const target_facts &facts);

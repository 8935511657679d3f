// The user that a program runs as under --as-exec: the one the runtime's exec would take.
#pragma once

#include "target.h"

// With the container's root adopted, before the ids are taken: gives the confinement the user
// of the container's configuration, or the one --setuid and --setgid name (a number, or a
// name of the container's own /etc/passwd and /etc/group, read now, as the runtimes' exec
// read them), with the capabilities that the change of user gives it; and, where the
// environment came from the configuration and names no home, that user's home.
void choose_container_user(target_facts &facts);

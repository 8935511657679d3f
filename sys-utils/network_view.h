// A named network namespace as its users expect to see it: its devices below /sys and its own
// files over those of /etc, in a mount namespace of the program's own.
#pragma once

// Makes the process a mount namespace of its own, with a /sys of the network namespace joined
// and the files of /etc/netns/NAME (name) over /etc. Ends the run where the mount namespace or
// /sys cannot be made; a file that cannot be bound is reported.
void enter_network_view(const char *name);

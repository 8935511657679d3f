// What a debug session leaves behind: nothing. A tool may leave processes of its own (a
// shell's background job, a daemon it started), and the container's first process, which
// inherits such orphans, often reaps none: a static server leaves them as zombies for ever.
#pragma once

// In the program's process, as its last step before the program starts: the process stays as
// the reaper of what the program leaves and the program starts in a child of it, where this
// returns. The reaper passes the relay's signals on to the program, and, once the program has
// ended, ends every process the program left and ends as the program ended.
void stay_as_reaper();

// Running the built vorlane.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "spawn.h"

// A request for the built binary, invoked as "vorlane" with the given arguments.
inline spawn_request vorlane_request(const std::vector<std::string> &args)
{
	spawn_request request{.argv = {"vorlane"}, .path = VORLANE_PATH};
	// In a sanitizer build the leak check at exit stops the process with ptrace, which hangs
	// once vorlane is inside other namespaces; the command allocates nothing worth checking.
	request.env.push_back("ASAN_OPTIONS=detect_leaks=0");
	request.argv.insert(request.argv.end(), args.begin(), args.end());
	// The tables that run as on an older kernel start vorlane, and vorlane alone, through the
	// older_kernel wrapper: the targets must stay as they are.
	if (const char *older_kernel = getenv("VORLANE_OLDER_KERNEL")) {
		request.argv[0] = VORLANE_PATH;
		request.argv.insert(request.argv.begin(), older_kernel);
		request.path = older_kernel;
	}
	return request;
}

// The request run under strace with strace_args (its output, its filters, its injections).
inline spawn_request under_strace(spawn_request request, const std::vector<std::string> &strace_args)
{
	request.argv[0] = request.path;
	request.argv.insert(request.argv.begin(), strace_args.begin(), strace_args.end());
	request.argv.insert(request.argv.begin(), "strace");
	request.path = "/usr/bin/strace";
	return request;
}

// ": <the system's text for error>" and the end of the line, as err() ends a report.
inline std::string system_text(int error)
{
	return std::string(": ") + strerror(error) + "\n";
}

inline spawn_result run_vorlane(const std::vector<std::string> &args)
{
	return run_process(vorlane_request(args));
}

inline const std::string english_help_text =
	"\n"
	"Usage:\n"
	" vorlane [options] <program> [args...]\n"
	"\n"
	"Options:\n"
	" -t, --target <pid>     target process to get namespaces from\n"
	" -l, --list [<runtime>] list the containers that --target can name\n"
	" -a, --all              enter all namespaces of the target\n"
	" -X, --as-exec          enter all of the target, as its runtime's exec does\n"
	" -D, --debug            debug the target with the host's tools\n"
	" -m, --mount [=<file>]  enter mount namespace\n"
	" -u, --uts   [=<file>]  enter UTS namespace (hostname etc)\n"
	" -i, --ipc   [=<file>]  enter System V IPC namespace\n"
	" -n, --net   [=<file>]  enter network namespace\n"
	" -p, --pid   [=<file>]  enter pid namespace\n"
	" -C, --cgroup [=<file>] enter cgroup namespace\n"
	" -U, --user  [=<file>]  enter user namespace\n"
	" -T, --time  [=<file>]  enter time namespace\n"
	" -S, --setuid <uid>     set uid in user namespace\n"
	" -G, --setgid <gid>     set gid in user namespace\n"
	" -r, --root  [=<dir>]   set the root directory\n"
	" -w, --wd    [=<dir>]   set the working directory\n"
	" -c, --join-cgroup      join the cgroups of the target\n"
	" -e, --env              take the environment of the target\n"
	"     --confine          run no more privileged than the target\n"
	"     --pty              give the program a terminal of its own\n"
	" -F, --no-fork          do not fork before exec'ing <program>\n"
	"\n"
	" -h, --help     display this help and exit\n"
	" -V, --version  output version information and exit\n"
	"\n"
	"For more details see vorlane(1).\n";

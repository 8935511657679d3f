// vorlane's options, as one table: the parser's short and long options, the help lines and
// the namespace options all come from it, and a test holds the manual and the three shell
// completions to it. Its own header, so that the tests can ask libc what it prints for a
// command line, in any locale, with the very same options.
//
// A new option is a row here (and its action in apply_option(), unless it joins a namespace),
// its manual entry, its line in each completion and its translation.
#pragma once

#include <array>
#include <cstddef>
#include <getopt.h>
#include <sched.h>

#include "translate.h"

// What the completions offer for an option's argument.
enum class offered { nothing, target, number, file, directory };

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the fields read as the table's columns.
struct command_option {
	int value;          // the letter the parser returns, or a value beyond any character
	const char *name;   // the long name
	int argument;       // no_argument, required_argument or optional_argument
	int nstype;         // the namespace kind it joins (from a file, or the target), or 0
	offered completion; // what its argument is
	const char *help;   // its help line, looked up in the catalogue on its own
};

// Options without a short form take values beyond any character.
inline constexpr int confine_option = 0x100;
inline constexpr int pty_option = 0x101;

// In the order of the help text; the parser's long options keep it too (an ambiguous
// abbreviation lists its candidates in that order).
inline constexpr command_option command_options[] = {
	{'t', "target", required_argument, 0, offered::target,
	 N_(" -t, --target <pid>     target process to get namespaces from\n")},
	{'l', "list", no_argument, 0, offered::nothing,
	 N_(" -l, --list [<runtime>] list the containers that --target can name\n")},
	{'a', "all", no_argument, 0, offered::nothing,
	 N_(" -a, --all              enter all namespaces of the target\n")},
	{'X', "as-exec", no_argument, 0, offered::nothing,
	 N_(" -X, --as-exec          enter all of the target, as its runtime's exec does\n")},
	{'D', "debug", no_argument, 0, offered::nothing,
	 N_(" -D, --debug            debug the target with the host's tools\n")},
	{'m', "mount", optional_argument, CLONE_NEWNS, offered::file,
	 N_(" -m, --mount [=<file>]  enter mount namespace\n")},
	{'u', "uts", optional_argument, CLONE_NEWUTS, offered::file,
	 N_(" -u, --uts   [=<file>]  enter UTS namespace (hostname etc)\n")},
	{'i', "ipc", optional_argument, CLONE_NEWIPC, offered::file,
	 N_(" -i, --ipc   [=<file>]  enter System V IPC namespace\n")},
	{'n', "net", optional_argument, CLONE_NEWNET, offered::file,
	 N_(" -n, --net   [=<file>]  enter network namespace\n")},
	{'p', "pid", optional_argument, CLONE_NEWPID, offered::file,
	 N_(" -p, --pid   [=<file>]  enter pid namespace\n")},
	{'C', "cgroup", optional_argument, CLONE_NEWCGROUP, offered::file,
	 N_(" -C, --cgroup [=<file>] enter cgroup namespace\n")},
	{'U', "user", optional_argument, CLONE_NEWUSER, offered::file,
	 N_(" -U, --user  [=<file>]  enter user namespace\n")},
	{'T', "time", optional_argument, CLONE_NEWTIME, offered::file,
	 N_(" -T, --time  [=<file>]  enter time namespace\n")},
	{'S', "setuid", required_argument, 0, offered::number,
	 N_(" -S, --setuid <uid>     set uid in user namespace\n")},
	{'G', "setgid", required_argument, 0, offered::number,
	 N_(" -G, --setgid <gid>     set gid in user namespace\n")},
	{'r', "root", optional_argument, 0, offered::directory, N_(" -r, --root  [=<dir>]   set the root directory\n")},
	{'w', "wd", optional_argument, 0, offered::directory,
	 N_(" -w, --wd    [=<dir>]   set the working directory\n")},
	{'c', "join-cgroup", no_argument, 0, offered::nothing,
	 N_(" -c, --join-cgroup      join the cgroups of the target\n")},
	{'e', "env", no_argument, 0, offered::nothing,
	 N_(" -e, --env              take the environment of the target\n")},
	{confine_option, "confine", no_argument, 0, offered::nothing,
	 N_("     --confine          run no more privileged than the target\n")},
	{pty_option, "pty", no_argument, 0, offered::nothing,
	 N_("     --pty              give the program a terminal of its own\n")},
	{'F', "no-fork", no_argument, 0, offered::nothing,
	 N_(" -F, --no-fork          do not fork before exec'ing <program>\n")},
	// After an empty line.
	{'h', "help", no_argument, 0, offered::nothing, N_(" -h, --help     display this help and exit\n")},
	{'V', "version", no_argument, 0, offered::nothing, N_(" -V, --version  output version information and exit\n")},
};
inline constexpr size_t option_count = std::size(command_options);

inline constexpr bool has_short_form(const command_option &entry)
{
	return entry.value < 0x100;
}

// The parser's short options: each letter, with ':' for a required and "::" for an optional
// argument.
inline constexpr auto short_options = [] {
	std::array<char, 3 *option_count + 1> letters = {};
	size_t at = 0;
	for (const command_option &entry : command_options) {
		if (!has_short_form(entry))
			continue;
		letters[at++] = static_cast<char>(entry.value);
		for (int colons = entry.argument; colons > 0; colons--)
			letters[at++] = ':';
	}
	return letters;
}();

// The parser's long options, ended by an empty entry.
inline constexpr auto long_options = [] {
	std::array<option, option_count + 1> options = {};
	for (size_t at = 0; at < option_count; at++)
		options[at] = {command_options[at].name, command_options[at].argument, nullptr,
			       command_options[at].value};
	return options;
}();

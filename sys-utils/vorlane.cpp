// vorlane: run a program inside the namespaces of another process.
//
// One run: start-up, options (files and directories named on the command line are opened at
// once), then the fixed sequence: open what is taken from the target, join the namespaces in
// table order, adopt root and working directory, fork for a PID namespace, set the
// credentials, exec the program or a login shell. Every error ends the run with status 1.

// The namespace table's terminator check must survive release builds.
#undef NDEBUG
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include "login_shell.h"
#include "options.h"
#include "relay.h"
#include "stream_check.h"
#include "strict_number.h"
#include "translate.h"

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the fields keep the table's order.
struct namespace_slot {
	int nstype;       // the kernel's flag for setns; 0 only in the terminator
	const char *name; // entry below /proc/PID, also the word messages use
	int fd;           // descriptor to join, or -1
};

// Order matters: kinds are opened and joined in this order, user first so that its
// capabilities apply to the others, mount last.
static namespace_slot namespace_slots[] = {
	{CLONE_NEWUSER, "ns/user", -1},
	{CLONE_NEWIPC, "ns/ipc", -1},
	{CLONE_NEWUTS, "ns/uts", -1},
	{CLONE_NEWNET, "ns/net", -1},
	{CLONE_NEWPID, "ns/pid", -1},
	{CLONE_NEWNS, "ns/mnt", -1},
	{0, nullptr, -1},
};

static uint32_t target_pid;    // 0: no target
static int target_dir_fd = -1; // /proc/<target_pid>, pinned by the first entry taken from it
static int root_fd = -1;
static int wd_fd = -1;
static bool target_denies_setgroups; // read before the target's user namespace is joined

static int requested_namespaces; // kinds to take from the target
static uint32_t requested_uid;
static uint32_t requested_gid;
static bool root_from_target;
static bool wd_from_target;

// Every text that may be printed once the view of the file system has changed (a mount
// namespace joined, a new root). load_messages() looks each up while the caller's own
// catalogues are still in view; a text missing here is then printed as written, never read
// from the entered file system.
static constexpr const char *late_messages[] = {
	N_("reassociate to namespace '%s' failed"),
	N_("cannot open current working directory"),
	N_("change directory by root file descriptor failed"),
	N_("chroot failed"),
	N_("change directory by working directory file descriptor failed"),
	N_("fork failed"),
	N_("waitpid failed"),
	N_("setgroups failed"),
	N_("setgid failed"),
	N_("setuid failed"),
	N_("failed to execute %s"),
	N_("write error"),
};

enum class fork_choice { undecided, never, before_exec };
static fork_choice fork_mode = fork_choice::undecided;

[[noreturn]] static void print_usage(int status)
{
	FILE *out = status == EXIT_SUCCESS ? stdout : stderr;

	// Each piece is looked up on its own, so a translation replaces pieces, not the whole.
	fputs(_("\nUsage:\n"), out);
	fprintf(out, _(" %s [options] <program> [args...]\n"), program_invocation_short_name);
	fputs(_("\nOptions:\n"), out);
	fputs(_(" -t, --target <pid>     target process to get namespaces from\n"), out);
	fputs(_(" -m, --mount [=<file>]  enter mount namespace\n"), out);
	fputs(_(" -u, --uts   [=<file>]  enter UTS namespace (hostname etc)\n"), out);
	fputs(_(" -i, --ipc   [=<file>]  enter System V IPC namespace\n"), out);
	fputs(_(" -n, --net   [=<file>]  enter network namespace\n"), out);
	fputs(_(" -p, --pid   [=<file>]  enter pid namespace\n"), out);
	fputs(_(" -U, --user  [=<file>]  enter user namespace\n"), out);
	fputs(_(" -S, --setuid <uid>     set uid in user namespace\n"), out);
	fputs(_(" -G, --setgid <gid>     set gid in user namespace\n"), out);
	fputs(_(" -r, --root  [=<dir>]   set the root directory\n"), out);
	fputs(_(" -w, --wd    [=<dir>]   set the working directory\n"), out);
	fputs(_(" -F, --no-fork          do not fork before exec'ing <program>\n"), out);
	fputs(_("\n"), out);
	fputs(_(" -h, --help     display this help and exit\n"), out);
	fputs(_(" -V, --version  output version information and exit\n"), out);
	fprintf(out, _("\nFor more details see %s.\n"), "vorlane(1)");
	exit(status);
}

static void print_version()
{
	printf(_("%s from %s\n"), program_invocation_short_name, PACKAGE_STRING);
}

static void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

// Named files may be anything: a FIFO must not block the run, a terminal must not become
// ours. Every descriptor is also closed explicitly before the program starts; close-on-exec
// only guards against a path that forgets.
static constexpr int named_file_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A directory is only changed into, which needs search permission alone: a directory that
// may be searched but not read must do, and O_PATH opens nothing that could block.
static constexpr int directory_flags = O_PATH | O_CLOEXEC;

// Opens the entry name of the target. The target's directory is opened once, at the first
// entry, and every entry is opened through it: should the target end and its pid be taken by
// another process, the next open fails instead of mixing two processes. Returns -1 with errno
// set on failure.
static int open_target_entry(const char *name, int flags)
{
	if (target_dir_fd < 0) {
		char dir[sizeof "/proc/4294967295"];
		snprintf(dir, sizeof dir, "/proc/%u", target_pid);
		target_dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (target_dir_fd < 0)
			return -1;
	}
	return openat(target_dir_fd, name, flags);
}

// Opens path, or the entry name of the target below /proc when path is absent, into
// descriptor with flags, closing what it held first. Ends the run on failure.
static void open_target_descriptor(int &descriptor, const char *name, const char *path, int flags)
{
	char proc_path[PATH_MAX];
	const char *shown = path;

	if (!path) {
		if (target_pid == 0)
			errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), name);
		// Messages name the entry by its full path, however it is opened.
		snprintf(proc_path, sizeof proc_path, "/proc/%u/%s", target_pid, name);
		shown = proc_path;
	}
	close_fd(descriptor);
	descriptor = path ? open(path, flags) : open_target_entry(name, flags);
	if (descriptor < 0)
		err(EXIT_FAILURE, _("cannot open %s"), shown);
}

static void open_namespace_fd(int nstype, const char *path)
{
	namespace_slot *nsfile;

	for (nsfile = namespace_slots; nsfile->nstype; nsfile++) {
		if (nsfile->nstype == nstype) {
			open_target_descriptor(nsfile->fd, nsfile->name, path, named_file_flags);
			return;
		}
	}
	assert(nsfile->nstype);
}

static void request_namespace(int nstype, const char *path)
{
	if (path)
		open_namespace_fd(nstype, path);
	else
		requested_namespaces |= nstype;
}

static void request_directory(int &descriptor, bool &from_target, const char *name, const char *path)
{
	if (path)
		open_target_descriptor(descriptor, name, path, directory_flags);
	else
		from_target = true;
}

static void apply_option(int option_char, const char *argument)
{
	switch (option_char) {
	case 'h':
		print_usage(EXIT_SUCCESS);
	case 't':
		target_pid = text_to_id_or_exit(argument, N_("failed to parse pid"));
		break;
	case 'm':
		request_namespace(CLONE_NEWNS, argument);
		break;
	case 'u':
		request_namespace(CLONE_NEWUTS, argument);
		break;
	case 'i':
		request_namespace(CLONE_NEWIPC, argument);
		break;
	case 'n':
		request_namespace(CLONE_NEWNET, argument);
		break;
	case 'p':
		request_namespace(CLONE_NEWPID, argument);
		break;
	case 'U':
		request_namespace(CLONE_NEWUSER, argument);
		break;
	case 'S':
		requested_uid = text_to_id_or_exit(argument, N_("failed to parse uid"));
		break;
	case 'G':
		requested_gid = text_to_id_or_exit(argument, N_("failed to parse gid"));
		break;
	case 'r':
		request_directory(root_fd, root_from_target, "root", argument);
		break;
	case 'w':
		request_directory(wd_fd, wd_from_target, "cwd", argument);
		break;
	case 'F':
		fork_mode = fork_choice::never;
		break;
	default:
		print_usage(EXIT_FAILURE);
	}
}

// The parser runs silent, so that a good command line loads no locale. On an error it runs
// again from the start with its diagnostics on, now in the caller's locale, up to the same
// error, which it then prints as it would have; nothing is applied a second time.
[[noreturn]] static void report_option_error(int argc, char *argv[])
{
	int option_char;

	prepare_messages();
	optind = 0;
	opterr = 1;
	do
		option_char = getopt_long(argc, argv, short_options, long_options, nullptr);
	while (option_char != '?' && option_char != -1);
	print_usage(EXIT_FAILURE);
}

// A user namespace whose setgroups file says "deny" refuses setgroups for good, so there is
// nothing to drop. Read from the target before anything is joined: afterwards /proc may be the
// target's, where this process cannot find itself.
static bool setgroups_denied_in_target()
{
	char state[sizeof "deny"] = "";
	const int fd = open_target_entry("setgroups", named_file_flags);

	if (fd < 0)
		return false;
	const bool denied = read(fd, state, sizeof state) == sizeof state && memcmp(state, "deny\n", sizeof state) == 0;
	close(fd);
	return denied;
}

// Requests without a name are fulfilled from the target only now, so a kind given once with
// a file and once without always comes from the target, whatever the order.
static void open_target_requests()
{
	for (const namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (requested_namespaces & slot->nstype)
			open_namespace_fd(slot->nstype, nullptr);
	}
	if (root_from_target)
		open_target_descriptor(root_fd, "root", nullptr, directory_flags);
	if (wd_from_target)
		open_target_descriptor(wd_fd, "cwd", nullptr, directory_flags);
	if (requested_namespaces & CLONE_NEWUSER)
		target_denies_setgroups = setgroups_denied_in_target();
	close_fd(target_dir_fd);
}

// setns with a PID namespace moves only later children into it, so joining one means a fork,
// unless --no-fork said otherwise wherever it stood.
static void decide_fork()
{
	for (const namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->nstype == CLONE_NEWPID && slot->fd >= 0 && fork_mode == fork_choice::undecided)
			fork_mode = fork_choice::before_exec;
	}
}

static void join_namespaces()
{
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->fd < 0)
			continue;
		// Nothing the messages need may come from the file system entered here.
		if (slot->nstype == CLONE_NEWNS)
			load_messages(late_messages);
		// The slot's own flag makes the kernel refuse a namespace of another kind.
		if (setns(slot->fd, slot->nstype) != 0)
			err(EXIT_FAILURE, _("reassociate to namespace '%s' failed"), slot->name);
		close_fd(slot->fd);
	}
}

static void adopt_root()
{
	if (root_fd < 0)
		return;
	// Without --wd the program returns, by descriptor, to the directory current now.
	if (wd_fd < 0) {
		wd_fd = open(".", directory_flags);
		if (wd_fd < 0)
			err(EXIT_FAILURE, _("cannot open current working directory"));
	}
	load_messages(late_messages);
	if (fchdir(root_fd) < 0)
		err(EXIT_FAILURE, _("change directory by root file descriptor failed"));
	if (chroot(".") < 0)
		err(EXIT_FAILURE, _("chroot failed"));
	close_fd(root_fd);
}

static void adopt_working_directory()
{
	if (wd_fd < 0)
		return;
	if (fchdir(wd_fd) < 0)
		err(EXIT_FAILURE, _("change directory by working directory file descriptor failed"));
	close_fd(wd_fd);
}

// Drops privileges in the only order that works: supplementary groups and group id while
// the process may still change them, the user id last.
static void set_credentials()
{
	if (!(requested_namespaces & CLONE_NEWUSER))
		return;
	if (setgroups(0, nullptr) < 0 && !(errno == EPERM && target_denies_setgroups))
		err(EXIT_FAILURE, _("setgroups failed"));
	if (setgid(requested_gid) < 0)
		err(EXIT_FAILURE, _("setgid failed"));
	if (setuid(requested_uid) < 0)
		err(EXIT_FAILURE, _("setuid failed"));
}

[[noreturn]] static void start_program(int argc, char *argv[])
{
	if (optind < argc) {
		execvp(argv[optind], argv + optind);
		err(EXIT_FAILURE, _("failed to execute %s"), argv[optind]);
	}
	exec_login_shell();
}

int main(int argc, char *argv[])
{
	int option_char;

	atexit(close_std_streams);

	opterr = 0;
	while ((option_char = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
		if (option_char == 'V') {
			print_version();
			return EXIT_SUCCESS;
		}
		if (option_char == '?')
			report_option_error(argc, argv);
		apply_option(option_char, optarg);
	}

	open_target_requests();
	decide_fork();
	if (fork_mode == fork_choice::before_exec)
		start_relay_waker();
	join_namespaces();
	adopt_root();
	adopt_working_directory();
	if (fork_mode == fork_choice::before_exec)
		fork_and_relay();
	set_credentials();
	start_program(argc, argv);
}

// vorlane: run a program inside the namespaces of another process.
//
// One run: start-up, options (files and directories named on the command line are opened at
// once), then the fixed sequence: open what is taken from the target, join the namespaces in
// table order, adopt root and working directory, fork for a PID namespace, set the
// credentials, exec the program or a login shell. Every error ends the run with status 1.

// The namespace table's terminator check must survive release builds.
#undef NDEBUG
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "login_shell.h"
#include "stream_check.h"
#include "strict_number.h"
#include "translate.h"

#ifndef LOCALEDIR
#define LOCALEDIR "/usr/share/locale"
#endif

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

static uint32_t target_pid; // 0: no target
static int root_fd = -1;
static int wd_fd = -1;

static int requested_namespaces; // kinds to take from the target
static uint32_t requested_uid;
static uint32_t requested_gid;
static bool root_from_target;
static bool wd_from_target;

enum class fork_choice { undecided, never, before_exec };
static fork_choice fork_mode = fork_choice::undecided;

static constexpr char short_options[] = "hVt:m::u::i::n::p::U::S:G:r::w::F";
static constexpr option long_options[] = {
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{"target", required_argument, nullptr, 't'},
	{"mount", optional_argument, nullptr, 'm'},
	{"uts", optional_argument, nullptr, 'u'},
	{"ipc", optional_argument, nullptr, 'i'},
	{"net", optional_argument, nullptr, 'n'},
	{"pid", optional_argument, nullptr, 'p'},
	{"user", optional_argument, nullptr, 'U'},
	{"setuid", required_argument, nullptr, 'S'},
	{"setgid", required_argument, nullptr, 'G'},
	{"root", optional_argument, nullptr, 'r'},
	{"wd", optional_argument, nullptr, 'w'},
	{"no-fork", no_argument, nullptr, 'F'},
	{nullptr, 0, nullptr, 0},
};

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
	printf(_("%s from %s\n"), program_invocation_short_name, "brindlekit 2.24");
}

static void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

// Opens path, or the entry name of the target below /proc when path is absent, into
// descriptor, closing what it held first. Ends the run on failure.
static void open_target_descriptor(int &descriptor, const char *name, const char *path)
{
	char proc_path[PATH_MAX];

	if (!path) {
		if (target_pid == 0)
			errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), name);
		snprintf(proc_path, sizeof proc_path, "/proc/%u/%s", target_pid, name);
		path = proc_path;
	}
	close_fd(descriptor);
	// No O_CLOEXEC: every descriptor is closed explicitly before the program starts.
	descriptor = open(path, O_RDONLY);
	if (descriptor < 0)
		err(EXIT_FAILURE, _("cannot open %s"), path);
}

static void open_namespace_fd(int nstype, const char *path)
{
	namespace_slot *nsfile;

	for (nsfile = namespace_slots; nsfile->nstype; nsfile++) {
		if (nsfile->nstype == nstype) {
			open_target_descriptor(nsfile->fd, nsfile->name, path);
			return;
		}
	}
	assert(nsfile->nstype);
}

// Process and user ids are 32 bits wide. A longer or negative text must not wrap round to
// another id (4294967296 would be root, 4294967297 init), so both are refused as bad numbers.
static uint32_t text_to_id_or_exit(const char *text, const char *message)
{
	const char *first = text;

	errno = 0;
	while (isspace(static_cast<unsigned char>(*first)))
		first++;
	if (*first == '-')
		exit_bad_number(text, message);
	return text_to_uint32_or_exit(text, message);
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
		open_target_descriptor(descriptor, name, path);
	else
		from_target = true;
}

static void apply_option(int option_char, const char *argument)
{
	switch (option_char) {
	case 'h':
		print_usage(EXIT_SUCCESS);
	case 't':
		target_pid = text_to_id_or_exit(argument, _("failed to parse pid"));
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
		requested_uid = text_to_id_or_exit(argument, _("failed to parse uid"));
		break;
	case 'G':
		requested_gid = text_to_id_or_exit(argument, _("failed to parse gid"));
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
		// getopt_long has printed its diagnostic.
		print_usage(EXIT_FAILURE);
	}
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
		open_target_descriptor(root_fd, "root", nullptr);
	if (wd_from_target)
		open_target_descriptor(wd_fd, "cwd", nullptr);
}

static void join_namespaces()
{
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->fd < 0)
			continue;
		// setns with a PID namespace moves only later children into it.
		if (slot->nstype == CLONE_NEWPID && fork_mode == fork_choice::undecided)
			fork_mode = fork_choice::before_exec;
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
		wd_fd = open(".", O_RDONLY);
		if (wd_fd < 0)
			err(EXIT_FAILURE, _("cannot open current working directory"));
	}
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

// Waits for the child, mirrors its stops onto this process and ends as the child ended.
[[noreturn]] static void relay_child_status(pid_t pid)
{
	int status;
	pid_t waited;

	while ((waited = waitpid(pid, &status, WUNTRACED)) == pid && WIFSTOPPED(status)) {
		kill(getpid(), SIGSTOP);
		kill(pid, SIGCONT);
	}
	// With SIGCHLD ignored the kernel reaps the child itself and no status is left to relay.
	if (waited != pid)
		err(EXIT_FAILURE, _("waitpid failed"));
	if (WIFEXITED(status))
		exit(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		kill(getpid(), WTERMSIG(status));
	exit(EXIT_FAILURE);
}

// Only the child returns: it alone becomes a member of the joined PID namespace.
static void fork_and_relay()
{
	const pid_t pid = fork();

	if (pid < 0)
		err(EXIT_FAILURE, _("fork failed"));
	if (pid > 0)
		relay_child_status(pid);
}

// A user namespace whose setgroups file says "deny" refuses setgroups for good; there is
// nothing to drop then, so the run goes on.
static bool setgroups_denied()
{
	const int saved_errno = errno;
	bool denied = false;
	int fd = open("/proc/self/setgroups", O_RDONLY | O_CLOEXEC);

	if (fd >= 0) {
		char state[4];
		denied = read(fd, state, sizeof state) == sizeof state && memcmp(state, "deny", sizeof state) == 0;
		close_fd(fd);
	}
	errno = saved_errno;
	return denied;
}

// Drops privileges in the only order that works: supplementary groups and group id while
// the process may still change them, the user id last.
static void set_credentials()
{
	if (!(requested_namespaces & CLONE_NEWUSER))
		return;
	if (setgroups(0, nullptr) < 0 && !(errno == EPERM && setgroups_denied()))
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

	setlocale(LC_ALL, "");
	bindtextdomain("brindlekit", LOCALEDIR);
	textdomain("brindlekit");
	atexit(close_std_streams);

	while ((option_char = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
		if (option_char == 'V') {
			print_version();
			return EXIT_SUCCESS;
		}
		apply_option(option_char, optarg);
	}

	open_target_requests();
	join_namespaces();
	adopt_root();
	adopt_working_directory();
	if (fork_mode == fork_choice::before_exec)
		fork_and_relay();
	set_credentials();
	start_program(argc, argv);
}

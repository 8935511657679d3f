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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "login_shell.h"
#include "options.h"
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

// Opens the entry name of the target. The target's directory is opened once, at the first
// entry, and every entry is opened through it: should the target end and its pid be taken by
// another process, the next open fails instead of mixing two processes. Returns -1 with errno
// set on failure.
static int open_target_entry(const char *name)
{
	if (target_dir_fd < 0) {
		char dir[sizeof "/proc/4294967295"];
		snprintf(dir, sizeof dir, "/proc/%u", target_pid);
		target_dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (target_dir_fd < 0)
			return -1;
	}
	return openat(target_dir_fd, name, named_file_flags);
}

// Opens path, or the entry name of the target below /proc when path is absent, into
// descriptor, closing what it held first. Ends the run on failure.
static void open_target_descriptor(int &descriptor, const char *name, const char *path)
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
	descriptor = path ? open(path, named_file_flags) : open_target_entry(name);
	if (descriptor < 0)
		err(EXIT_FAILURE, _("cannot open %s"), shown);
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
	const int fd = open_target_entry("setgroups");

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
		open_target_descriptor(root_fd, "root", nullptr);
	if (wd_from_target)
		open_target_descriptor(wd_fd, "cwd", nullptr);
	if (requested_namespaces & CLONE_NEWUSER)
		target_denies_setgroups = setgroups_denied_in_target();
	close_fd(target_dir_fd);
}

static void join_namespaces()
{
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->fd < 0)
			continue;
		// setns with a PID namespace moves only later children into it.
		if (slot->nstype == CLONE_NEWPID && fork_mode == fork_choice::undecided)
			fork_mode = fork_choice::before_exec;
		// Nothing the messages need may come from the file system entered here.
		if (slot->nstype == CLONE_NEWNS)
			load_messages();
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
		wd_fd = open(".", O_RDONLY | O_CLOEXEC);
		if (wd_fd < 0)
			err(EXIT_FAILURE, _("cannot open current working directory"));
	}
	load_messages();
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

// What the parent does with these signals while it waits: the terminal's interrupt and quit
// reach the whole job, and only the program decides how the job ends; SIGCHLD must not be
// ignored, or the kernel reaps the child and its status is lost. SIGCONT is blocked: it still
// continues the parent, but stays pending, so the parent can tell that it was continued.
// The child restores what the starter gave before it goes on, so the program inherits the
// starter's dispositions and signal mask.
struct relay_disposition {
	int signo;
	bool ignored_while_waiting; // else at its default
	struct sigaction starter;
};

static constinit relay_disposition relay_dispositions[] = {
	{SIGINT, true, {}},
	{SIGQUIT, true, {}},
	{SIGCHLD, false, {}},
};
static sigset_t starter_mask;

static sigset_t continue_signal()
{
	sigset_t set;

	sigemptyset(&set);
	sigaddset(&set, SIGCONT);
	return set;
}

static void take_relay_signals()
{
	for (relay_disposition &d : relay_dispositions) {
		struct sigaction action = {};
		action.sa_handler = d.ignored_while_waiting ? SIG_IGN : SIG_DFL;
		sigaction(d.signo, &action, &d.starter);
	}
	const sigset_t blocked = continue_signal();
	sigprocmask(SIG_BLOCK, &blocked, &starter_mask);
}

static void restore_starter_signals()
{
	for (const relay_disposition &d : relay_dispositions)
		sigaction(d.signo, &d.starter, nullptr);
	sigprocmask(SIG_SETMASK, &starter_mask, nullptr);
}

// Whether this process was continued since the last call; takes the pending SIGCONT.
static bool continued_since_last_look()
{
	const sigset_t set = continue_signal();
	const timespec no_wait = {};

	return sigtimedwait(&set, nullptr, &no_wait) == SIGCONT;
}

// A stop is mirrored only while it lasts. When the terminal stopped the whole job, vorlane
// with it, and fg has continued the job, vorlane may collect the child's stop only then, or
// find it when it runs again; the child is continued by the same fg, perhaps a moment after
// vorlane, or has even ended (which waitid reports as ECHILD here). Stopping now would stop
// the job a second time.
static bool stop_still_stands(pid_t pid)
{
	siginfo_t info = {};

	if (continued_since_last_look())
		return false;
	return waitid(P_PID, static_cast<id_t>(pid), &info, WCONTINUED | WNOHANG) == 0 && info.si_pid == 0;
}

// Ends this process by signo, as the child ended. The image of this process is no core of
// the program's: none is dumped, so the program's own core is not overwritten and the
// caller's environment lands in no file.
static void die_of(int signo)
{
	restore_starter_signals();
	prctl(PR_SET_DUMPABLE, 0);
	kill(getpid(), signo);
}

// Waits for the child, mirrors its stops onto this process and ends as the child ended.
[[noreturn]] static void relay_child_status(pid_t pid)
{
	int status;

	for (;;) {
		// A continue that came before this wait belongs to no stop it reports.
		continued_since_last_look();
		if (waitpid(pid, &status, WUNTRACED) != pid)
			err(EXIT_FAILURE, _("waitpid failed"));
		if (!WIFSTOPPED(status))
			break;
		if (stop_still_stands(pid))
			kill(getpid(), SIGSTOP);
		kill(pid, SIGCONT);
	}
	if (WIFEXITED(status))
		exit(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		die_of(WTERMSIG(status));
	exit(EXIT_FAILURE);
}

// Only the child returns: it alone becomes a member of the joined PID namespace.
static void fork_and_relay()
{
	// Taken before the fork, so that no Ctrl-C can end the parent before it waits.
	take_relay_signals();
	const pid_t pid = fork();

	if (pid < 0)
		err(EXIT_FAILURE, _("fork failed"));
	if (pid > 0)
		relay_child_status(pid);
	restore_starter_signals();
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
	join_namespaces();
	adopt_root();
	adopt_working_directory();
	if (fork_mode == fork_choice::before_exec)
		fork_and_relay();
	set_credentials();
	start_program(argc, argv);
}

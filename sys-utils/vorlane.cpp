// vorlane: run a program inside the namespaces of another process.
//
// One run: start-up, options (files and directories named on the command line are opened at
// once; a container named is looked up, containers.cpp), then the fixed sequence: read what is
// taken from the target (target.cpp); with a fork for a PID namespace, a terminal or
// confinement, leave the rest to an intermediate process (relay.cpp) and relay; enter the
// target's cgroups (cgroups.cpp), join the namespaces in table order (enter.cpp), adopt root
// and working directory (with --debug: make the session's view instead, debug_view.cpp), set
// the credentials or, with --confine, give the program the target's privileges
// (privileges.cpp reads them, confine.cpp gives them), make the program's terminal
// (terminal.cpp), leave the caller's session where the program is to be contained,
// close vorlane's own descriptors and make the program's process, start its own session (with
// --debug, stay as the reaper of what the program leaves, debug_reaper.cpp), exec the program
// or a login shell. Every error ends the run with status 1.

// The namespace table's terminator check must survive release builds.
#undef NDEBUG
#include <algorithm>
#include <cassert>
#include <cctype>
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
#include <sys/prctl.h>
#include <unistd.h>

#include "command.h"
#include "confine.h"
#include "container_user.h"
#include "containers.h"
#include "debug_reaper.h"
#include "debug_view.h"
#include "descriptors.h"
#include "enter.h"
#include "network_view.h"
#include "options.h"
#include "relay.h"
#include "sealed_start.h"
#include "stream_check.h"
#include "strict_number.h"
#include "target.h"
#include "terminal.h"
#include "terminal_relay.h"
#include "translate.h"

// Order matters: kinds are opened and joined in this order, user first so that its
// capabilities apply to the others, mount last.
namespace_slot namespace_slots[] = {
	{CLONE_NEWUSER, "ns/user", -1}, {CLONE_NEWCGROUP, "ns/cgroup", -1}, {CLONE_NEWIPC, "ns/ipc", -1},
	{CLONE_NEWUTS, "ns/uts", -1},   {CLONE_NEWNET, "ns/net", -1},       {CLONE_NEWPID, "ns/pid", -1},
	{CLONE_NEWTIME, "ns/time", -1}, {CLONE_NEWNS, "ns/mnt", -1},        {0, nullptr, -1},
};

uint32_t target_pid;
int root_fd = -1;
int wd_fd = -1;

int requested_namespaces;
bool all_namespaces;
uint32_t requested_uid;
uint32_t requested_gid;
bool root_from_target;
bool wd_from_target;
bool wd_given;
bool cgroups_from_target;
bool environment_from_target;
bool confine_to_target;
bool program_terminal;
bool uid_requested;
bool gid_requested;

enum class fork_choice { undecided, never, before_exec };
static fork_choice fork_mode = fork_choice::undecided;

[[noreturn]] static void print_usage(int status)
{
	FILE *out = status == EXIT_SUCCESS ? stdout : stderr;

	// Each piece is looked up on its own, so a translation replaces pieces, not the whole.
	fputs(_("\nUsage:\n"), out);
	fprintf(out, _(" %s [options] <program> [args...]\n"), program_invocation_short_name);
	fputs(_("\nOptions:\n"), out);
	for (const command_option &entry : command_options) {
		if (entry.value == 'h')
			fputs(_("\n"), out);
		fputs(_(entry.help), out);
	}
	fprintf(out, _("\nFor more details see %s.\n"), "vorlane(1)");
	exit(status);
}

static void print_version()
{
	printf(_("%s from %s\n"), program_invocation_short_name, PACKAGE_STRING);
}

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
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

bool as_exec;
bool debug_session;
bool tracer_privileges;
static bool list_requested; // --list, acted on once the options are read
const char *requested_user_name;
const char *requested_group_name;

// Whether text is a name rather than a number, good or bad: it begins with a letter or '_',
// as the names of users and groups do.
static bool written_as_name(const char *text)
{
	return isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_';
}

// --setuid and --setgid take a number, or under --as-exec a name of the container's, looked
// up there; the last one given holds.
static void take_id_or_name(const char *text, uint32_t &id, bool &id_given, const char *&name, const char *msgid)
{
	name = written_as_name(text) ? text : nullptr;
	if (!name)
		id = text_to_id_or_exit(text, msgid);
	id_given = !name;
}

// A name is only understood inside a container, under --as-exec; elsewhere (a named network
// namespace has no users) it is a bad number.
static void refuse_names_outside_the_container()
{
	if (as_exec && !target_network_namespace)
		return;
	if (requested_user_name)
		text_to_id_or_exit(requested_user_name, N_("failed to parse uid"));
	if (requested_group_name)
		text_to_id_or_exit(requested_group_name, N_("failed to parse gid"));
}

// Whether no option says what of the target to enter or take.
static bool nothing_asked_of_the_target()
{
	bool named_files = false;
	for (const namespace_slot *slot = namespace_slots; slot->nstype; slot++)
		named_files = named_files || slot->fd >= 0;
	return !requested_namespaces && !all_namespaces && !named_files && !root_from_target && !wd_from_target &&
	       root_fd < 0 && wd_fd < 0 && !cgroups_from_target && !environment_from_target && !confine_to_target &&
	       !program_terminal && !debug_session;
}

// A container named with nothing asked of it is entered as its runtime's exec enters it: that
// is what its users mean. A pid with nothing asked of it is never looked at.
//
// --as-exec: what a container runtime's own exec gives: every namespace, root, working
// directory, cgroups, environment and confinement of the target, and a terminal of the
// program's own where the caller's input is a terminal. For a named network namespace, what
// its users expect of it: the namespace and its view.
static void enter_as_exec()
{
	if (target_container() && nothing_asked_of_the_target())
		as_exec = true;
	if (!as_exec)
		return;
	if (target_network_namespace)
		return;
	if (target_pid == 0)
		errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), "--as-exec");
	all_namespaces = true;
	root_from_target = true;
	wd_from_target = true;
	wd_given = true;
	cgroups_from_target = true;
	environment_from_target = true;
	confine_to_target = true;
	if (isatty(STDIN_FILENO))
		program_terminal = true;
}

// --debug: every namespace of the target but its mount namespace, in a view of the session's
// own (see debug_view.cpp), with a tracer's privileges, or the target's own with --confine,
// and a terminal of the program's own where standard input is a terminal.
static void enter_debug_session()
{
	if (!debug_session)
		return;
	if (as_exec)
		errx(EXIT_FAILURE, _("%s and %s cannot be given together"), "--as-exec", "--debug");
	if (target_pid == 0)
		errx(EXIT_FAILURE, _("neither filename nor target pid supplied for %s"), "--debug");
	all_namespaces = true;
	root_from_target = true;
	tracer_privileges = !confine_to_target;
	confine_to_target = true;
	if (isatty(STDIN_FILENO))
		program_terminal = true;
}

static void apply_option(int option_char, const char *argument)
{
	const command_option *const joining = std::find_if(
		std::begin(command_options), std::end(command_options),
		[option_char](const command_option &entry) { return entry.value == option_char && entry.nstype; });
	if (joining != std::end(command_options)) {
		request_namespace(joining->nstype, argument);
		return;
	}
	switch (option_char) {
	case 'h':
		print_usage(EXIT_SUCCESS);
	case 't':
		take_target(argument);
		break;
	case 'l':
		list_requested = true;
		break;
	case 'S':
		take_id_or_name(argument, requested_uid, uid_requested, requested_user_name, N_("failed to parse uid"));
		break;
	case 'G':
		take_id_or_name(argument, requested_gid, gid_requested, requested_group_name,
				N_("failed to parse gid"));
		break;
	case 'r':
		request_directory(root_fd, root_from_target, "root", argument);
		break;
	case 'w':
		request_directory(wd_fd, wd_from_target, "cwd", argument);
		wd_given = true;
		break;
	case 'F':
		fork_mode = fork_choice::never;
		break;
	case 'a':
		all_namespaces = true;
		break;
	case 'X':
		as_exec = true;
		break;
	case 'D':
		debug_session = true;
		break;
	case 'c':
		cgroups_from_target = true;
		break;
	case 'e':
		environment_from_target = true;
		break;
	case confine_option:
		confine_to_target = true;
		break;
	case pty_option:
		program_terminal = true;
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
		option_char = getopt_long(argc, argv, short_options.data(), long_options.data(), nullptr);
	while (option_char != '?' && option_char != -1);
	print_usage(EXIT_FAILURE);
}

// A program that is to be contained runs in a session of its own, never in the caller's (see
// relay.cpp): with --confine, and with a terminal of its own.
static bool in_session_of_its_own()
{
	return confine_to_target || program_terminal;
}

// setns with a PID namespace moves only later children into it, so joining one means a fork,
// unless --no-fork said otherwise wherever it stood. A session of the program's own always
// means a fork: vorlane may lead the caller's process group, and no group leader can start a
// session; with a terminal of its own, the parent relays it.
static void decide_fork()
{
	if (in_session_of_its_own())
		fork_mode = fork_choice::before_exec;
	for (const namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->nstype == CLONE_NEWPID && slot->fd >= 0 && fork_mode == fork_choice::undecided)
			fork_mode = fork_choice::before_exec;
	}
}

// Whether the program's process must be made by an intermediate (see relay.cpp): where the run
// changes more of this process than namespaces through which it reaches nothing, the parent
// must stay as the caller made it.
static bool needs_intermediate(bool copy_memory)
{
	return copy_memory || in_session_of_its_own() || as_exec || debug_session || will_join(CLONE_NEWUSER) ||
	       will_join(CLONE_NEWNS) || root_fd >= 0 || wd_fd >= 0 || cgroups_from_target;
}

// What the last steps need: the command line and what was taken from the target.
struct program_start {
	int argc;
	char **argv;
	target_facts *target;
};

// Joining the target's namespaces, adopting its root and working directory and, as its
// runtime's exec would, one of its users.
static void enter_target(target_facts &target)
{
	join_namespaces();
	if (as_exec && target_network_namespace)
		enter_network_view(target_network_namespace);
	adopt_root();
	adopt_working_directory(target.working_directory);
	if (as_exec && !target_network_namespace)
		choose_container_user(target);
}

// Everything from the cgroups on, in the process that becomes the program (with a fork, in
// the intermediate or, where none is needed, in the parent, until become_visible() makes the
// program's process as a copy of it).
[[noreturn]] static void become_program(void *context)
{
	const program_start &start = *static_cast<const program_start *>(context);
	target_facts &target = *start.target;

	enter_cgroups(target.cgroups);
	if (confine_to_target)
		take_target_oom_score(target.confined);
	if (fork_mode == fork_choice::before_exec) // for become_visible(); a start without a fork needs none
		keep_own_descriptor_directory(confine_to_target && !program_terminal);
	if (confine_to_target)
		settle_groups_before_joining(target.confined);
	if (debug_session)
		enter_debug_view(target);
	else
		enter_target(target);
	if (confine_to_target)
		take_target_ids(target.confined);
	else
		set_credentials(target);
	if (program_terminal)
		take_program_terminal();
	if (confine_to_target)
		confine_program(target.confined);
	if (debug_session)
		prepare_debug_environment(target);
	else
		prepare_environment(target);
	if (in_session_of_its_own())
		leave_callers_session();
	if (program_starts_sealed)
		start_program_from_stub(start.argc, start.argv, target);
	become_visible();
	if (in_session_of_its_own())
		start_own_session();
	release_relay_signals();
	if (debug_session)
		stay_as_reaper();
	start_program(start.argc, start.argv, target);
}

int main(int argc, char *argv[])
{
	int option_char;

	atexit(close_std_streams);

	opterr = 0;
	while ((option_char = getopt_long(argc, argv, short_options.data(), long_options.data(), nullptr)) != -1) {
		if (option_char == 'V') {
			print_version();
			return EXIT_SUCCESS;
		}
		if (option_char == '?')
			report_option_error(argc, argv);
		apply_option(option_char, optarg);
	}
	if (list_requested) {
		list_containers(argc - optind, argv + optind);
		return EXIT_SUCCESS;
	}
	enter_as_exec();
	enter_debug_session();
	refuse_names_outside_the_container();

	// From here to the exec no process of the target's may trace this one or look into it,
	// should it see it: only one privileged over the caller's own user namespace may.
	prctl(PR_SET_DUMPABLE, 0);
	if (confine_to_target)
		guard_against_the_target(argv);
	target_facts target = read_target();
	decide_fork();
	program_start start = {argc, argv, &target};
	if (fork_mode == fork_choice::before_exec) {
		// The kernel admits no process that shares its memory into a time namespace: the
		// parent joins it where it may, and otherwise leaves it to an intermediate that is a
		// copy of its memory, which joins it after the user namespace whose rights it needs.
		// Everything else is joined by the intermediate alone (see relay.cpp).
		const bool copy_memory = will_join(CLONE_NEWTIME) && !try_to_join(CLONE_NEWTIME);
		if (program_terminal) {
			prepare_program_terminal();
			fork_and_relay_terminal(become_program, &start, copy_memory);
		}
		if (!needs_intermediate(copy_memory))
			fork_and_relay_without_intermediate(become_program, &start);
		fork_and_relay(become_program, &start, copy_memory, in_session_of_its_own());
	}
	become_program(&start);
}

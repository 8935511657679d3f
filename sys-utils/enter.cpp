// Entering: joining the namespaces, the root and working directory, the credentials and the
// start of the program. Before the view of the file system changes (a mount namespace joined,
// a new root), every text that may still be printed is looked up.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "descriptors.h"
#include "enter.h"
#include "login_shell.h"
#include "relay.h"
#include "sealed_start.h"
#include "terminal.h"
#include "translate.h"

namespace {

// Every text that may be printed once the view of the file system has changed. load_messages()
// looks each up while the caller's own catalogues are still in view; a text missing here is
// then printed as written, never read from the entered file system.
constexpr const char *late_messages[] = {
	N_("reassociate to namespace '%s' failed"),
	N_("cannot open current working directory"),
	N_("change directory by root file descriptor failed"),
	N_("chroot failed"),
	N_("change directory by working directory file descriptor failed"),
	N_("cannot change directory to %s"),
	N_("no user %s in the container"),
	N_("no group %s in the container"),
	N_("cannot read %s of the container"),
	N_("cannot make the debug session's view of %s"),
	N_("fork failed"),
	N_("waitpid failed"),
	N_("setgroups failed"),
	N_("setgid failed"),
	N_("setuid failed"),
	N_("failed to execute %s"),
	N_("failed to execute %s: refused without an error number"),
	N_("failed to execute %s: not found in the container"),
	N_("write error"),
	N_("the working directory lies outside the root: give --wd"),
	N_("the working directory lies outside the root"),
	N_("setresgid failed"),
	N_("setresuid failed"),
	N_("cannot set the capabilities"),
	N_("cannot set the resource limits"),
	N_("cannot set no_new_privs"),
	N_("cannot install the seccomp filters"),
	N_("cannot open %s"),
	N_("%s is no pseudo-terminal multiplexer"),
	N_("cannot make the program's terminal its own"),
	N_("cannot give the program a session of its own"),
	N_("cannot hand over the program's terminal"),
	N_("cannot give the program a session keyring of its own"),
	N_("cannot start the program: killed by signal %d before its start"),
	N_("cannot make a sealed copy of vorlane"),
};

// What a terminal of the program's own is taken for where the target's environment names
// none, as the runtimes' exec gives it.
char default_terminal_type[] = "TERM=xterm";

// The target's environment as an array for environ: one pointer to each variable of text, and
// extra after them where given.
char **environment_array(char *text, size_t size, char *extra)
{
	size_t count = 0;
	for (size_t at = 0; at < size; at += strlen(text + at) + 1)
		count += text[at] != '\0';
	char **variables = static_cast<char **>(calloc(count + 2, sizeof *variables));
	if (!variables)
		err(EXIT_FAILURE, "cannot allocate %zu bytes", (count + 2) * sizeof *variables);
	count = 0;
	for (size_t at = 0; at < size; at += strlen(text + at) + 1) {
		if (text[at] != '\0')
			variables[count++] = text + at;
	}
	variables[count] = extra;
	return variables;
}

bool root_adopted; // the process has a new root: a shell is looked for there

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file behind fd is this process's own running file, or the file of one of its
// standard streams: where the kernel cannot refuse magic links, what /proc/self/exe and
// /proc/self/fd/N would lead to.
bool is_own_file(int fd)
{
	struct stat file = {};
	struct stat own = {};
	if (fstat(fd, &file) != 0)
		return false;
	if (stat("/proc/self/exe", &own) == 0 && same_file(file, own))
		return true;
	for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; stream++) {
		if (fstat(stream, &own) == 0 && same_file(file, own))
			return true;
	}
	return false;
}

// The shell inside a new root must be a file of that root. SHELL comes from the target's
// environment with --env, and a container chooses it: /proc/self/exe would run vorlane again
// inside, for ever, and /proc/self/fd/0 whatever file of the caller's standard input is. So it
// is opened without following a magic link of /proc, and run through that descriptor, not
// looked up again.
[[noreturn]] void exec_shell_of_the_root(void (*before_message)())
{
	const char *shell = login_shell_path();
	char *const argv[] = {login_shell_argument_zero(shell), nullptr};
	const int file = open_without_magic_links(shell, O_PATH | O_CLOEXEC);
	if (file >= 0 && is_own_file(file))
		errno = ELOOP;
	else if (file >= 0)
		fexecve(file, argv, environ);
	if (before_message)
		before_message();
	if (errno == ENOENT && as_exec)
		errx(EXIT_FAILURE, _("failed to execute %s: not found in the container"), shell);
	err(EXIT_FAILURE, _("failed to execute %s"), shell);
}

} // namespace

bool environment_names(const char *text, size_t size, const char *name)
{
	const size_t length = strlen(name);
	for (size_t at = 0; at < size; at += strlen(text + at) + 1) {
		if (strncmp(text + at, name, length) == 0 && text[at + length] == '=')
			return true;
	}
	return false;
}

void join_namespaces(int kinds)
{
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->fd < 0 || !(slot->nstype & kinds))
			continue;
		// Nothing the messages need may come from the file system entered here.
		if (slot->nstype == CLONE_NEWNS)
			load_messages(late_messages);
		// The slot's own flag makes the kernel refuse a namespace of another kind.
		if (setns(slot->fd, slot->nstype) != 0) {
			// Before Linux 4.3 no process that shares its memory may join a user namespace:
			// then the intermediate is made again, as a copy.
			if (slot->nstype == CLONE_NEWUSER && errno == EINVAL)
				start_again_as_a_copy();
			err(EXIT_FAILURE, _("reassociate to namespace '%s' failed"), slot->name);
		}
		close_fd(slot->fd);
	}
}

bool try_to_join(int nstype)
{
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->nstype != nstype || slot->fd < 0)
			continue;
		if (setns(slot->fd, slot->nstype) != 0)
			return false;
		close_fd(slot->fd);
		return true;
	}
	return false;
}

bool will_join(int nstype)
{
	for (const namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->nstype == nstype)
			return slot->fd >= 0;
	}
	return false;
}

void adopt_root()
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
	root_adopted = true;
}

void adopt_working_directory(const char *path_in_root)
{
	if (path_in_root) {
		close_fd(wd_fd);
		if (chdir(path_in_root) < 0)
			err(EXIT_FAILURE, _("cannot change directory to %s"), path_in_root);
		return;
	}
	if (wd_fd < 0)
		return;
	if (fchdir(wd_fd) < 0)
		err(EXIT_FAILURE, _("change directory by working directory file descriptor failed"));
	close_fd(wd_fd);
}

// Drops privileges in the only order that works: supplementary groups and group id while
// the process may still change them, the user id last.
void set_credentials(const target_facts &facts)
{
	if (!facts.user_namespace_joined)
		return;
	if (setgroups(0, nullptr) < 0 && !(errno == EPERM && facts.denies_setgroups))
		err(EXIT_FAILURE, _("setgroups failed"));
	if (setgid(requested_gid) < 0)
		err(EXIT_FAILURE, _("setgid failed"));
	if (setuid(requested_uid) < 0)
		err(EXIT_FAILURE, _("setuid failed"));
}

void prepare_environment(target_facts &facts)
{
	if (!facts.environment)
		return;
	// A terminal of the program's own needs a type; the target's is kept where it names one.
	const bool add_terminal_type =
		program_terminal && !environment_names(facts.environment, facts.environment_size, "TERM");
	facts.variables = environment_array(facts.environment, facts.environment_size,
					    add_terminal_type ? default_terminal_type : nullptr);
	// The program will not hold the caller's environment, so the process that becomes it, which
	// the target may see and trace before its exec, must not hold it either.
	for (char **variable = environ; *variable; variable++)
		explicit_bzero(*variable, strlen(*variable));
}

void start_program(int argc, char *argv[], const target_facts &facts)
{
	// The search along PATH and the login shell's SHELL read environ too.
	if (facts.variables)
		environ = facts.variables;
	if (program_terminal)
		give_terminal_as_stderr();
	if (optind < argc) {
		errno = 0;
		execvp(argv[optind], argv + optind);
		if (program_terminal)
			take_stderr_for_messages();
		// A seccomp filter can make execve return without an error number.
		if (errno == 0)
			errx(EXIT_FAILURE, _("failed to execute %s: refused without an error number"), argv[optind]);
		if (errno == ENOENT && as_exec && root_adopted)
			errx(EXIT_FAILURE, _("failed to execute %s: not found in the container"), argv[optind]);
		err(EXIT_FAILURE, _("failed to execute %s"), argv[optind]);
	}
	if (root_adopted)
		exec_shell_of_the_root(program_terminal ? take_stderr_for_messages : nullptr);
	exec_login_shell(program_terminal ? take_stderr_for_messages : nullptr);
}

void start_program_from_stub(int argc, char *argv[], const target_facts &facts)
{
	if (facts.variables)
		environ = facts.variables;
	stub_program program = {};
	program.not_found_in_container = as_exec && root_adopted;
	if (optind < argc) {
		program.kind = 'p';
		program.file = argv[optind];
		program.argv = argv + optind;
		run_start_stub(program);
	}
	const char *shell = login_shell_path();
	char *shell_argv[] = {login_shell_argument_zero(shell), nullptr};
	program.file = shell;
	program.argv = shell_argv;
	program.kind = root_adopted ? 'r' : 'e';
	run_start_stub(program);
}

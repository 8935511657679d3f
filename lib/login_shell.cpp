// Starting the user's shell as a login shell.
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "login_shell.h"
#include "translate.h"

const char *login_shell_path()
{
	const char *shell = getenv("SHELL");
	return shell ? shell : "/bin/sh";
}

char *login_shell_argument_zero(const char *shell)
{
	// The GNU basename: the text after the last '/', without touching the path.
	const char *name = basename(shell);
	const size_t name_length = strlen(name);
	const size_t size = name_length + 2;

	// Never freed: the process becomes the shell or ends.
	char *argument_zero = static_cast<char *>(malloc(size));
	if (!argument_zero) {
		prepare_messages(); // for the system's text
		err(EXIT_FAILURE, "cannot allocate %zu bytes", size);
	}
	argument_zero[0] = '-';
	memcpy(argument_zero + 1, name, name_length + 1);
	return argument_zero;
}

void exec_login_shell(void (*before_message)())
{
	const char *shell = login_shell_path();
	execl(shell, login_shell_argument_zero(shell), static_cast<char *>(nullptr));
	if (before_message)
		before_message();
	err(EXIT_FAILURE, _("failed to execute %s"), shell);
}

// Starting the user's shell as a login shell.
#pragma once

// The shell a login starts: $SHELL, or /bin/sh only when SHELL is unset; the path is used as
// it stands, without a PATH search.
const char *login_shell_path();

// The argument zero of shell as a login shell: "-" followed by the shell's file name, which
// shells take as a login request. The memory is never freed: the process becomes the shell or
// ends. Ends the process where it cannot be had.
char *login_shell_argument_zero(const char *shell);

// Replaces the process with login_shell_path() as a login shell. Never returns: on failure it
// ends the process with status 1 after "failed to execute <path>" and the system's text;
// before_message, where given, is called first and must keep errno.
[[noreturn]] void exec_login_shell(void (*before_message)() = nullptr);

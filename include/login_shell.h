// Starting the user's shell as a login shell.
#pragma once

// Replaces the process with $SHELL (/bin/sh only when SHELL is unset; the path is used as it
// stands, without a PATH search), its argument zero "-" followed by the shell's file name,
// which shells take as a login request. Never returns: on failure it ends the process with
// status 1 after "failed to execute <path>" and the system's text; before_message, where
// given, is called first and must keep errno.
[[noreturn]] void exec_login_shell(void (*before_message)() = nullptr);

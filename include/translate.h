// The messages: locale, text domain and lookup, shared by the command and the library.
//
// Nothing is set up at start-up. A start that prints nothing and keeps its view of the file
// system reads no locale and no catalogue: that is most of what a start would otherwise cost.
// The first text looked up sets everything up from the environment, exactly as
// setlocale(LC_ALL, "") and the project's text domain would at start-up, so nothing printed
// changes. A program about to change its view of the file system (another mount namespace,
// another root) calls load_messages() first: locale files, catalogues and conversion modules
// are then never read from the file system it enters, whatever it prints afterwards.
#pragma once

#include <clocale>
#include <libintl.h>
#include <span>

// Sets the locale of every category from the environment and makes the project's text
// domain, bound to its catalogue directory, the default; once. Keeps errno.
void prepare_messages();

// prepare_messages(), then looks up, while the caller's view of the file system still holds,
// every text that may be printed once it has changed: each of late_msgids in the project's
// domain and the system's text of every error number in libc's. glibc keeps what it found,
// with its conversion, and remembers each catalogue it tried, so those lookups read nothing
// later, wherever LANGUAGE sends them. From then on any other text is printed as written,
// never looked up. Where the caller's messages read as in the C locale (C, POSIX, or C.UTF-8
// with no LANGUAGE list and no catalogue for it), it sets nothing up instead: the process
// stays in C, which prints the same, and loads nothing. Keeps errno.
void load_messages(std::span<const char *const> late_msgids);

// The translation of msgid in the default text domain, after prepare_messages(); after
// load_messages(), msgid itself unless it was one of the late texts. Keeps errno, so a caller
// may look its message up on the way to reporting the current error.
[[gnu::format_arg(1)]] const char *translate(const char *msgid);

#define _(msgid) translate(msgid)
// Marks a text for the catalogue that is looked up later, only when it is printed.
#define N_(msgid) msgid

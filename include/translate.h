// Message catalogue lookup shared by the command and the library.
#pragma once

#include <clocale>
#include <libintl.h>

// Looks a user-visible text up in the default text domain. glibc marks dcgettext
// format_arg, so printf-style checks still see the original format.
#define _(msgid) dcgettext(nullptr, msgid, LC_MESSAGES)

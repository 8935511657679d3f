// The messages, set up as late as possible; see translate.h.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "translate.h"

static bool messages_prepared;
// Set by load_messages(): only these may still be looked up.
static std::span<const char *const> loaded_msgids;
static bool messages_loaded;

void prepare_messages()
{
	if (messages_prepared)
		return;
	const int saved_errno = errno;
	setlocale(LC_ALL, "");
	bindtextdomain(TEXT_DOMAIN, LOCALEDIR);
	textdomain(TEXT_DOMAIN);
	messages_prepared = true;
	errno = saved_errno;
}

static bool was_loaded(const char *msgid)
{
	return std::ranges::any_of(loaded_msgids, [msgid](const char *loaded) { return strcmp(loaded, msgid) == 0; });
}

const char *translate(const char *msgid)
{
	if (messages_loaded && !was_loaded(msgid))
		return msgid;
	prepare_messages();
	const int saved_errno = errno;
	const char *text = dcgettext(nullptr, msgid, LC_MESSAGES);
	errno = saved_errno;
	return text;
}

// The locale that glibc takes for messages: the first of LC_ALL, LC_MESSAGES and LANG that is
// set and not empty.
static const char *messages_locale_name()
{
	for (const char *variable : std::array{"LC_ALL", "LC_MESSAGES", "LANG"}) {
		const char *value = getenv(variable);
		if (value && *value)
			return value;
	}
	return "C";
}

// Whether a catalogue of domain exists below dir for name, a C locale with a character set,
// under any of the names glibc tries for it: as given, with its character set normalised
// ("C.UTF-8" as "C.utf8"), and "C" alone.
static bool catalogue_exists(const char *dir, const char *name, const char *domain)
{
	char normalised[NAME_MAX] = "C.";
	size_t length = 2;
	for (const char *c = name + 2; *c && length + 1 < sizeof normalised; c++) {
		if (isalnum(static_cast<unsigned char>(*c)))
			normalised[length++] = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
	}
	normalised[length] = '\0';
	for (const char *variant : std::array<const char *, 3>{name, normalised, "C"}) {
		char path[PATH_MAX];
		snprintf(path, sizeof path, "%s/%s/LC_MESSAGES/%s.mo", dir, variant, domain);
		if (access(path, F_OK) == 0)
			return true;
	}
	return false;
}

// Whether the caller's settings give messages exactly as the C locale does, so that nothing
// needs loading: the C locale itself, or C with a character set (C.UTF-8) where no LANGUAGE
// list applies and neither the project nor libc has a catalogue for it.
static bool messages_as_in_c()
{
	const char *name = messages_locale_name();

	if (strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0)
		return true;
	if (strncmp(name, "C.", 2) != 0 || strlen(name) >= NAME_MAX || strpbrk(name, "/@"))
		return false;
	const char *languages = getenv("LANGUAGE");
	if (languages && *languages)
		return false;
	return !catalogue_exists(LOCALEDIR, name, TEXT_DOMAIN) && !catalogue_exists(LIBC_LOCALEDIR, name, "libc");
}

// Any number above the last error number gives the one text of unknown errors.
static constexpr int error_numbers_looked_up = 256;

void load_messages(std::span<const char *const> late_msgids)
{
	if (messages_loaded)
		return;
	const int saved_errno = errno;
	messages_loaded = true;
	loaded_msgids = late_msgids;
	if (!messages_prepared && messages_as_in_c()) {
		messages_prepared = true;
		return;
	}
	for (const char *msgid : late_msgids)
		static_cast<void>(translate(msgid));
	for (int error = 0; error <= error_numbers_looked_up; error++)
		static_cast<void>(strerror(error));
	errno = saved_errno;
}

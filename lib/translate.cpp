// The messages, set up as late as possible; see translate.h.
#include <cerrno>
#include <cstring>

#include "translate.h"

static bool messages_prepared;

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

const char *translate(const char *msgid)
{
	prepare_messages();
	const int saved_errno = errno;
	const char *text = dcgettext(nullptr, msgid, LC_MESSAGES);
	errno = saved_errno;
	return text;
}

// A lookup of a text that every catalogue of a domain holds reads that catalogue and opens
// the conversion to the locale's character set; glibc keeps both, and also remembers where
// no catalogue exists, for the rest of the process.
void load_messages()
{
	const int saved_errno = errno;
	static_cast<void>(translate("write error"));
	static_cast<void>(strerror(ENOENT));
	errno = saved_errno;
}

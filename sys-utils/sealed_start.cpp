// The start stub as vorlane runs it. The stub's image is part of vorlane's binary; each start
// copies it into memory that nobody can change (a sealed memfd), with the texts it may print
// written over its marker in the caller's language, and the intermediate replaces itself with
// that copy. The program's process is then made from the copy: what /proc/PID/exe shows the
// target is the copy, never vorlane's file, and the process holds none of vorlane's memory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "command.h"
#include "descriptors.h"
#include "relay.h"
#include "runtime_files.h"
#include "sealed_start.h"
#include "start_stub_image.h"
#include "translate.h"

bool program_starts_sealed;

bool start_stub_available()
{
	return start_stub_built;
}

namespace {

// What the stub's texts hold in the image as it was built; the copy gets the texts there.
constexpr char texts_marker[] = "vorlane start stub texts";
constexpr size_t texts_size = 16384;
// The error numbers whose texts the stub carries: all that Linux has.
constexpr int error_numbers = 134;

// The stub's texts, in its order: vorlane's name, its messages, the text of each error number.
void write_texts(char *out)
{
	const char *texts[] = {
		program_invocation_short_name,
		_("failed to execute %s"),
		_("failed to execute %s: refused without an error number"),
		_("failed to execute %s: not found in the container"),
		_("fork failed"),
		_("cannot make the program's terminal its own"),
		_("cannot give the program a session of its own"),
	};
	size_t used = 0;
	auto add = [&](const char *text) {
		const size_t size = strlen(text) + 1;
		if (used + size < texts_size) {
			memcpy(out + used, text, size);
			used += size;
		}
	};
	for (const char *text : texts)
		add(text);
	for (int error = 0; error < error_numbers; error++)
		add(strerror(error));
}

void write_whole(int fd, const void *data, size_t size)
{
	const auto *bytes = static_cast<const unsigned char *>(data);
	while (size > 0) {
		const ssize_t n = write(fd, bytes, size);
		if (n <= 0)
			err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
		bytes += n;
		size -= static_cast<size_t>(n);
	}
}

// A sealed copy of the stub with its texts, open close-on-exec.
int sealed_stub_copy()
{
	const auto *image = start_stub_image;
	const size_t size = sizeof start_stub_image;
	const auto *marker =
		static_cast<const unsigned char *>(memmem(image, size, texts_marker, sizeof texts_marker - 1));
	const size_t at = marker ? static_cast<size_t>(marker - image) : size;
	const int copy = memfd_create("vorlane-start", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (at + texts_size > size || copy < 0)
		err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
	char texts[texts_size] = {};
	write_texts(texts);
	write_whole(copy, image, at);
	write_whole(copy, texts, texts_size);
	write_whole(copy, image + at + texts_size, size - at - texts_size);
	if (fcntl(copy, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
		err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
	return copy;
}

// A copy of fd that the stub inherits.
int inherited(int fd)
{
	const int copy = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
	if (copy < 0)
		err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
	return copy;
}

// The stub's flags (see start_stub.cpp).
void write_flags(char *flags, const stub_program &program, bool give_back_signals, bool sigchld_ignored)
{
	// The program's process always starts a session of its own: it is contained.
	*flags++ = 's';
	if (program_terminal)
		*flags++ = 't';
	if (give_back_signals)
		*flags++ = 'r';
	if (sigchld_ignored)
		*flags++ = 'i';
	if (debug_session)
		*flags++ = 'D';
	if (program.not_found_in_container)
		*flags++ = 'n';
	*flags = '\0';
}

} // namespace

void run_start_stub(const stub_program &program)
{
	give_back_starter_cpus();
	// With a terminal of its own the program's standard error is that terminal, and the stub's
	// messages go where vorlane's go, to the caller's.
	int channel = STDERR_FILENO;
	if (program_terminal) {
		channel = inherited(STDERR_FILENO);
		if (dup2(STDIN_FILENO, STDERR_FILENO) != STDERR_FILENO)
			err(EXIT_FAILURE, _("cannot make the program's terminal its own"));
	}
	const int page = inherited(program_pid_page_descriptor());
	close_own_descriptors();
	const int stub = sealed_stub_copy();

	unsigned long mask = 0;
	bool sigchld_ignored = false;
	const bool give_back_signals = starter_signals(mask, sigchld_ignored);
	char flags[8];
	char page_text[16];
	char mask_text[24];
	char channel_text[16];
	write_flags(flags, program, give_back_signals, sigchld_ignored);
	snprintf(page_text, sizeof page_text, "%d", page);
	snprintf(mask_text, sizeof mask_text, "%lx", mask);
	snprintf(channel_text, sizeof channel_text, "%d", channel);
	const size_t file_size = strlen(program.file) + 16;
	char *file = static_cast<char *>(memory_or_exit(file_size));
	snprintf(file, file_size, "%c%s", program.kind, program.file);

	size_t count = 0;
	while (program.argv[count])
		count++;
	auto **argv = static_cast<char **>(memory_or_exit((count + 7) * sizeof(char *)));
	char *fixed[] = {program_invocation_short_name, flags, page_text, mask_text, channel_text, file};
	memcpy(argv, fixed, sizeof fixed);
	memcpy(argv + 6, program.argv, (count + 1) * sizeof(char *));
	fexecve(stub, argv, environ);
	err(EXIT_FAILURE, _("cannot make a sealed copy of vorlane"));
}

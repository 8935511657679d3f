// Exit-time check of the standard streams.
//
// Output is buffered, so a failure to deliver it often shows only when the buffer is flushed
// at exit. The command registers close_std_streams with atexit, so status 0 means that all it
// wrote has arrived. Kept in a header: it is compiled into each program that registers it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "translate.h"

// Closes stream (it must not be used again) and returns 0 when nothing written to it was
// lost, non-zero otherwise. On failure errno holds the cause, or 0 when the only fault was an
// earlier failed write. A close that fails with EBADF while nothing was pending is success:
// the descriptor was already closed and nothing was lost.
inline int close_stream_status(FILE *stream)
{
	// Read before closing: fclose flushes the buffer and releases the stream.
	const bool pending = __fpending(stream) != 0;
	const bool earlier_error = ferror(stream) != 0;
	const bool close_failed = fclose(stream) != 0;
	const bool failed = earlier_error || (close_failed && (pending || errno != EBADF));

	if (failed && !close_failed)
		errno = 0;
	return failed ? EOF : 0;
}

// atexit hook: closes standard output, then standard error. Lost output on standard output
// is reported as "write error" and ends the process with _exit(1); a broken pipe is neither
// reported nor a failure. Lost output on standard error ends the process with _exit(1) silently.
inline void close_std_streams()
{
	if (close_stream_status(stdout) != 0 && errno != EPIPE) {
		if (errno != 0)
			warn("%s", _("write error"));
		else
			warnx("%s", _("write error"));
		_exit(EXIT_FAILURE);
	}
	if (close_stream_status(stderr) != 0)
		_exit(EXIT_FAILURE);
}

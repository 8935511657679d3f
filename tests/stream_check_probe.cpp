// Writes its first argument to an unbuffered standard output, then exits 0 through the
// stream check: a failed write leaves the error indicator set while the final close succeeds.
#include <cstdio>
#include <cstdlib>

#include "stream_check.h"

int main(int argc, char *argv[])
{
	atexit(close_std_streams);
	setvbuf(stdout, nullptr, _IONBF, 0);
	if (argc > 1)
		fputs(argv[1], stdout);
	return EXIT_SUCCESS;
}

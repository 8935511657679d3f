// The exit-time stream check, with the faults provoked for real: a full device, a closed
// descriptor, a pipe without a reader.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "spawn.h"
#include "vorlane_run.h"

namespace {

const std::string version_line = "vorlane from " PACKAGE_STRING "\n";

std::string write_error(int error)
{
	return std::string("vorlane: write error: ") + strerror(error) + "\n";
}

spawn_result run_with(const std::vector<std::string> &args, stream_setup out, stream_setup err,
		      std::vector<int> ignored = {})
{
	spawn_request request = vorlane_request(args);
	request.out = out;
	request.err = err;
	request.ignored_signals = std::move(ignored);
	return run_process(request);
}

struct stream_case {
	const char *what;
	std::vector<std::string> args;
	stream_setup out;
	stream_setup err;
	std::vector<int> ignored;
	std::string expected_err; // standard error when captured
	std::string expected_status;
};

TEST(StreamCheck, LostOutputTurnsIntoWriteError)
{
	const stream_case cases[] = {
		{"version into a full device",
		 {"--version"},
		 stream_setup::full_device,
		 stream_setup::capture,
		 {},
		 write_error(ENOSPC),
		 "exit 1"},
		{"help into a full device",
		 {"--help"},
		 stream_setup::full_device,
		 stream_setup::capture,
		 {},
		 write_error(ENOSPC),
		 "exit 1"},
		{"help into a closed descriptor",
		 {"--help"},
		 stream_setup::closed,
		 stream_setup::capture,
		 {},
		 write_error(EBADF),
		 "exit 1"},
		{"version into a closed descriptor",
		 {"-V"},
		 stream_setup::closed,
		 stream_setup::capture,
		 {},
		 write_error(EBADF),
		 "exit 1"},
		// Nothing was written to the closed descriptor: nothing was lost.
		{"error with standard output closed",
		 {"--net=/nonexistent"},
		 stream_setup::closed,
		 stream_setup::capture,
		 {},
		 std::string("vorlane: cannot open /nonexistent: ") + strerror(ENOENT) + "\n",
		 "exit 1"},
		// A reader that went away is no failure of ours.
		{"version into a pipe without reader",
		 {"--version"},
		 stream_setup::broken_pipe,
		 stream_setup::capture,
		 {SIGPIPE},
		 "",
		 "exit 0"},
		{"help into a pipe without reader",
		 {"--help"},
		 stream_setup::broken_pipe,
		 stream_setup::capture,
		 {SIGPIPE},
		 "",
		 "exit 0"},
		// Standard error lost: the status says so, silently.
		{"diagnostic into a closed standard error",
		 {"-x"},
		 stream_setup::capture,
		 stream_setup::closed,
		 {},
		 "",
		 "exit 1"},
		{"diagnostic into a full standard error",
		 {"--net=/nonexistent"},
		 stream_setup::capture,
		 stream_setup::full_device,
		 {},
		 "",
		 "exit 1"},
		{"version with standard error closed",
		 {"--version"},
		 stream_setup::capture,
		 stream_setup::closed,
		 {},
		 "",
		 "exit 0"},
	};
	for (const stream_case &c : cases) {
		SCOPED_TRACE(c.what);
		const spawn_result r = run_with(c.args, c.out, c.err, c.ignored);
		EXPECT_EQ(r.err, c.expected_err);
		EXPECT_EQ(describe_status(r.status), c.expected_status);
	}
	// The unharmed streams keep what was written.
	const spawn_result r = run_with({"--version"}, stream_setup::capture, stream_setup::closed);
	EXPECT_EQ(r.out, version_line);
}

// An earlier failed write with a clean final close carries no stale system text.
TEST(StreamCheck, EarlierWriteErrorIsReportedWithoutSystemText)
{
	spawn_request request{.argv = {"stream_probe", "text"}, .path = STREAM_CHECK_PROBE_PATH};
	request.out = stream_setup::full_device;
	const spawn_result lost = run_process(request);
	EXPECT_EQ(lost.err, "stream_probe: write error\n");
	EXPECT_EQ(describe_status(lost.status), "exit 1");

	request.out = stream_setup::capture;
	const spawn_result kept = run_process(request);
	EXPECT_EQ(kept.out, "text");
	EXPECT_EQ(kept.err, "");
	EXPECT_EQ(describe_status(kept.status), "exit 0");
}

} // namespace

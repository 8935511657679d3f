// The command line as a user meets it: help and version, the parser's diagnostics, number
// reports and the opening of named files, each compared byte for byte with the exit status.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.h"
#include "vorlane_run.h"

namespace {

const std::string missing = std::string(": ") + strerror(ENOENT) + "\n";

void expect_outcome(const spawn_result &r, const std::string &out, const std::string &err, int status)
{
	EXPECT_EQ(r.out, out);
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(describe_status(r.status), "exit " + std::to_string(status));
}

TEST(CommandLine, HelpGoesToStandardOutput)
{
	for (const char *word : {"--help", "-h", "--he", "-Fh"}) {
		SCOPED_TRACE(word);
		expect_outcome(run_vorlane({word}), english_help_text, "", 0);
	}
}

TEST(CommandLine, VersionLine)
{
	for (const char *word : {"--version", "-V", "--ver"}) {
		SCOPED_TRACE(word);
		expect_outcome(run_vorlane({word}), "vorlane from " PACKAGE_STRING "\n", "", 0);
	}
}

// The first option that ends the run decides; what stands behind it is never looked at.
TEST(CommandLine, OptionsActInOrder)
{
	expect_outcome(run_vorlane({"--version", "--bogus"}), "vorlane from " PACKAGE_STRING "\n", "", 0);
	expect_outcome(run_vorlane({"--net=/nonexistent", "--help"}), "", "vorlane: cannot open /nonexistent" + missing,
		       1);
	expect_outcome(run_vorlane({"--target=x", "--setuid=y"}), "", "vorlane: failed to parse pid: 'x'\n", 1);
}

struct parser_case {
	std::vector<std::string> args;
	std::string diagnostic;
};

TEST(CommandLine, ParserDiagnosticsThenHelpOnStandardError)
{
	const parser_case cases[] = {
		{{"-x"}, "vorlane: invalid option -- 'x'\n"},
		{{"-t"}, "vorlane: option requires an argument -- 't'\n"},
		{{"--bogus=1"}, "vorlane: unrecognized option '--bogus=1'\n"},
		{{"--target"}, "vorlane: option '--target' requires an argument\n"},
		{{"--no-fork=x"}, "vorlane: option '--no-fork' doesn't allow an argument\n"},
		{{"--n"}, "vorlane: option '--n' is ambiguous; possibilities: '--net' '--no-fork'\n"},
		{{"--s"}, "vorlane: option '--s' is ambiguous; possibilities: '--setuid' '--setgid'\n"},
		{{"--u"}, "vorlane: option '--u' is ambiguous; possibilities: '--uts' '--user'\n"},
		{{"--t"}, "vorlane: option '--t' is ambiguous; possibilities: '--target' '--time'\n"},
		// Permutation: an option behind the program word is still an option.
		{{"-n", "sh", "-k", "true"}, "vorlane: invalid option -- 'k'\n"},
	};
	for (const parser_case &c : cases) {
		SCOPED_TRACE(c.args.front());
		expect_outcome(run_vorlane(c.args), "", c.diagnostic + english_help_text, 1);
	}
}

// The parser names the program as invoked; the usage line and err use the short name.
TEST(CommandLine, DiagnosticsNameTheProgramAsInvoked)
{
	spawn_request request{.argv = {"./sbin/vorlane", "-x"}, .path = VORLANE_PATH};
	expect_outcome(run_process(request), "", "./sbin/vorlane: invalid option -- 'x'\n" + english_help_text, 1);
	request.argv = {"./sbin/vorlane", "--net=/nonexistent"};
	expect_outcome(run_process(request), "", "vorlane: cannot open /nonexistent" + missing, 1);
}

struct report_case {
	std::vector<std::string> args;
	std::string report;
};

TEST(CommandLine, BadNumbersAreReported)
{
	const std::string range = std::string(": ") + strerror(ERANGE) + "\n";
	const report_case cases[] = {
		{{"--target=abc"}, "vorlane: failed to parse pid: 'abc'\n"},
		{{"-t", "12abc"}, "vorlane: failed to parse pid: '12abc'\n"},
		{{"-t", "42 "}, "vorlane: failed to parse pid: '42 '\n"},
		{{"-t", ""}, "vorlane: failed to parse pid: ''\n"},
		{{"--setuid=0x10"}, "vorlane: failed to parse uid: '0x10'\n"},
		{{"--setgid", "g"}, "vorlane: failed to parse gid: 'g'\n"},
		{{"-t", "99999999999999999999"}, "vorlane: failed to parse pid: '99999999999999999999'" + range},
		// Ids are 32 bits wide: nothing may wrap round to another id.
		{{"--target=4294967296"}, "vorlane: failed to parse pid: '4294967296'\n"},
		{{"--target=4294967297"}, "vorlane: failed to parse pid: '4294967297'\n"},
		{{"--setuid=4294967296"}, "vorlane: failed to parse uid: '4294967296'\n"},
		{{"--setgid=18446744073709551616"}, "vorlane: failed to parse gid: '18446744073709551616'" + range},
		{{"-t-1"}, "vorlane: failed to parse pid: '-1'\n"},
		{{"--setuid= -0"}, "vorlane: failed to parse uid: ' -0'\n"},
		{{"--setgid=-18446744073709551615"}, "vorlane: failed to parse gid: '-18446744073709551615'\n"},
	};
	for (const report_case &c : cases) {
		SCOPED_TRACE(c.args.front());
		expect_outcome(run_vorlane(c.args), "", c.report, 1);
	}
}

// Every open is reported with the path as it was used: the named file or the formed /proc path.
TEST(CommandLine, OpenFailuresAndRequestsWithoutTarget)
{
	const std::string no_target = "vorlane: neither filename nor target pid supplied for ";
	const report_case cases[] = {
		{{"--net=/nonexistent", "true"}, "vorlane: cannot open /nonexistent" + missing},
		{{"-r/nonexistent/root"}, "vorlane: cannot open /nonexistent/root" + missing},
		{{"--wd=/nonexistent/wd"}, "vorlane: cannot open /nonexistent/wd" + missing},
		{{"--user=/dev/null", "--ipc=/nonexistent/a", "--net=/nonexistent/b"},
		 "vorlane: cannot open /nonexistent/a" + missing},
		// -nF is --net with the file F; -Fn is --no-fork plus --net from the target.
		{{"-nF/nonexistent", "true"}, "vorlane: cannot open F/nonexistent" + missing},
		{{"-Fn", "true"}, no_target + "ns/net\n"},
		// -X names the option the user typed, not one it stands for.
		{{"-X", "true"}, no_target + "--as-exec\n"},
		// A separate word is never an optional argument: FILE is the program.
		{{"-n", "FILE", "PROGRAM"}, no_target + "ns/net\n"},
		// The first request in table order, then root, then cwd, is the one reported.
		{{"--env", "-c", "--wd", "--root", "--mount", "--time", "--pid", "--net", "--uts", "--ipc", "--cgroup",
		  "--user"},
		 no_target + "ns/user\n"},
		{{"--env", "-c", "--wd", "--root", "--mount", "--time", "--pid", "--net", "--uts", "--ipc", "--cgroup"},
		 no_target + "ns/cgroup\n"},
		{{"--wd", "--root", "--mount", "--pid", "--net", "--uts", "--ipc"}, no_target + "ns/ipc\n"},
		{{"--wd", "--root", "--mount", "--pid", "--net", "--uts"}, no_target + "ns/uts\n"},
		{{"--wd", "--root", "--mount", "--pid", "--net"}, no_target + "ns/net\n"},
		{{"--wd", "--root", "--mount", "--time", "--pid"}, no_target + "ns/pid\n"},
		{{"--wd", "--root", "--mount", "--time"}, no_target + "ns/time\n"},
		{{"--wd", "--root", "--mount"}, no_target + "ns/mnt\n"},
		{{"--wd", "--root"}, no_target + "root\n"},
		{{"--join-cgroup", "--env", "--wd"}, no_target + "cwd\n"},
		{{"--join-cgroup", "--env"}, no_target + "environ\n"},
		{{"-c"}, no_target + "cgroup\n"},
		{{"-a", "--", "true"}, no_target + "ns/user\n"},
		// --all leaves a kind given a file to its file.
		{{"-a", "--user=/dev/null", "--cgroup=/dev/null", "--", "true"}, no_target + "ns/ipc\n"},
		// A later file does not cancel a request without one, whatever the order.
		{{"--net", "--net=/dev/null", "true"}, no_target + "ns/net\n"},
		// 0 is no target; the later --target counts, also for earlier requests.
		{{"--target=0", "--net"}, no_target + "ns/net\n"},
		{{"--target=4294967295", "--net", "--target=0"}, no_target + "ns/net\n"},
		{{"--net", "--target=4294967295"}, "vorlane: cannot open /proc/4294967295/ns/net" + missing},
		{{"-t4294967295", "--root"}, "vorlane: cannot open /proc/4294967295/root" + missing},
		{{"-t", "4294967295", "-w"}, "vorlane: cannot open /proc/4294967295/cwd" + missing},
	};
	for (const report_case &c : cases) {
		SCOPED_TRACE(c.args.front());
		expect_outcome(run_vorlane(c.args), "", c.report, 1);
	}
}

// With room for one descriptor only, a repeated option can open its file only if the earlier
// descriptor was closed first.
TEST(CommandLine, LaterOptionClosesTheEarlierDescriptorFirst)
{
	const std::vector<std::string> repeated[] = {
		{"--uts=/dev/null", "--uts=/dev/null"},
		{"--root=/", "-r/"},
		{"--wd=/", "--wd=/"},
	};
	for (const std::vector<std::string> &options : repeated) {
		SCOPED_TRACE(options.front());
		spawn_request request = vorlane_request(options);
		request.argv.push_back("--version");
		request.fd_limit = 4;
		expect_outcome(run_process(request), "vorlane from " PACKAGE_STRING "\n", "", 0);
	}

	// Two different kinds need two descriptors: the limit really bites.
	spawn_request request = vorlane_request({"--uts=/dev/null", "--ipc=/dev/null", "--version"});
	request.fd_limit = 4;
	expect_outcome(run_process(request), "",
		       std::string("vorlane: cannot open /dev/null: ") + strerror(EMFILE) + "\n", 1);

	// The second file fails: it is the one named.
	expect_outcome(run_vorlane({"--net=/dev/null", "--net=/nonexistent"}), "",
		       "vorlane: cannot open /nonexistent" + missing, 1);
}

// A target is consulted only for what is requested without a name.
TEST(CommandLine, TargetUnusedWhenEveryRequestNamesItsFile)
{
	const std::string proc_net = "/proc/self/ns/net";
	expect_outcome(run_vorlane({"--target=4294967295", "--net=" + proc_net, "--", "/bin/echo", "-n", "ran"}), "ran",
		       "", 0);
}

TEST(CommandLine, PosixlyCorrectStopsAtTheFirstWord)
{
	spawn_request request = vorlane_request({"/bin/echo", "--net", "-x"});
	request.env = {"POSIXLY_CORRECT=1"};
	expect_outcome(run_process(request), "--net -x\n", "", 0);
}

} // namespace

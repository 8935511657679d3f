// Running the probe through vorlane and reading its report.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "ns_fixture.h"
#include "spawn.h"
#include "vorlane_run.h"

using probe_report = std::map<std::string, std::string>;

// Splits each line at its last '=', so "a=b=c" gives key "a=b" and value "c". A line without '='
// becomes both key and value, because npos + 1 wraps to 0. A repeated key keeps its last value,
// and text after the last newline is dropped.
inline probe_report parse_report(const std::string &out)
{
	probe_report report;
	size_t start = 0;
	for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
		const std::string line = out.substr(start, end - start);
		const size_t equals = line.rfind('=');
		report[line.substr(0, equals)] = line.substr(equals + 1);
	}
	return report;
}

inline std::vector<std::string> with_probe(std::vector<std::string> args, const std::vector<std::string> &probe_args)
{
	// Everything from here on belongs to the probe: "--" ends the options that vorlane reads
	// itself.
	args.push_back("--");
	args.push_back(probe_path());
	args.insert(args.end(), probe_args.begin(), probe_args.end());
	return args;
}

// Runs vorlane with args and then the probe's report, which must come out whole.
inline probe_report probe_through(const std::vector<std::string> &args, const std::vector<std::string> &paths = {})
{
	std::vector<std::string> probe_args = {"report"};
	probe_args.insert(probe_args.end(), paths.begin(), paths.end());
	const spawn_result r = run_vorlane(with_probe(args, probe_args));
	// These checks don't stop the test, so after a failure the caller still gets whatever lines
	// were printed.
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(describe_status(r.status), "exit 0");
	return parse_report(r.out);
}

inline void expect_failure(const spawn_result &r, const std::string &message)
{
	EXPECT_EQ(r.out, "") << "the program must not start";
	EXPECT_EQ(r.err, message);
	EXPECT_EQ(describe_status(r.status), "exit 1");
}

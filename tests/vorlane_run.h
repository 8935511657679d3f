// Running the built vorlane.
#pragma once

#include <string>
#include <vector>

#include "spawn.h"

// A request for the built binary, invoked as "vorlane" with the given arguments.
inline spawn_request vorlane_request(const std::vector<std::string> &args)
{
	spawn_request request{.argv = {"vorlane"}, .path = VORLANE_PATH};
	// In a sanitizer build the leak check at exit stops the process with ptrace, which hangs
	// once vorlane is inside other namespaces; the command allocates nothing worth checking.
	request.env.push_back("ASAN_OPTIONS=detect_leaks=0");
	request.argv.insert(request.argv.end(), args.begin(), args.end());
	return request;
}

inline spawn_result run_vorlane(const std::vector<std::string> &args)
{
	return run_process(vorlane_request(args));
}

// Without a program vorlane starts the user's shell as a login shell: the library's
// exec_login_shell, seen through the command as a user meets it.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace {

struct shell_case {
	const char *what;
	std::vector<std::string> env;
	std::string cwd;
	std::string out;
	std::string err;
	std::string status;
};

// Without a program the user's shell starts as a login shell.
TEST(LoginShell, StartsTheUsersShell)
{
	const std::string home = make_test_dir("vorlane-home");
	const std::string script = "echo \"arg0=$0\"\n"
				   "[ -n \"$BASH_VERSION\" ] && shopt -q login_shell && echo login=yes\n"
				   "exit 0\n";
	const shell_case cases[] = {
		{"bash", {"SHELL=/bin/bash"}, "", "arg0=-bash\nlogin=yes\n", "", "exit 0"},
		{"unset", {"SHELL"}, "", "arg0=-sh\n", "", "exit 0"},
		// A name without a slash is a path from the working directory, not searched along PATH.
		{"relative", {"SHELL=sh"}, "/bin", "arg0=-sh\n", "", "exit 0"},
		{"relative, not searched",
		 {"SHELL=sh"},
		 "/",
		 "",
		 "vorlane: failed to execute sh" + system_text(ENOENT),
		 "exit 1"},
		{"empty", {"SHELL="}, "", "", "vorlane: failed to execute " + system_text(ENOENT), "exit 1"},
		{"a directory",
		 {"SHELL=/bin/"},
		 "",
		 "",
		 "vorlane: failed to execute /bin/" + system_text(EACCES),
		 "exit 1"},
	};
	for (const shell_case &c : cases) {
		SCOPED_TRACE(c.what);
		spawn_request request = vorlane_request({});
		request.env = c.env;
		request.env.push_back("HOME=" + home);
		request.env.push_back("ENV");
		request.cwd = c.cwd;
		request.input = script;
		const spawn_result r = run_process(request);
		// A login shell reads the system profile first; only the script's lines count here.
		std::string lines;
		for (const char *key : {"arg0=", "login="}) {
			const size_t at = r.out.find(key);
			if (at != std::string::npos)
				lines += r.out.substr(at, r.out.find('\n', at) - at + 1);
		}
		EXPECT_EQ(lines, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(describe_status(r.status), c.status);
	}
}

} // namespace

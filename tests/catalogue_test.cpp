// The German catalogue for real: a German locale compiled into a temporary folder, and the
// compiled catalogue made visible where the binary looks for it through an overlay in a
// private mount namespace of this test process, so that nothing outside the test changes.
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "locale_fixture.h"
#include "spawn.h"
#include "vorlane_run.h"

namespace fs = std::filesystem;

namespace {

const std::string german_help_text =
	"\n"
	"Aufruf:\n"
	" vorlane [Optionen] <Programm> [Argumente …]\n"
	"\n"
	"Optionen:\n"
	" -t, --target <PID>     Zielprozess, dessen Namensräume verwendet werden\n"
	" -m, --mount [=<Datei>] den Einhängenamensraum betreten\n"
	" -u, --uts   [=<Datei>] den UTS-Namensraum betreten (Rechnername usw.)\n"
	" -i, --ipc   [=<Datei>] den System-V-IPC-Namensraum betreten\n"
	" -n, --net   [=<Datei>] den Netzwerk-Namensraum betreten\n"
	" -p, --pid   [=<Datei>] den PID-Namensraum betreten\n"
	" -U, --user  [=<Datei>] den Benutzernamensraum betreten\n"
	" -S, --setuid <UID>     UID im Benutzernamensraum setzen\n"
	" -G, --setgid <GID>     GID im Benutzernamensraum setzen\n"
	" -r, --root  [=<Verz>]  das Wurzelverzeichnis setzen\n"
	" -w, --wd    [=<Verz>]  das Arbeitsverzeichnis setzen\n"
	" -F, --no-fork          vor dem Ausführen von <Programm> keinen Kindprozess abspalten\n"
	"\n"
	" -h, --help     diese Hilfe anzeigen und beenden\n"
	" -V, --version  Versionsinformationen anzeigen und beenden\n"
	"\n"
	"Weitere Informationen finden Sie in vorlane(1).\n";

// The system's text for error as libc gives it in the German locale. Asked in a child: glibc
// keeps the locale path it was given for the life of the process.
std::string german_strerror(int error, const std::string &locale_dir)
{
	return run_in_child([&] {
		       setenv("LOCPATH", locale_dir.c_str(), 1);
		       if (setlocale(LC_ALL, "de_DE.UTF-8"))
			       fputs(strerror(error), stdout);
	       })
		.out;
}

// Lays the catalogue over the bound directory, visible to this process and its children only.
std::string show_catalogue()
{
	if (geteuid() != 0)
		return "a private mount namespace needs root";
	const std::string scratch = make_test_dir("vorlane-catalogue");
	fs::create_directories(scratch + "/upper");
	fs::create_directories(scratch + "/work");
	const std::string options =
		"lowerdir=" LOCALEDIR ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("overlay", LOCALEDIR, "overlay", 0, options.c_str()) != 0)
		return std::string("cannot lay the catalogue over " LOCALEDIR ": ") + strerror(errno);
	fs::create_directories(LOCALEDIR "/de/LC_MESSAGES");
	fs::copy_file(GERMAN_CATALOGUE, LOCALEDIR "/de/LC_MESSAGES/brindlekit.mo",
		      fs::copy_options::overwrite_existing);
	return "";
}

TEST(MessageCatalogue, GermanWhereTheLocaleAsksForIt)
{
	const std::string locale_dir = compiled_locale_dir("de_DE", "UTF-8");
	if (locale_dir.empty())
		SKIP_OR_FAIL("localedef cannot compile de_DE.UTF-8 (package locales missing)");
	if (const std::string why_not = show_catalogue(); !why_not.empty())
		SKIP_OR_FAIL(why_not);

	const auto in_german = [&](const std::vector<std::string> &args) {
		spawn_request request = vorlane_request(args);
		request.env.push_back("LOCPATH=" + locale_dir);
		request.env.push_back("LC_ALL=de_DE.UTF-8");
		return run_process(request);
	};
	spawn_result r = in_german({"--help"});
	EXPECT_EQ(r.out, german_help_text);
	EXPECT_EQ(describe_status(r.status), "exit 0");

	r = in_german({"--target=abc"});
	EXPECT_EQ(r.err, "vorlane: PID konnte nicht ausgewertet werden: 'abc'\n");
	EXPECT_EQ(describe_status(r.status), "exit 1");

	r = in_german({"--net=/nonexistent"});
	EXPECT_EQ(r.err,
		  "vorlane: /nonexistent kann nicht geöffnet werden: " + german_strerror(ENOENT, locale_dir) + "\n");
	EXPECT_EQ(describe_status(r.status), "exit 1");

	r = in_german({"--version"});
	EXPECT_EQ(r.out, "vorlane aus brindlekit 2.24\n");

	// The C locale keeps the English texts byte for byte, with the catalogue in place.
	r = run_vorlane({"--help"});
	EXPECT_EQ(r.out, english_help_text);
	r = run_vorlane({"--target=abc"});
	EXPECT_EQ(r.err, "vorlane: failed to parse pid: 'abc'\n");
}

} // namespace

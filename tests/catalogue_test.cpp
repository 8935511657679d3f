// The German catalogue for real: a German locale compiled into a temporary folder, and the
// compiled catalogue made visible where the binary looks for it through an overlay in a
// private mount namespace of this test process, so that nothing outside the test changes.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <libintl.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "locale_fixture.h"
#include "ns_fixture.h"
#include "options.h"
#include "spawn.h"
#include "test_support.h"
#include "vorlane_run.h"

namespace fs = std::filesystem;

namespace {

const std::string german_help_text = "\n"
				     "Aufruf:\n"
				     " vorlane [Optionen] <Programm> [Argumente …]\n"
				     "\n"
				     "Optionen:\n"
				     " -t, --target <PID>     Zielprozess, dessen Namensräume verwendet werden\n"
				     " -l, --list [<runtime>] die Container auflisten, die --target nennen kann\n"
				     " -a, --all              alle Namensräume des Ziels betreten\n"
				     " -X, --as-exec          das ganze Ziel wie das exec seiner Laufzeit betreten\n"
				     " -D, --debug            das Ziel mit den Werkzeugen des Hosts untersuchen\n"
				     " -m, --mount [=<Datei>] den Einhängenamensraum betreten\n"
				     " -u, --uts   [=<Datei>] den UTS-Namensraum betreten (Rechnername usw.)\n"
				     " -i, --ipc   [=<Datei>] den System-V-IPC-Namensraum betreten\n"
				     " -n, --net   [=<Datei>] den Netzwerk-Namensraum betreten\n"
				     " -p, --pid   [=<Datei>] den PID-Namensraum betreten\n"
				     " -C, --cgroup [=<Datei>] den Cgroup-Namensraum betreten\n"
				     " -U, --user  [=<Datei>] den Benutzernamensraum betreten\n"
				     " -T, --time  [=<Datei>] den Zeitnamensraum betreten\n"
				     " -S, --setuid <UID>     UID im Benutzernamensraum setzen\n"
				     " -G, --setgid <GID>     GID im Benutzernamensraum setzen\n"
				     " -r, --root  [=<Verz>]  das Wurzelverzeichnis setzen\n"
				     " -w, --wd    [=<Verz>]  das Arbeitsverzeichnis setzen\n"
				     " -c, --join-cgroup      den Cgroups des Ziels beitreten\n"
				     " -e, --env              die Umgebung des Ziels übernehmen\n"
				     "     --confine          nicht mit mehr Rechten als das Ziel laufen\n"
				     "     --pty              dem Programm ein eigenes Terminal geben\n"
				     " -F, --no-fork          vor dem Start von <Programm> nicht abspalten\n"
				     "\n"
				     " -h, --help     diese Hilfe anzeigen und beenden\n"
				     " -V, --version  Versionsinformationen anzeigen und beenden\n"
				     "\n"
				     "Weitere Informationen finden Sie in vorlane(1).\n";

// Lays the catalogue over the bound directory, visible to this process and its children only.
std::string lay_catalogue()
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
	fs::copy_file(GERMAN_CATALOGUE, LOCALEDIR "/de/LC_MESSAGES/" TEXT_DOMAIN ".mo",
		      fs::copy_options::overwrite_existing);
	return "";
}

// lay_catalogue() once per test program; "" when the catalogue is in place, else why not.
const std::string &show_catalogue()
{
	static const std::string why_not = lay_catalogue();
	return why_not;
}

// What a start-up that set the locale first prints, worked out in a child that does just
// that (glibc keeps the locale path it was given for the life of the process).
struct locale_oracle {
	std::string name;                  // for LC_ALL
	std::string locpath;               // for LOCPATH, or ""
	std::string help_text;             // the whole help text in this locale
	std::vector<std::string> env = {}; // further settings, "NAME=value"

	// The locale's settings, "NAME=value", as vorlane and the oracle's child get them.
	std::vector<std::string> settings(const std::vector<std::string> &extra = {}) const
	{
		std::vector<std::string> all;
		if (!locpath.empty())
			all.push_back("LOCPATH=" + locpath);
		all.push_back("LC_ALL=" + name);
		all.insert(all.end(), env.begin(), env.end());
		all.insert(all.end(), extra.begin(), extra.end());
		return all;
	}

	// Adds the locale's settings to a request for vorlane.
	void apply(spawn_request &request) const
	{
		const std::vector<std::string> all = settings();
		request.env.insert(request.env.end(), all.begin(), all.end());
	}

	spawn_result in_locale(const std::function<void()> &body, const std::vector<std::string> &extra = {}) const
	{
		std::vector<std::string> all = settings(extra);
		return run_in_child([&] {
			for (std::string &entry : all)
				putenv(entry.data());
			if (!setlocale(LC_ALL, ""))
				abort();
			bindtextdomain(TEXT_DOMAIN, LOCALEDIR);
			textdomain(TEXT_DOMAIN);
			body();
		});
	}

	// The catalogue's text for msgid, each "%s" filled in with the next of values.
	std::string text(const char *msgid, const std::vector<std::string> &values = {}) const
	{
		std::string translated = in_locale([&] { fputs(gettext(msgid), stdout); }).out;
		size_t at = 0;
		for (const std::string &value : values) {
			at = translated.find("%s", at);
			translated.replace(at, 2, value);
			at += value.size();
		}
		return translated;
	}

	std::string system_text(int error) const
	{
		return in_locale([&] { fputs(strerror(error), stdout); }).out;
	}

	// The diagnostic of libc's option parser for args, with vorlane's options.
	std::string parser_diagnostic(const std::vector<std::string> &args, const std::vector<std::string> &extra) const
	{
		return in_locale(
			       [&] {
				       std::vector<std::string> words = {"vorlane"};
				       words.insert(words.end(), args.begin(), args.end());
				       std::vector<char *> argv;
				       for (std::string &word : words)
					       argv.push_back(word.data());
				       argv.push_back(nullptr);
				       optind = 0;
				       while (getopt_long(static_cast<int>(words.size()), argv.data(),
							  short_options.data(), long_options.data(), nullptr) != '?')
					       ;
			       },
			       extra)
			.err;
	}
};

struct message_case {
	std::vector<std::string> args;
	std::vector<std::string> env;
	stream_setup out;
	std::string expected_out;
	std::string expected_err;
	int status;
};

// Every kind of text vorlane prints, byte for byte as a start-up that set the locale first
// prints it, whenever it now sets the messages up.
std::vector<message_case> message_cases(const locale_oracle &in)
{
	const auto parser_error = [&](const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
		return message_case{
			args, env, stream_setup::capture, "", in.parser_diagnostic(args, env) + in.help_text, 1};
	};
	const auto error = [&](const std::vector<std::string> &args, const std::string &message) {
		return message_case{args, {}, stream_setup::capture, "", "vorlane: " + message + "\n", 1};
	};
	const std::string too_long = "99999999999999999999999";
	return {
		parser_error({"-x"}),
		parser_error({"--bogus=1"}),
		parser_error({"--n"}),
		parser_error({"-t"}),
		parser_error({"--target"}),
		parser_error({"--no-fork=x"}),
		parser_error({"/bin/true", "-x"}),
		parser_error({"-x", "/bin/true"}, {"POSIXLY_CORRECT=1"}),
		parser_error({"--net=/proc/self/ns/net", "-q"}),
		error({"--target=abc"}, in.text("failed to parse pid") + ": 'abc'"),
		error({"--setuid=" + too_long},
		      in.text("failed to parse uid") + ": '" + too_long + "': " + in.system_text(ERANGE)),
		error({"--net=/nonexistent"},
		      in.text("cannot open %s", {"/nonexistent"}) + ": " + in.system_text(ENOENT)),
		error({"/nonexistent/program"},
		      in.text("failed to execute %s", {"/nonexistent/program"}) + ": " + in.system_text(ENOENT)),
		{{"--help"}, {}, stream_setup::capture, in.help_text, "", 0},
		{{"--version"}, {}, stream_setup::capture, in.text("%s from %s\n", {"vorlane", PACKAGE_STRING}), "", 0},
		{{"--version"},
		 {},
		 stream_setup::full_device,
		 "",
		 "vorlane: " + in.text("write error") + ": " + in.system_text(ENOSPC) + "\n",
		 1},
	};
}

void expect_messages(const locale_oracle &in)
{
	for (const message_case &c : message_cases(in)) {
		SCOPED_TRACE(c.args.front());
		spawn_request request = vorlane_request(c.args);
		in.apply(request);
		request.env.insert(request.env.end(), c.env.begin(), c.env.end());
		request.out = c.out;
		const spawn_result r = run_process(request);
		EXPECT_EQ(r.out, c.expected_out);
		EXPECT_EQ(r.err, c.expected_err);
		EXPECT_EQ(describe_status(r.status), "exit " + std::to_string(c.status));
	}
}

#define SHOW_GERMAN(locale_dir)                                                                                        \
	REQUIRE_GERMAN_LOCALE(locale_dir);                                                                             \
	if (const std::string why_not = show_catalogue(); !why_not.empty())                                            \
	SKIP_OR_FAIL(why_not)

TEST(MessageCatalogue, GermanWhereTheLocaleAsksForIt)
{
	SHOW_GERMAN(locale_dir);
	const locale_oracle german{"de_DE.UTF-8", locale_dir, german_help_text};
	// The oracle itself speaks German.
	ASSERT_EQ(german.text("failed to parse pid"), "PID konnte nicht ausgewertet werden");
	ASSERT_EQ(german.text("%s from %s\n", {"vorlane", PACKAGE_STRING}), "vorlane aus " PACKAGE_STRING "\n");
	expect_messages(german);
	// Every help line fits a terminal of 80 columns (one column a character here).
	std::istringstream lines(german_help_text);
	for (std::string line; std::getline(lines, line);) {
		const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xc0) != 0x80; });
		EXPECT_LE(columns, 80) << line;
	}
}

// The C locale and C.UTF-8 keep the English texts byte for byte, with the catalogue in place.
TEST(MessageCatalogue, EnglishInTheCLocales)
{
	SHOW_GERMAN(locale_dir);
	for (const char *name : {"C", "C.UTF-8"}) {
		SCOPED_TRACE(name);
		const locale_oracle english{name, "", english_help_text};
		ASSERT_EQ(english.text("failed to parse pid"), "failed to parse pid");
		expect_messages(english);
	}
}

// A catalogue of the test's own at path, holding each msgid translated as its marker, in
// charset.
void plant_catalogue(const std::string &path, const std::vector<std::pair<std::string, std::string>> &texts,
		     const std::string &charset = "UTF-8")
{
	fs::create_directories(fs::path(path).parent_path());
	const std::string po = path + ".po";
	std::ofstream file(po);
	file << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=" << charset << "\\n\"\n";
	for (const auto &[msgid, marker] : texts)
		file << "\nmsgid \"" << msgid << "\"\nmsgstr \"" << marker << "\"\n";
	file.close();
	run_process({.argv = {"/usr/bin/msgfmt", "--output-file=" + path, po}});
}

void plant_catalogue(const std::string &path, const std::string &msgid, const std::string &marker)
{
	plant_catalogue(path, {{msgid, marker}});
}

// A catalogue at path whose one translation, of msgid, lies far beyond the end of the file.
void plant_malformed_catalogue(const std::string &path, const std::string &msgid)
{
	fs::create_directories(fs::path(path).parent_path());
	const uint32_t strings_at = 7 * 4 + 2 * 8;
	const uint32_t header[] = {0x950412de, 0, 1, 28, 36, 0, 0};
	const uint32_t original[] = {static_cast<uint32_t>(msgid.size()), strings_at};
	const uint32_t translation[] = {5, 0x7ffffff0};
	std::ofstream file(path, std::ios::binary);
	file.write(reinterpret_cast<const char *>(header), sizeof header);
	file.write(reinterpret_cast<const char *>(original), sizeof original);
	file.write(reinterpret_cast<const char *>(translation), sizeof translation);
	file.write(msgid.c_str(), static_cast<std::streamsize>(msgid.size() + 1));
}

// What a container could hold in root's /usr/share/locale: the project's catalogue and libc's,
// with marker texts, for German and for C.UTF-8.
void plant_catalogues(const std::string &root)
{
	for (const char *language : {"de", "C.UTF-8"}) {
		const std::string dir = root + "/usr/share/locale/" + language + "/LC_MESSAGES/";
		plant_catalogue(dir + TEXT_DOMAIN ".mo", "failed to execute %s", "PLANTED %s");
		plant_catalogue(dir + "libc.mo", "No such file or directory", "PLANTED");
	}
}

// Plants the catalogues in the fixture's mount namespace only, over its /usr/share/locale.
bool plant_in_mount_namespace(const namespace_fixture &fixture)
{
	const pid_t child = fork();
	if (child == 0) {
		const int ns = open(fixture.proc("ns/mnt").c_str(), O_RDONLY);
		if (ns < 0 || setns(ns, CLONE_NEWNS) != 0 ||
		    mount("tmpfs", "/usr/share/locale", "tmpfs", 0, "mode=0755") != 0)
			_exit(1);
		plant_catalogues("");
		_exit(fs::exists("/usr/share/locale/de/LC_MESSAGES/libc.mo") ? 0 : 1);
	}
	int status = 0;
	waitpid(child, &status, 0);
	return describe_status(status) == "exit 0";
}

// Whatever goes wrong after vorlane has entered another file system, it speaks with the
// caller's catalogues: a container's own never supply a text, in any locale.
TEST(MessageCatalogue, NeverReadFromAnEnteredFileSystem)
{
	SHOW_GERMAN(locale_dir);
	const std::string root = make_test_dir("vorlane-planted");
	plant_catalogues(root);
	ASSERT_TRUE(fs::exists(root + "/usr/share/locale/C.UTF-8/LC_MESSAGES/libc.mo")) << "msgfmt failed";
	START_FIXTURE(fixture);
	ASSERT_TRUE(plant_in_mount_namespace(*fixture));

	const std::string target = "--target=" + std::to_string(fixture->target);
	const std::vector<std::string> entering[] = {
		{"--root=" + root},
		{"--mount=" + fixture->proc("ns/mnt")},
		{target, "-m", "-u", "-n"},
	};
	const auto expect_callers_texts = [&](const locale_oracle &in) {
		const std::string expected = "vorlane: " + in.text("failed to execute %s", {"/nonexistent"}) + ": " +
					     in.system_text(ENOENT) + "\n";
		for (const std::vector<std::string> &args : entering) {
			SCOPED_TRACE(args.front());
			std::vector<std::string> words = args;
			words.insert(words.end(), {"--", "/nonexistent"});
			spawn_request request = vorlane_request(words);
			in.apply(request);
			const spawn_result r = run_process(request);
			EXPECT_EQ(r.err, expected);
			EXPECT_EQ(describe_status(r.status), "exit 1");
		}
	};
	const locale_oracle locales[] = {
		{"de_DE.UTF-8", locale_dir, german_help_text},
		{"C.UTF-8", "", english_help_text},
		// C.UTF-8 is no C locale where a language list applies.
		{"C.UTF-8", "", english_help_text, {"LANGUAGE=de"}},
	};
	for (const locale_oracle &in : locales) {
		SCOPED_TRACE(in.name + (in.env.empty() ? "" : " " + in.env.front()));
		expect_callers_texts(in);
	}
	ASSERT_EQ(locales[2].text("failed to parse pid"), "PID konnte nicht ausgewertet werden");

	// Nor where the caller has a catalogue of its own for C.UTF-8.
	SCOPED_TRACE("a catalogue for C.UTF-8");
	const std::string own = LOCALEDIR "/C.UTF-8/LC_MESSAGES/" TEXT_DOMAIN ".mo";
	plant_catalogue(own, "failed to execute %s", "CALLER %s");
	ASSERT_EQ(locales[1].text("failed to execute %s"), "CALLER %s");
	expect_callers_texts(locales[1]);
	fs::remove_all(LOCALEDIR "/C.UTF-8");
}

// The files vorlane opened before it started the program (the second execve in the trace).
std::string opened_before_the_program(const std::vector<std::string> &args, const locale_oracle &in)
{
	const std::string trace = make_test_dir("vorlane-trace") + "/trace";
	spawn_request request =
		under_strace(vorlane_request(args), {"-f", "-o", trace, "-e", "trace=openat,open,execve"});
	in.apply(request);
	run_process(request);
	std::ifstream file(trace);
	std::string opened;
	int execs = 0;
	for (std::string line;
	     std::getline(file, line) && !(line.find("execve(") != std::string::npos && ++execs == 2);)
		opened += line + "\n";
	return opened;
}

// A start that prints nothing reads no locale and no catalogue; an error in the same setting
// reads them.
TEST(MessageCatalogue, ReadOnlyWhenSomethingIsPrinted)
{
	SHOW_GERMAN(locale_dir);
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	for (const locale_oracle &in : {locale_oracle{"de_DE.UTF-8", locale_dir, german_help_text},
					locale_oracle{"C.UTF-8", "", english_help_text}}) {
		SCOPED_TRACE(in.name);
		const std::string started = opened_before_the_program(
			{"-t", std::to_string(getpid()), "--net", "--uts=/proc/self/ns/uts", "/bin/true"}, in);
		EXPECT_NE(started.find("ns/net"), std::string::npos) << started;
		EXPECT_EQ(started.find("locale"), std::string::npos) << started;
		EXPECT_EQ(started.find(".mo\""), std::string::npos) << started;

		const std::string failed = opened_before_the_program({"--net=/nonexistent"}, in);
		EXPECT_NE(failed.find(in.locpath.empty() ? "/usr/lib/locale/C.utf8/LC_MESSAGES"
							 : in.locpath + "/de_DE.UTF-8/LC_MESSAGES"),
			  std::string::npos)
			<< failed;
		EXPECT_NE(failed.find("/LC_MESSAGES/" TEXT_DOMAIN ".mo"), std::string::npos) << failed;
	}
}

// How a container's catalogues could reach vorlane, each planted in place of German ones.
enum class planted { marker, malformed, other_charset };

void plant_german(const std::string &root, planted kind)
{
	const std::string dir = root + "/usr/share/locale/de/LC_MESSAGES/";
	fs::remove_all(dir);
	switch (kind) {
	case planted::marker:
		plant_catalogue(dir + TEXT_DOMAIN ".mo", "failed to execute %s", "PLANTED %s");
		plant_catalogue(dir + "libc.mo", "Permission denied", "PLANTED");
		break;
	case planted::malformed:
		plant_malformed_catalogue(dir + TEXT_DOMAIN ".mo", "failed to execute %s");
		plant_malformed_catalogue(dir + "libc.mo", "Permission denied");
		break;
	case planted::other_charset:
		plant_catalogue(dir + TEXT_DOMAIN ".mo", {{"failed to execute %s", "PLANTED %s"}}, "KOI8-R");
		plant_catalogue(dir + "libc.mo", {{"Permission denied", "PLANTED"}}, "KOI8-R");
		break;
	}
}

// Whether the trace shows an open after the file system changed (the mount namespace joined
// or the root changed), up to the program's start; the offending lines.
std::string opened_after_the_change(const std::string &trace)
{
	std::ifstream file(trace);
	std::string opened;
	bool changed = false;
	for (std::string line; std::getline(file, line);) {
		if (line.find("setns(") != std::string::npos && line.find("CLONE_NEWNS") != std::string::npos)
			changed = true;
		if (line.find("chroot(") != std::string::npos)
			changed = true;
		if (changed && line.find("open") != std::string::npos && line.find("= -1") == std::string::npos)
			opened += line + "\n";
	}
	return opened;
}

// LANGUAGE names a chain of catalogues, and glibc goes on to the next one only when a text is
// missing from the ones before. The host's Slovenian catalogues here hold some texts and not
// others; whatever the entered file system holds for German, in whatever form, vorlane prints
// the host's German and opens nothing there.
TEST(MessageCatalogue, NeverReadFromAnEnteredFileSystemAlongALanguageChain)
{
	SHOW_GERMAN(locale_dir);
	if (access("/usr/bin/strace", X_OK) != 0)
		SKIP_OR_FAIL("strace is not installed");
	// libc's catalogues can be planted only where the overlay lies.
	if (std::string(LOCALEDIR) != LIBC_LOCALEDIR)
		SKIP_OR_FAIL("the catalogue directory is not libc's");
	const std::string slovenian = LOCALEDIR "/sl/LC_MESSAGES/";
	plant_catalogue(slovenian + TEXT_DOMAIN ".mo", {{"write error", "SL write error"}}, "KOI8-R");
	plant_catalogue(std::string(LIBC_LOCALEDIR "/sl/LC_MESSAGES/") + "libc.mo",
			{{"No such file or directory", "SL ENOENT"}});
	const std::string root = make_test_dir("vorlane-planted");
	START_FIXTURE(fixture);
	ASSERT_TRUE(plant_in_mount_namespace(*fixture));

	const locale_oracle in{"de_DE.UTF-8", locale_dir, german_help_text, {"LANGUAGE=sl:de"}};
	const std::string expected =
		"vorlane: " + in.text("failed to execute %s", {"/usr/share"}) + ": " + in.system_text(EACCES) + "\n";
	ASSERT_EQ(expected, "vorlane: /usr/share konnte nicht ausgeführt werden: Keine Berechtigung\n");
	const std::string trace = make_test_dir("vorlane-trace") + "/trace";
	for (const planted kind : {planted::marker, planted::malformed, planted::other_charset}) {
		SCOPED_TRACE(static_cast<int>(kind));
		plant_german(root, kind);
		ASSERT_EQ(run_in_child([&] {
				  const int ns = open(fixture->proc("ns/mnt").c_str(), O_RDONLY);
				  if (ns < 0 || setns(ns, CLONE_NEWNS) != 0)
					  _exit(1);
				  plant_german("", kind);
			  }).status,
			  0);
		for (const std::vector<std::string> &args :
		     {std::vector<std::string>{"--root=" + root}, {"--mount=" + fixture->proc("ns/mnt")}}) {
			SCOPED_TRACE(args.front());
			std::vector<std::string> words = args;
			words.insert(words.end(), {"--", "/usr/share"});
			spawn_request request = under_strace(vorlane_request(words), {"-f", "-o", trace});
			in.apply(request);
			const spawn_result r = run_process(request);
			EXPECT_EQ(r.err, expected);
			EXPECT_EQ(describe_status(r.status), "exit 1");
			EXPECT_EQ(opened_after_the_change(trace), "");
		}
	}
	fs::remove_all(LOCALEDIR "/sl");
	fs::remove_all(LIBC_LOCALEDIR "/sl");
}

} // namespace

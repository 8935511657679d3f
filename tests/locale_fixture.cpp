/*
 * Compiles locales with localedef into temporary folders, remembered for the life of the process,
 * and switches a process to the German one by pointing LOCPATH at such a folder before calling
 * setlocale.
 */
#include "locale_fixture.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "spawn.h"
#include "test_support.h"

std::string compiled_locale_dir(const std::string &name, const std::string &charmap)
{
	static std::map<std::string, std::string> compiled;
	const std::string full_name = name + "." + charmap;
	if (auto found = compiled.find(full_name); found != compiled.end())
		return found->second;

	const std::string folder = make_test_dir("vorlane-locale");
	std::string dir;
	if (!folder.empty()) {
		run_process({.argv = {"/usr/bin/localedef", "-i", name, "-f", charmap, folder + "/" + full_name}});
		// localedef exits 1 for mere warnings; the compiled locale is what counts.
		if (std::filesystem::exists(folder + "/" + full_name + "/LC_CTYPE"))
			dir = folder;
	}
	// A failure is remembered too, as "", so localedef is not run again for that name.
	compiled[full_name] = dir;
	return dir;
}

void enter_german_locale(const std::string &dir)
{
	setenv("LOCPATH", dir.c_str(), 1);
	if (!setlocale(LC_ALL, "de_DE.UTF-8"))
		abort();
}

// Locales compiled for the tests alone, so that nothing outside the test changes.
#pragma once

#include <string>

// Compiles the locale (for example "de_DE" with charmap "UTF-8") into a temporary folder once
// per test program and returns that folder, for LOCPATH; the locale's name is
// "<name>.<charmap>". Returns "" when localedef or the locale sources are missing.
std::string compiled_locale_dir(const std::string &name, const std::string &charmap);

// The German locale, de_DE.UTF-8, compiled once per test program; its folder for LOCPATH.
inline std::string german_locale_dir()
{
	return compiled_locale_dir("de_DE", "UTF-8");
}

// In a child process: takes the German locale from dir for good (glibc keeps the locale path
// it was given for the life of the process). Aborts when it cannot.
void enter_german_locale(const std::string &dir);

// In a test: the German locale's folder as `dir`, or a skip (a failure in CI).
#define REQUIRE_GERMAN_LOCALE(dir)                                                                                     \
	const std::string dir = german_locale_dir();                                                                   \
	if (dir.empty())                                                                                               \
	SKIP_OR_FAIL("localedef cannot compile de_DE.UTF-8 (package locales missing)")

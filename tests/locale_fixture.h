// Locales compiled for the tests alone, so that nothing outside the test changes.
#pragma once

#include <string>

// Compiles the locale (for example "de_DE" with charmap "UTF-8") into a temporary folder once
// per test program and returns that folder, for LOCPATH; the locale's name is
// "<name>.<charmap>". Returns "" when localedef or the locale sources are missing.
std::string compiled_locale_dir(const std::string &name, const std::string &charmap);

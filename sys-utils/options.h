// vorlane's command line as libc's option parser reads it. Its own header, so that the tests
// can ask libc what it prints for a command line, in any locale, with the very same options.
#pragma once

#include <getopt.h>

// Options without a short form take values beyond any character.
inline constexpr int confine_option = 0x100;
inline constexpr int pty_option = 0x101;

inline constexpr char short_options[] = "hVt:m::u::i::n::p::U::S:G:r::w::FC::T::ace";
inline constexpr option long_options[] = {
	{"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
	{"target", required_argument, nullptr, 't'}, {"mount", optional_argument, nullptr, 'm'},
	{"uts", optional_argument, nullptr, 'u'},    {"ipc", optional_argument, nullptr, 'i'},
	{"net", optional_argument, nullptr, 'n'},    {"pid", optional_argument, nullptr, 'p'},
	{"user", optional_argument, nullptr, 'U'},   {"setuid", required_argument, nullptr, 'S'},
	{"setgid", required_argument, nullptr, 'G'}, {"root", optional_argument, nullptr, 'r'},
	{"wd", optional_argument, nullptr, 'w'},     {"no-fork", no_argument, nullptr, 'F'},
	{"cgroup", optional_argument, nullptr, 'C'}, {"time", optional_argument, nullptr, 'T'},
	{"all", no_argument, nullptr, 'a'},          {"join-cgroup", no_argument, nullptr, 'c'},
	{"env", no_argument, nullptr, 'e'},          {"confine", no_argument, nullptr, confine_option},
	{"pty", no_argument, nullptr, pty_option},   {nullptr, 0, nullptr, 0},
};

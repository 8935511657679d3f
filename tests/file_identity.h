// How the tests name a file: "device:inode", as the probe reports it and the tests expect it.
#pragma once

#include <string>
#include <sys/stat.h>

// The identity of the file at path, or "?" when it cannot be looked at.
inline std::string file_identity(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return "?";
	return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

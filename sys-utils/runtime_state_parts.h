// What the readers of the runtimes' state share (runtime_state.cpp, lxc_state.cpp).
#pragma once

#include <climits>
#include <cstring>
#include <dirent.h>

#include "runtime_state.h"

// What a walk through the runtimes' state is for: every container (word null), or those that
// word may name.
struct search {
	const char *word;
	container_visitor visit;
	void *context;
};

// Where the places looked in (see runtime_places.h) keep the state of what runs, and their
// stores: suffix below their run or data directory, into out; "" where they have none.
const char *in_run(char (&out)[PATH_MAX], const char *suffix);
const char *in_data(char (&out)[PATH_MAX], const char *suffix);

// Whether the file dir/entry/file exists; false where dir is "" (the places have none).
bool exists(const char *dir, const char *entry, const char *file);

// The first line of a small file as a pid; 0 where there is none.
uint32_t first_number(const char *path);

// Gives found to visit, marked with whose places hold it.
void deliver(container &found, container_visitor visit, void *context);

// Calls each(name, dir) for every entry of the directory path whose name is plain, dir the
// directory open.
template <typename Each>
void for_each_entry(const char *path, Each each)
{
	DIR *dir = opendir(path);
	while (const dirent *entry = dir ? readdir(dir) : nullptr) {
		if (plain_name(entry->d_name, strlen(entry->d_name)))
			each(entry->d_name, dirfd(dir));
	}
	if (dir)
		closedir(dir);
}

// LXC's running containers; for a name, that one alone. LXC's containers whose monitor is
// not running.
void visit_lxc_containers(const search &wanted);
void visit_stopped_lxc_containers(container_visitor visit, void *context);

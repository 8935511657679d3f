// Containers by name. runc and the runtimes built on it (crun, docker through containerd,
// containerd itself) keep a state file for each running container, state.json below a root
// directory of their own, that names the pid of the container's first process and the time
// it started; docker keeps each container's name in its own store. vorlane reads those files
// alone, so that it reaches a container also when the runtime's daemon hangs.
//
// A state file outlives a container that ended without its runtime's knowing (a reboot, a
// killed daemon), and its pid may belong to another process by then: a pid is taken only
// where the process started when the state file says the container's did, checked through
// the directory below /proc that then stays pinned for the run.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "command.h"
#include "containers.h"
#include "strict_number.h"
#include "target.h"
#include "translate.h"

namespace {

// Where each runtime keeps its state. containerd's root holds a directory for each of its
// namespaces, and its containers are named NAMESPACE/ID.
struct runtime_root {
	const char *runtime;
	const char *dir;
	bool namespaced;        // a directory for each namespace, holding the containers
	const char *name_store; // where each container's name is kept (docker's), or null
};
constexpr runtime_root runtime_roots[] = {
	{"runc", "/run/runc", false, nullptr},
	{"crun", "/run/crun", false, nullptr},
	{"docker", "/run/docker/runtime-runc/moby", false, "/var/lib/docker/containers"},
	{"containerd", "/run/containerd/runc", true, nullptr},
};
constexpr char network_namespaces[] = "/run/netns";

// One container as its runtime's state shows it.
struct container {
	const runtime_root *root = nullptr;
	char id[NAME_MAX * 2 + 2] = ""; // NAMESPACE/ID for containerd
	char name[NAME_MAX + 1] = "";   // docker's name; else the id
	uint32_t pid = 0;
	unsigned long long started = 0; // in clock ticks after boot, as /proc/PID/stat field 22
};

// A name of a directory entry that is neither hidden nor a way up, and holds no '/'.
bool plain_name(const char *name, size_t length)
{
	return length > 0 && name[0] != '.' && memchr(name, '/', length) == nullptr;
}

// The number after "key": in a JSON text, quoted or not; 0 where there is none.
unsigned long long number_after(const char *text, const char *key)
{
	const char *at = strstr(text, key);
	if (!at)
		return 0;
	at += strlen(key);
	while (*at == ' ' || *at == ':' || *at == '"')
		at++;
	return isdigit(static_cast<unsigned char>(*at)) ? strtoull(at, nullptr, 10) : 0;
}

// Reads the state file of the container in dir/id; false where it holds no pid.
bool read_state(const runtime_root &root, const char *id, container &found)
{
	char path[PATH_MAX];
	size_t size = 0;
	snprintf(path, sizeof path, "%s/%s/state.json", root.dir, id);
	const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	char *text = read_whole_file(fd, path, size);
	found.root = &root;
	snprintf(found.id, sizeof found.id, "%s", id);
	snprintf(found.name, sizeof found.name, "%s", id);
	const unsigned long long pid = number_after(text, "\"init_process_pid\"");
	found.pid = pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
	found.started = number_after(text, "\"init_process_start\"");
	free(text);
	return found.pid > 0;
}

// docker's name for the container id ("/web" in its store, "web" as users write it).
void read_docker_name(container &found)
{
	char path[PATH_MAX];
	size_t size = 0;
	snprintf(path, sizeof path, "%s/%s/config.v2.json", found.root->name_store, found.id);
	const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;
	char *text = read_whole_file(fd, path, size);
	if (const char *at = strstr(text, "\"Name\":\"/")) {
		at += strlen("\"Name\":\"/");
		const size_t length = strcspn(at, "\"\\/");
		if (at[length] == '"' && plain_name(at, length))
			snprintf(found.name, sizeof found.name, "%.*s", static_cast<int>(length), at);
	}
	free(text);
}

// Calls visit(found) for each container below root.
template <typename Visit>
void for_each_in(const runtime_root &root, Visit visit)
{
	DIR *dir = opendir(root.dir);
	if (!dir)
		return;
	while (const dirent *entry = readdir(dir)) {
		if (!plain_name(entry->d_name, strlen(entry->d_name)))
			continue;
		if (!root.namespaced) {
			container found;
			if (read_state(root, entry->d_name, found)) {
				if (root.name_store)
					read_docker_name(found);
				visit(found);
			}
			continue;
		}
		char inner_dir[PATH_MAX];
		snprintf(inner_dir, sizeof inner_dir, "%s/%s", root.dir, entry->d_name);
		DIR *inner = opendir(inner_dir);
		while (const dirent *member = inner ? readdir(inner) : nullptr) {
			char id[sizeof container::id];
			container found;
			if (plain_name(member->d_name, strlen(member->d_name)) &&
			    static_cast<size_t>(snprintf(id, sizeof id, "%s/%s", entry->d_name, member->d_name)) <
				    sizeof id &&
			    read_state(root, id, found))
				visit(found);
		}
		if (inner)
			closedir(inner);
	}
	closedir(dir);
}

template <typename Visit>
void for_each_container(Visit visit)
{
	for (const runtime_root &root : runtime_roots)
		for_each_in(root, visit);
}

// The start time of the process pid, through its directory; 0 where it cannot be read.
unsigned long long start_time_of(int dir)
{
	char stat[1024] = "";
	const int fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
	const ssize_t n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
	if (fd >= 0)
		close(fd);
	const char *at = n > 0 ? strrchr(stat, ')') : nullptr;
	// Field 22; the fields after the name begin with the third.
	for (int field = 2; at && field < 22; field++)
		at = strchr(at + 1, ' ');
	return at ? strtoull(at + 1, nullptr, 10) : 0;
}

// The directory of the container's first process, where its pid is still that process's;
// else -1.
int open_if_running(const container &found)
{
	char path[sizeof "/proc/4294967295"];
	snprintf(path, sizeof path, "/proc/%u", found.pid);
	const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0 && (found.started == 0 || start_time_of(dir) != found.started)) {
		close(dir);
		return -1;
	}
	return dir;
}

// Whether found is what word names in runtime (null: any): its name or id, or for docker a
// prefix of its id that no other of its containers shares (checked by the caller).
bool names(const container &found, const char *runtime, const char *word)
{
	if (runtime && strcmp(runtime, found.root->runtime) != 0)
		return false;
	if (strcmp(word, found.name) == 0 || strcmp(word, found.id) == 0)
		return true;
	return strcmp(found.root->runtime, "docker") == 0 && strlen(word) >= 3 &&
	       strncmp(word, found.id, strlen(word)) == 0;
}

// The containers that word names, at most a few of them, and how many there are.
struct matches {
	container first;
	char listed[512] = ""; // "runtime:name, …" of every match, for a message
	int count = 0;
};

void note_match(matches &found, const container &match)
{
	if (found.count++ == 0)
		found.first = match;
	const size_t used = strlen(found.listed);
	snprintf(found.listed + used, sizeof found.listed - used, "%s%s:%s", used ? ", " : "", match.root->runtime,
		 match.id);
}

bool is_runtime(const char *word, size_t length)
{
	return std::ranges::any_of(runtime_roots, [word, length](const runtime_root &root) {
		return strlen(root.runtime) == length && strncmp(root.runtime, word, length) == 0;
	});
}

// netns:NAME (text): the network namespace file, as --net=/run/netns/NAME.
void take_network_namespace(const char *text, const char *name)
{
	char path[PATH_MAX];
	if (!plain_name(name, strlen(name)))
		text_to_id_or_exit(text, N_("failed to parse pid"));
	snprintf(path, sizeof path, "%s/%s", network_namespaces, name);
	for (namespace_slot *slot = namespace_slots; slot->nstype; slot++) {
		if (slot->nstype == CLONE_NEWNET)
			open_target_descriptor(slot->fd, slot->name, path, named_file_flags);
	}
	set_target(0, -1);
}

bool all_digits(const char *text)
{
	return *text && strspn(text, "0123456789") == strlen(text);
}

} // namespace

void take_target(const char *text)
{
	const char *colon = strchr(text, ':');
	if (all_digits(text) || text[0] == '\0') {
		set_target(text_to_id_or_exit(text, N_("failed to parse pid")), -1);
		return;
	}
	if (colon && strncmp(text, "netns:", strlen("netns:")) == 0) {
		take_network_namespace(text, colon + 1);
		return;
	}
	char runtime[16] = "";
	const char *word = text;
	if (colon && is_runtime(text, static_cast<size_t>(colon - text))) {
		snprintf(runtime, sizeof runtime, "%.*s", static_cast<int>(colon - text), text);
		word = colon + 1;
	}
	matches found;
	for_each_container([&](const container &each) {
		if (names(each, runtime[0] ? runtime : nullptr, word))
			note_match(found, each);
	});
	if (found.count == 0) {
		set_target(text_to_id_or_exit(text, N_("failed to parse pid")), -1);
		return;
	}
	if (found.count > 1)
		errx(EXIT_FAILURE, _("%s names more than one container: %s"), text, found.listed);
	const int dir = open_if_running(found.first);
	if (dir < 0)
		errx(EXIT_FAILURE, _("container %s:%s is not running: its pid %u is no longer its process"),
		     found.first.root->runtime, found.first.id, found.first.pid);
	set_target(found.first.pid, dir);
}

void list_containers()
{
	for_each_container([](const container &each) {
		const int dir = open_if_running(each);
		printf("%s\t%s\t%s\t%u\t%s\n", each.root->runtime, each.name, each.id, each.pid,
		       dir >= 0 ? "running" : "stopped");
		if (dir >= 0)
			close(dir);
	});
}

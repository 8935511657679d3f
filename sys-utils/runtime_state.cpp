// What the container runtimes leave on disk. runc and the engines built on it (docker through
// containerd, containerd itself, podman, CRI-O) keep a state file for each running container,
// state.json below a root directory of their own, naming the pid of the container's first
// process and the time it started, and the labels of its bundle; crun keeps the same in a
// file named status, the labels in a copy of the bundle's config.json beside it. The engines
// mark their containers in those labels: podman as its manager, the two Kubernetes runtimes
// with the pod's namespace and name and the container's name; docker and podman keep the
// names their users give in stores of their own. LXC keeps no state file (see lxc_state.cpp).
//
// A user's rootless runtimes keep the same files below the user's own places (see
// runtime_places.h); each look-up reads the places looked in.
//
// Nothing here is trusted further than a name: a state file outlives a container that ended
// without its runtime's knowing, and the caller checks the pid against the time or parent.
// Each value is read from its own field (see runtime_files.h): a label is one of the labels,
// never a text that an image's environment or labels of another kind could hold.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "runtime_files.h"
#include "runtime_places.h"
#include "runtime_state.h"
#include "runtime_state_parts.h"

namespace {

// The directory or file suffix below base (the run or data directory of the places looked in)
// into out; "" where the places have none.
const char *place(char (&out)[PATH_MAX], const char *base, const char *suffix)
{
	if (!base[0] || static_cast<size_t>(snprintf(out, sizeof out, "%s/%s", base, suffix)) >= sizeof out)
		out[0] = '\0';
	return out;
}

} // namespace

const char *in_run(char (&out)[PATH_MAX], const char *suffix)
{
	return place(out, places_looked_in().run, suffix);
}
const char *in_data(char (&out)[PATH_MAX], const char *suffix)
{
	return place(out, places_looked_in().data, suffix);
}

bool exists(const char *dir, const char *entry, const char *file)
{
	char path[PATH_MAX];
	if (!dir[0])
		return false;
	const int length = snprintf(path, sizeof path, "%s/%s/%s", dir, entry, file);
	return length >= 0 && static_cast<size_t>(length) < sizeof path && access(path, F_OK) == 0;
}

uint32_t first_number(const char *path)
{
	const unsigned long number = first_number_in_file(path);
	return number <= UINT32_MAX ? static_cast<uint32_t>(number) : 0;
}

void deliver(container &found, container_visitor visit, void *context)
{
	const runtime_places &places = places_looked_in();
	found.of_a_user = places.of_a_user;
	found.owner = places.uid;
	const runtime_places &own = own_places();
	const bool qualified = places.of_a_user && !(own.of_a_user && own.uid == places.uid);
	snprintf(found.written_runtime, sizeof found.written_runtime, "%s%s%s", found.runtime, qualified ? "@" : "",
		 qualified ? places.user : "");
	visit(found, context);
}

bool plain_name(const char *name, size_t length)
{
	return length > 0 && name[0] != '.' && memchr(name, '/', length) == nullptr;
}

namespace {

constexpr char runc_state[] = "runc";
constexpr char crun_state[] = "crun";
constexpr char docker_state[] = "docker/runtime-runc/moby";

// Where each runtime keeps its state (below the places' run directory), and under which keys.
struct state_root {
	const char *runtime;
	const char *dir;
	bool namespaced;         // a directory for each namespace, holding the containers (containerd),
				 // which only the system's places have
	const char *state_file;  // in each container's directory
	const char *labels_file; // a copy of the bundle's configuration, whose annotations are its
				 // labels; null: the labels are "KEY=VALUE" in the state's config
	const char *pid_key;
	const char *start_key;
};
constexpr state_root state_roots[] = {
	{"runc", runc_state, false, "state.json", nullptr, "init_process_pid", "init_process_start"},
	{"crun", crun_state, false, "status", "config.json", "pid", "process-start-time"},
	{"docker", docker_state, false, "state.json", nullptr, "init_process_pid", "init_process_start"},
	{"containerd", "containerd/runc", true, "state.json", nullptr, "init_process_pid", "init_process_start"},
};
// Below the places' data directory.
constexpr char docker_store[] = "docker/containers";
constexpr const char *podman_stores[] = {"containers/storage/overlay-containers/containers.json",
					 "containers/storage/vfs-containers/containers.json"};

// The labels of a container's bundle: the state's "KEY=VALUE" list, or the annotations of
// the configuration's copy.
struct bundle_labels {
	const json_value *list = nullptr;        // runc's config.labels
	const json_value *annotations = nullptr; // an OCI configuration's annotations
};

// The value of the label key into out, where it fits and, unless any_text, is a plain name;
// false otherwise.
bool label(const bundle_labels &labels, const char *key, char *out, size_t size, bool any_text = false)
{
	const auto take = any_text ? json_text : json_name;
	if (labels.annotations)
		return take(json_member(labels.annotations, key), out, size, "");
	if (!labels.list || !labels.list->IsArray())
		return false;
	char opening[128];
	snprintf(opening, sizeof opening, "%s=", key);
	for (const json_value &each : labels.list->GetArray()) {
		if (take(&each, out, size, opening))
			return true;
	}
	return false;
}

// The value of the label key, whatever text it is (a path).
bool label_text(const bundle_labels &labels, const char *key, char *out, size_t size)
{
	return label(labels, key, out, size, true);
}

// A container of a Kubernetes pod, named NAMESPACE/POD/CONTAINER, from the labels that
// containerd's and CRI-O's Kubernetes interfaces give it; its pod's sandbox is none.
bool name_pod_container(const bundle_labels &labels, container &found)
{
	char pod_namespace[NAME_MAX + 1];
	char pod[NAME_MAX + 1];
	char name[NAME_MAX + 1];
	const bool from_containerd =
		label(labels, "io.kubernetes.cri.sandbox-namespace", pod_namespace, sizeof pod_namespace) &&
		label(labels, "io.kubernetes.cri.sandbox-name", pod, sizeof pod) &&
		label(labels, "io.kubernetes.cri.container-name", name, sizeof name);
	const bool from_cri_o =
		!from_containerd && label(labels, "io.kubernetes.pod.namespace", pod_namespace, sizeof pod_namespace) &&
		label(labels, "io.kubernetes.pod.name", pod, sizeof pod) &&
		label(labels, "io.kubernetes.container.name", name, sizeof name) && strcmp(name, "POD") != 0;
	if (!from_containerd && !from_cri_o)
		return false;
	found.runtime = "k8s";
	snprintf(found.name, sizeof found.name, "%s/%s/%s", pod_namespace, pod, name);
	return true;
}

// podman's store, a list of every container of its (in the store of the first storage driver
// that has one), read once for all of them: made in place at the first call for the places
// looked in, and kept until the run ends or other places are looked in.
alignas(runtime_json) unsigned char podman_store_space[sizeof(runtime_json)];
const runtime_json *podman_store_read = nullptr;
unsigned podman_store_generation = 0;

const json_value *podman_list()
{
	if (podman_store_read && podman_store_generation != places_generation()) {
		podman_store_read->~runtime_json();
		podman_store_read = nullptr;
	}
	if (!podman_store_read) {
		char path[PATH_MAX] = "";
		std::ranges::any_of(podman_stores,
				    [&path](const char *store) { return access(in_data(path, store), F_OK) == 0; });
		podman_store_read = new (podman_store_space) runtime_json(AT_FDCWD, nullptr, path);
		podman_store_generation = places_generation();
	}
	const json_value *list = podman_store_read->root();
	return list && list->IsArray() ? list : nullptr;
}

// The entry of the container id in podman's store, or null.
const json_value *podman_entry(const char *id)
{
	const json_value *list = podman_list();
	if (!list)
		return nullptr;
	for (const json_value &entry : list->GetArray()) {
		const json_value *entry_id = json_member(&entry, "id");
		if (entry_id && entry_id->IsString() && strcmp(entry_id->GetString(), id) == 0)
			return &entry;
	}
	return nullptr;
}

bool podman_store_holds(const char *id)
{
	return podman_entry(id) != nullptr;
}

// podman's name for the container found.id (the first of its names), from its store's list;
// false where the store does not hold it.
bool podman_name(container &found)
{
	const json_value *entry = podman_entry(found.id);
	if (!entry)
		return false;
	const json_value *names = json_member(entry, "names");
	if (names && names->IsArray() && !names->Empty())
		json_name(&(*names)[0], found.name, sizeof found.name);
	return true;
}

// A container that podman manages, as its labels say: named as podman's store names it.
bool name_podman_container(const bundle_labels &labels, container &found)
{
	char manager[16];
	if (!label(labels, "io.container.manager", manager, sizeof manager) || strcmp(manager, "libpod") != 0)
		return false;
	found.runtime = "podman";
	found.prefixes = true;
	podman_name(found);
	return true;
}

// docker's store, opened once for all of its containers of the places looked in; -2 until then.
int docker_names = -2;
unsigned docker_names_generation = ~0U;

// docker's name for the container id ("/web" in its store, "web" as users write it).
void name_docker_container(container &found)
{
	char store[PATH_MAX];
	in_data(store, docker_store);
	if (docker_names_generation != places_generation()) {
		if (docker_names >= 0)
			close(docker_names);
		docker_names = store[0] ? open(store, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
		docker_names_generation = places_generation();
	}
	char path[PATH_MAX];
	snprintf(path, sizeof path, "%s/config.v2.json", found.id);
	const runtime_json config(docker_names, store, path);
	json_name(json_member(config.root(), "Name"), found.name, sizeof found.name, "/");
	found.prefixes = true;
}

// The configuration in the container's bundle, as the label "bundle" names the bundle.
void take_bundle_configuration(const bundle_labels &labels, container &found)
{
	char bundle[PATH_MAX - sizeof "/config.json"];
	if (label_text(labels, "bundle", bundle, sizeof bundle) && bundle[0] == '/')
		snprintf(found.configuration, sizeof found.configuration, "%s/config.json", bundle);
}

// Reads the state of the container in the directory entry of dir, dir_path in messages (id as
// its runtime names it); false where it names no pid.
bool read_state(const state_root &root, int dir, const char *dir_path, const char *entry, const char *id,
		container &found)
{
	char path[PATH_MAX];
	if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", entry, root.state_file)) >= sizeof path)
		return false;
	const runtime_json state(dir, dir_path, path);
	if (!state.root())
		return false;
	found.runtime = found.state_owner = root.runtime;
	snprintf(found.id, sizeof found.id, "%s", id);
	snprintf(found.name, sizeof found.name, "%s", id);
	const unsigned long long pid = json_number(json_member(state.root(), root.pid_key));
	found.pid = pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
	found.started = json_number(json_member(state.root(), root.start_key));
	bundle_labels labels;
	if (root.labels_file) {
		if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", entry, root.labels_file)) >= sizeof path)
			return found.pid > 0;
		// crun's copy of the configuration is the one its exec starts from.
		if (static_cast<size_t>(snprintf(found.configuration, sizeof found.configuration, "%s%s%s",
						 dir_path ? dir_path : "", dir_path ? "/" : "", path)) >=
		    sizeof found.configuration)
			found.configuration[0] = '\0';
		const runtime_json configuration(dir, dir_path, path);
		labels.annotations = json_member(configuration.root(), "annotations");
		if (!name_pod_container(labels, found))
			name_podman_container(labels, found);
		return found.pid > 0;
	}
	labels.list = json_member(json_member(state.root(), "config"), "labels");
	take_bundle_configuration(labels, found);
	if (strcmp(root.runtime, "docker") == 0)
		name_docker_container(found);
	else if (!name_pod_container(labels, found))
		name_podman_container(labels, found);
	return found.pid > 0;
}

// Whether word may be the name of the container id, or a prefix of its id, where its users
// name it so (docker, podman): a prefix is seen without reading, a name only in its store.
bool may_be_named_in_store(const char *id, const char *word, bool docker)
{
	const size_t length = strlen(word);
	if (length > 0 && strncmp(word, id, length) == 0)
		return docker || podman_store_holds(id);
	container named;
	snprintf(named.id, sizeof named.id, "%s", id);
	if (docker) {
		name_docker_container(named);
		return strcmp(word, named.name) == 0;
	}
	return podman_name(named) && strcmp(word, named.name) == 0;
}

// Whether the container id of root may be one that the search is for, told as cheaply as
// can be, since a look-up would otherwise read every container's state: a word without '/'
// is no pod's container, names one of containerd's by its id in its namespace, and one of
// runc's or crun's by its id unless podman keeps it.
bool worth_reading(const state_root &root, const char *id, const search &wanted)
{
	if (!wanted.word || strcmp(wanted.word, id) == 0 || strchr(wanted.word, '/'))
		return true;
	// containerd's users name a container by its id alone, unique across namespaces.
	if (root.namespaced) {
		const char *slash = strchr(id, '/');
		return slash && strcmp(slash + 1, wanted.word) == 0;
	}
	return may_be_named_in_store(id, wanted.word, strcmp(root.runtime, "docker") == 0);
}

// Visits each container in the directory dir_path of root (id_prefix: its namespace and '/').
void visit_directory(const state_root &root, const char *dir_path, const char *id_prefix, const search &wanted)
{
	for_each_entry(dir_path, [&](const char *name, int dir) {
		char id[sizeof container::id];
		container found;
		if (static_cast<size_t>(snprintf(id, sizeof id, "%s%s", id_prefix, name)) < sizeof id &&
		    worth_reading(root, id, wanted) && read_state(root, dir, dir_path, name, id, found))
			deliver(found, wanted.visit, wanted.context);
	});
}

// Visits each container of root, in each of its namespaces where it has them.
void visit_root(const state_root &root, const search &wanted)
{
	char dir[PATH_MAX];
	if (!in_run(dir, root.dir)[0] || (root.namespaced && places_looked_in().of_a_user))
		return;
	if (!root.namespaced) {
		visit_directory(root, dir, "", wanted);
		return;
	}
	for_each_entry(dir, [&](const char *name, int) {
		char inner[PATH_MAX];
		char prefix[NAME_MAX + 2];
		if (static_cast<size_t>(snprintf(inner, sizeof inner, "%s/%s", dir, name)) >= sizeof inner)
			return;
		snprintf(prefix, sizeof prefix, "%s/", name);
		visit_directory(root, inner, prefix, wanted);
	});
}

// Whether root's state may show a container that runtime names: its own; podman's, in the
// state of the runc or crun below it; a pod's, in any but docker's.
bool may_show(const state_root &root, const char *runtime)
{
	if (!runtime || strcmp(runtime, root.runtime) == 0)
		return true;
	if (strcmp(runtime, "podman") == 0)
		return strcmp(root.runtime, "runc") == 0 || strcmp(root.runtime, "crun") == 0;
	return strcmp(runtime, "k8s") == 0 && strcmp(root.runtime, "docker") != 0;
}

// docker's containers that its runc has no state of.
void visit_stopped_docker_containers(container_visitor visit, void *context)
{
	char store[PATH_MAX];
	char state[PATH_MAX];
	if (!in_data(store, docker_store)[0])
		return;
	in_run(state, docker_state);
	for_each_entry(store, [&](const char *name, int) {
		container found;
		if (strlen(name) >= sizeof found.id || exists(state, name, "state.json"))
			return;
		found.runtime = found.state_owner = "docker";
		snprintf(found.id, sizeof found.id, "%s", name);
		snprintf(found.name, sizeof found.name, "%s", name);
		name_docker_container(found);
		deliver(found, visit, context);
	});
}

// podman's containers that neither runc nor crun has state of.
void visit_stopped_podman_containers(container_visitor visit, void *context)
{
	const json_value *list = podman_list();
	char runc[PATH_MAX];
	char crun[PATH_MAX];
	in_run(runc, runc_state);
	in_run(crun, crun_state);
	if (!list)
		return;
	for (const json_value &entry : list->GetArray()) {
		container found;
		if (!json_name(json_member(&entry, "id"), found.id, sizeof found.id) ||
		    exists(runc, found.id, "state.json") || exists(crun, found.id, "status"))
			continue;
		found.runtime = "podman";
		found.state_owner = "runc";
		found.prefixes = true;
		snprintf(found.name, sizeof found.name, "%s", found.id);
		podman_name(found);
		deliver(found, visit, context);
	}
}

} // namespace

void for_each_stopped_container(const char *runtime, container_visitor visit, void *context)
{
	if (!runtime || strcmp(runtime, "docker") == 0)
		visit_stopped_docker_containers(visit, context);
	if (!runtime || strcmp(runtime, "podman") == 0)
		visit_stopped_podman_containers(visit, context);
	if (!runtime || strcmp(runtime, "lxc") == 0)
		visit_stopped_lxc_containers(visit, context);
}

bool read_container_at(const char *runtime, const char *path, container &found)
{
	const char *id = strrchr(path, '/');
	id = id ? id + 1 : path;
	for (const state_root &root : state_roots) {
		if (strcmp(root.runtime, runtime) != 0)
			continue;
		snprintf(found.written_runtime, sizeof found.written_runtime, "%s", runtime);
		return plain_name(id, strlen(id)) && read_state(root, AT_FDCWD, nullptr, path, id, found);
	}
	return false;
}

void for_each_container(const char *runtime, const char *word, container_visitor visit, void *context)
{
	const search wanted = {word, visit, context};
	for (const state_root &root : state_roots) {
		if (may_show(root, runtime))
			visit_root(root, wanted);
	}
	if (!runtime || strcmp(runtime, "lxc") == 0)
		visit_lxc_containers(wanted);
}

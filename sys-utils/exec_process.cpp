// Reading the process of a container's configuration, an OCI runtime configuration whichever
// runtime wrote it (see runtime_files.h for how its files are read): its env, cwd and user.
#include <climits>
#include <cstring>
#include <fcntl.h>

#include "exec_process.h"
#include "runtime_files.h"

namespace {

// The strings of the array value, each ended by a NUL, one after the other; false where value
// is no array of strings without a NUL.
bool take_environment(const json_value *value, exec_process &process)
{
	if (!value || !value->IsArray())
		return false;
	size_t size = 0;
	for (const json_value &each : value->GetArray()) {
		if (!each.IsString() || memchr(each.GetString(), '\0', each.GetStringLength()))
			return false;
		size += each.GetStringLength() + 1;
	}
	char *text = static_cast<char *>(memory_or_exit(size + 1));
	size_t at = 0;
	for (const json_value &each : value->GetArray()) {
		memcpy(text + at, each.GetString(), each.GetStringLength() + 1);
		at += each.GetStringLength() + 1;
	}
	text[at] = '\0';
	process.environment = text;
	process.environment_size = size;
	return true;
}

// An id as the configuration writes it: a whole number of 32 bits.
bool take_id(const json_value *value, uint32_t &id)
{
	if (!value || !value->IsUint())
		return false;
	id = value->GetUint();
	return true;
}

// The user: its ids and additional groups; false where it is given otherwise.
bool take_user(const json_value *user, exec_process &process)
{
	if (!user)
		return true;
	if (!take_id(json_member(user, "uid"), process.uid) || !take_id(json_member(user, "gid"), process.gid))
		return false;
	const json_value *groups = json_member(user, "additionalGids");
	if (groups && !groups->IsArray())
		return false;
	const size_t count = groups ? groups->Size() : 0;
	process.groups = static_cast<gid_t *>(memory_or_exit(count ? count * sizeof *process.groups : 1));
	for (size_t i = 0; i < count; i++) {
		uint32_t gid = 0;
		if (!take_id(&(*groups)[static_cast<rapidjson::SizeType>(i)], gid))
			return false;
		process.groups[i] = gid;
	}
	process.group_count = count;
	process.user_given = true;
	return true;
}

} // namespace

bool read_exec_process(const container &found, exec_process &process)
{
	if (!found.configuration[0] || strcmp(found.runtime, "lxc") == 0)
		return false;
	const runtime_json configuration(AT_FDCWD, nullptr, found.configuration);
	const json_value *read = json_member(configuration.root(), "process");
	char cwd[PATH_MAX];
	if (!json_text(json_member(read, "cwd"), cwd, sizeof cwd) || cwd[0] != '/')
		return false;
	exec_process taken;
	if (!take_environment(json_member(read, "env"), taken) || !take_user(json_member(read, "user"), taken))
		return false;
	taken.cwd = static_cast<char *>(memory_or_exit(strlen(cwd) + 1));
	memcpy(taken.cwd, cwd, strlen(cwd) + 1);
	process = taken;
	return true;
}

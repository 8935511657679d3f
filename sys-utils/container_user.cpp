// Users of a container, as the runtimes' exec finds them: a user named by number is taken
// whether or not /etc/passwd holds it, with the group and home of its entry where one does
// (else group 0 and home "/"); a user named by name must be there. The supplementary groups
// are the user's group and each group of /etc/group that lists the user, unless a group is
// named, which is then the only one. The files are the container's own, read inside its
// root: bounded, never blocking, regular files alone.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "container_user.h"
#include "enter.h"
#include "runtime_files.h"
#include "text_pieces.h"
#include "translate.h"

namespace {

constexpr off_t largest_account_file = 16 << 20;

// The whole of path, where it is a regular file of at most largest_account_file bytes; an
// empty text where there is none. Ends the run where one exists and cannot be read.
std::string_view account_file(const char *path)
{
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat file = {};
	if (fd < 0 && errno == ENOENT)
		return {};
	if (fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size > largest_account_file) {
		if (fd >= 0)
			errno = EINVAL;
		err(EXIT_FAILURE, _("cannot read %s of the container"), path);
	}
	size_t size = 0;
	const char *text = read_whole_file(fd, path, size);
	return {text, size};
}

// The field-th (from 0) of the colon-separated fields of line.
std::string_view field_of(std::string_view line, int field)
{
	for (; field > 0; field--)
		next_piece(line, ':');
	return next_piece(line, ':');
}

// An id written in decimal, as the account files write them.
bool id_of(std::string_view text, uint32_t &id)
{
	const char *end = text.data() + text.size();
	const auto [stop, error] = std::from_chars(text.data(), end, id);
	return !text.empty() && error == std::errc() && stop == end;
}

// The first line of text for which matches(line) holds; an empty view where none does.
template <typename Matches>
std::string_view first_line(std::string_view text, Matches matches)
{
	while (!text.empty()) {
		const std::string_view line = next_piece(text, '\n');
		if (matches(line))
			return line;
	}
	return {};
}

// An entry of /etc/passwd.
struct account {
	std::string_view name;
	uint32_t uid = 0;
	uint32_t gid = 0;
	std::string_view home;
};

// The entry of passwd for the user name, or (name null) the user uid; false where none.
bool find_user(std::string_view passwd, const char *name, uint32_t uid, account &found)
{
	const std::string_view line = first_line(passwd, [&](std::string_view each) {
		uint32_t id = 0;
		return name ? field_of(each, 0) == name : id_of(field_of(each, 2), id) && id == uid;
	});
	if (line.empty() || !id_of(field_of(line, 2), found.uid) || !id_of(field_of(line, 3), found.gid))
		return false;
	found.name = field_of(line, 0);
	found.home = field_of(line, 5);
	return true;
}

// The id of the group name in group; false where there is none.
bool find_group(std::string_view group, const char *name, uint32_t &gid)
{
	const std::string_view line =
		first_line(group, [&](std::string_view each) { return field_of(each, 0) == name; });
	return !line.empty() && id_of(field_of(line, 2), gid);
}

// Whether the comma-separated list of members names user.
bool lists(std::string_view members, std::string_view user)
{
	while (!members.empty()) {
		if (next_piece(members, ',') == user)
			return true;
	}
	return false;
}

// The user's groups: first, then every group of /etc/group that lists user, where given.
void user_groups(uint32_t first, std::string_view user, gid_t *&groups, size_t &count)
{
	std::string_view group = user.empty() ? std::string_view() : account_file("/etc/group");
	groups = static_cast<gid_t *>(memory_or_exit((NGROUPS_MAX + 1) * sizeof *groups));
	groups[0] = first;
	count = 1;
	while (!group.empty() && count <= NGROUPS_MAX) {
		const std::string_view line = next_piece(group, '\n');
		uint32_t gid = 0;
		if (lists(field_of(line, 3), user) && id_of(field_of(line, 2), gid))
			groups[count++] = gid;
	}
}

// The environment of facts with NAME=value added at its end.
void add_variable(target_facts &facts, std::string_view name, std::string_view value)
{
	const size_t added = name.size() + 1 + value.size() + 1;
	char *text = static_cast<char *>(memory_or_exit(facts.environment_size + added + 1));
	memcpy(text, facts.environment, facts.environment_size);
	char *at = text + facts.environment_size;
	memcpy(at, name.data(), name.size());
	at[name.size()] = '=';
	memcpy(at + name.size() + 1, value.data(), value.size());
	at[added - 1] = '\0';
	facts.environment = text;
	facts.environment_size += added;
	text[facts.environment_size] = '\0';
}

// A user as the program is to take it.
struct program_user {
	uint32_t uid = 0;
	uint32_t gid = 0;
	gid_t *groups = nullptr;
	size_t group_count = 0;
};

// The configuration's user, where it gives one; else the target's.
program_user configured_or_target_user(const target_facts &facts)
{
	const exec_process &configured = facts.configured;
	const confinement &confined = facts.confined;
	if (facts.from_configuration && configured.user_given)
		return {configured.uid, configured.gid, configured.groups, configured.group_count};
	return {confined.uids[1], confined.gids[1], confined.groups, confined.group_count};
}

// --setuid: the user it names, with the group and groups of its entry in passwd (found, where
// it has one).
void take_requested_user(std::string_view passwd, program_user &user, account &entry, bool &found)
{
	if (requested_user_name) {
		found = find_user(passwd, requested_user_name, 0, entry);
		if (!found)
			errx(EXIT_FAILURE, _("no user %s in the container"), requested_user_name);
		user.uid = entry.uid;
	} else {
		user.uid = requested_uid;
		found = find_user(passwd, nullptr, user.uid, entry);
	}
	user.gid = found ? entry.gid : 0;
	user_groups(user.gid, found ? entry.name : std::string_view(), user.groups, user.group_count);
}

// --setgid: the group it names, then the only one.
void take_requested_group(program_user &user)
{
	if (requested_group_name && !find_group(account_file("/etc/group"), requested_group_name, user.gid))
		errx(EXIT_FAILURE, _("no group %s in the container"), requested_group_name);
	if (gid_requested)
		user.gid = requested_gid;
	user_groups(user.gid, std::string_view(), user.groups, user.group_count);
}

// Gives the confinement the user; where it is another than the target's, with the
// capabilities that the change gives as the runtimes give them: root holds its bounding set,
// a user who is no root none.
void give_user(confinement &confined, const program_user &user)
{
	const uint32_t target_uid = confined.uids[1];
	if (user.uid != target_uid && user.uid == 0) {
		confined.permitted = confined.effective = confined.bounding | confined.inheritable;
	} else if (user.uid != target_uid && target_uid == 0) {
		confined.permitted = confined.effective = confined.ambient = 0;
	}
	std::fill(std::begin(confined.uids), std::end(confined.uids), user.uid);
	std::fill(std::begin(confined.gids), std::end(confined.gids), user.gid);
	// Where the user namespace denies setgroups, the groups were set before it was joined.
	if (!confined.groups_settled) {
		confined.groups = user.groups;
		confined.group_count = user.group_count;
	}
}

} // namespace

void choose_container_user(target_facts &facts)
{
	program_user user = configured_or_target_user(facts);
	const bool user_requested = uid_requested || requested_user_name;
	const bool home_wanted =
		facts.from_configuration && !environment_names(facts.environment, facts.environment_size, "HOME");
	const std::string_view passwd =
		user_requested || home_wanted ? account_file("/etc/passwd") : std::string_view();
	account entry;
	bool found = false;
	if (user_requested)
		take_requested_user(passwd, user, entry, found);
	else if (home_wanted)
		found = find_user(passwd, nullptr, user.uid, entry);
	if (gid_requested || requested_group_name)
		take_requested_group(user);
	if (home_wanted)
		add_variable(facts, "HOME", found && !entry.home.empty() ? entry.home : "/");
	give_user(facts.confined, user);
}

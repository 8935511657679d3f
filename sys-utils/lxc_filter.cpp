// Compiling an LXC container's seccomp profile as LXC does when it starts the container. The
// configuration is a list of "key = value" lines, which may include other files and the
// configurations of a directory; the last lxc.seccomp.profile names the profile. A profile of
// version 2 is a policy line ("denylist" or "allowlist", with the default action for calls
// that no rule names) and rules, a system call's name with an action (else the policy's
// opposite) and up to six conditions "[index,value,op]" or "[index,value,op,mask]", in
// sections for architectures ("[all]", "[x86_64]"...). LXC adds each rule to a filter of the
// native architecture and to one for each compat architecture (x86 and x32 beside x86_64, arm
// beside arm64), each by the call's native number, and merges them.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>

#include "lxc_filter.h"
#include "seccomp_library.h"

namespace {

// text without the white space around it, in place.
char *trimmed(char *text)
{
	while (isspace(static_cast<unsigned char>(*text)))
		text++;
	size_t length = strlen(text);
	while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1])))
		text[--length] = '\0';
	return text;
}

bool is_directory(const char *path)
{
	struct stat status {};
	return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether a directory's entry is a configuration that lxc.include takes from it.
int configuration_entry(const dirent *entry)
{
	const size_t length = strlen(entry->d_name);
	return entry->d_name[0] != '.' && length > 5 && strcmp(entry->d_name + length - 5, ".conf") == 0;
}

// Reads the LXC configuration at path (and what it includes, depth levels deep at most) for
// the profile that the last lxc.seccomp.profile names. Included files nest: so does this.
// NOLINTNEXTLINE(misc-no-recursion)
void read_configuration(const char *path, char (&profile)[PATH_MAX], int depth)
{
	if (depth > 8)
		return;
	if (is_directory(path)) {
		dirent **entries = nullptr;
		const int count = scandir(path, &entries, configuration_entry, alphasort);
		for (int i = 0; i < count; i++) {
			char inner[PATH_MAX];
			if (static_cast<size_t>(snprintf(inner, sizeof inner, "%s/%s", path, entries[i]->d_name)) <
			    sizeof inner)
				read_configuration(inner, profile, depth + 1);
			free(entries[i]);
		}
		free(entries);
		return;
	}
	FILE *file = fopen(path, "re");
	char line[PATH_MAX + 64];
	while (file && fgets(line, sizeof line, file)) {
		char *equals = strchr(line, '=');
		if (line[0] == '#' || !equals)
			continue;
		*equals = '\0';
		const char *key = trimmed(line);
		const char *value = trimmed(equals + 1);
		if (strcmp(key, "lxc.include") == 0)
			read_configuration(value, profile, depth + 1);
		else if (strcmp(key, "lxc.seccomp.profile") == 0)
			snprintf(profile, sizeof profile, "%s", value);
	}
	if (file)
		fclose(file);
}

// The action that text begins with ("kill", "errno N", "allow", "trap"); otherwise where text
// is empty or a comment; false where it is none that can be reproduced.
bool action_of(const char *text, uint32_t otherwise, uint32_t &action)
{
	while (*text == ' ')
		text++;
	char *number_end = nullptr;
	const unsigned long error = strncmp(text, "errno", 5) == 0 ? strtoul(text + 5, &number_end, 10) : 0;
	if (strncmp(text, "kill", 4) == 0)
		action = SCMP_ACT_KILL;
	else if (number_end && number_end != text + 5 && error <= 0xffff)
		action = SCMP_ACT_ERRNO(static_cast<uint32_t>(error));
	else if (strncmp(text, "allow", 5) == 0)
		action = SCMP_ACT_ALLOW;
	else if (strncmp(text, "trap", 4) == 0)
		action = SCMP_ACT_TRAP;
	else if (text[0] == '\0' || text[0] == '#' || text[0] == '[')
		action = otherwise;
	else
		return false;
	return true;
}

// A rule: its action and conditions.
struct rule {
	uint32_t action = 0;
	scmp_arg_cmp conditions[6] = {};
	unsigned count = 0;
};

// A number as LXC writes one (decimal, 0x hexadecimal, 0 octal), the whole of text.
bool number_of(const char *text, uint64_t &number)
{
	char *end = nullptr;
	errno = 0;
	number = strtoull(text, &end, 0);
	return text[0] && !*end && errno == 0;
}

// One condition "[index,value,op]" or "[index,value,op,mask]" at text, into read.
bool condition_of(const char *text, rule &read)
{
	char fields[4][32] = {};
	size_t count = 0;
	const char *end = strchr(text, ']');
	for (const char *at = text + 1; end && at < end && count < 4; count++) {
		const char *comma = static_cast<const char *>(memchr(at, ',', static_cast<size_t>(end - at)));
		const char *field_end = comma ? comma : end;
		if (static_cast<size_t>(field_end - at) >= sizeof fields[0])
			return false;
		memcpy(fields[count], at, static_cast<size_t>(field_end - at));
		at = field_end + 1;
	}
	uint64_t index = 0;
	uint64_t value = 0;
	uint64_t mask = 0;
	scmp_compare op = SCMP_CMP_EQ;
	if (!end || count < 3 || !number_of(trimmed(fields[0]), index) || index >= 6 ||
	    !number_of(trimmed(fields[1]), value) || !comparison_named(trimmed(fields[2]), true, op) ||
	    (count == 4 && !number_of(trimmed(fields[3]), mask)) || read.count == 6)
		return false;
	const auto argument = static_cast<unsigned>(index);
	read.conditions[read.count++] = op == SCMP_CMP_MASKED_EQ ? scmp_arg_cmp{argument, op, mask, value}
								 : scmp_arg_cmp{argument, op, value, 0};
	return true;
}

// The conditions that follow at text.
bool conditions_of(const char *text, rule &read)
{
	for (const char *at = strchr(text, '['); at; at = strchr(at + 1, '[')) {
		if (!condition_of(at, read))
			return false;
	}
	return true;
}

// The filters that each rule goes into: the native architecture's, and one for each compat
// architecture that is not native.
struct contexts {
	void *each[3] = {};
	size_t count = 0;
};

// A filter of the compat architecture for the policy's default action.
void *compat_context(const compiling &with, uint32_t architecture, uint32_t policy)
{
	void *context = with.library.init(policy);
	if (!context || with.library.attr_set(context, SCMP_FLTATR_CTL_NNP, 0) != 0 ||
	    with.library.arch_add(context, architecture) != 0 ||
	    with.library.arch_remove(context, SCMP_ARCH_NATIVE) != 0)
		refuse(with);
	return context;
}

// Adds the rule of line (a call's name, then its action and conditions) to every filter.
void add_rule(const compiling &with, const contexts &into, char *line, uint32_t rule_action)
{
	rule read;
	char *space = strchr(line, ' ');
	if (space)
		*space = '\0';
	if (!action_of(space ? space + 1 : "", rule_action, read.action) || (space && !conditions_of(space + 1, read)))
		refuse(with);
	const bool forced_umount = strcmp(line, "reject_force_umount") == 0;
	const int call = with.library.syscall_resolve_name(forced_umount ? "umount2" : line);
	if (forced_umount) {
		read = {SCMP_ACT_ERRNO(EACCES), {{1, SCMP_CMP_MASKED_EQ, MNT_FORCE, MNT_FORCE}}, 1};
	} else if (call < 0) {
		return; // unknown here, as LXC leaves it
	}
	for (size_t i = 0; i < into.count; i++) {
		if (with.library.rule_add_exact_array(into.each[i], read.action, call, read.count, read.conditions) !=
		    0)
			refuse(with);
	}
}

// Whether a section's name is an architecture that this machine runs; sections of others are
// skipped.
bool runs_here(const char *section)
{
	constexpr const char *here[] = {
#if defined(__x86_64__)
		"all",
		"x86",
		"x32",
		"x86_64",
#elif defined(__aarch64__)
		"all",
		"arm",
		"arm64",
#else
		"all",
#endif
	};
	char lowered[32];
	snprintf(lowered, sizeof lowered, "%s", section);
	for (char *at = lowered; *at; at++)
		*at = static_cast<char>(tolower(static_cast<unsigned char>(*at)));
	return std::ranges::any_of(here, [&](const char *name) { return strcmp(lowered, name) == 0; });
}

// The compat architectures beside the native one (SCMP_ARCH_NATIVE: none).
#if defined(__x86_64__)
constexpr uint32_t compat_architectures[] = {SCMP_ARCH_X86, SCMP_ARCH_X32};
#elif defined(__aarch64__)
constexpr uint32_t compat_architectures[] = {SCMP_ARCH_ARM};
#else
constexpr uint32_t compat_architectures[] = {SCMP_ARCH_NATIVE};
#endif

// Adds the rules of the lines of file, in their sections, to every filter.
void add_rules(const compiling &with, FILE *file, const contexts &into, uint32_t rule_action)
{
	char line[1024];
	bool skipping = false;
	while (fgets(line, sizeof line, file)) {
		char *text = trimmed(line);
		if (text[0] == '#' || text[0] == '\0')
			continue;
		const size_t length = strlen(text);
		if (text[0] == '[' && text[length - 1] == ']') {
			text[length - 1] = '\0';
			skipping = !runs_here(text + 1);
			continue;
		}
		if (!skipping)
			add_rule(with, into, text, rule_action);
	}
}

// Compiles the version 2 profile of file, its version line read, into the filter main.
void compile_profile(const compiling &with, FILE *file, void *main)
{
	char line[1024];
	if (!fgets(line, sizeof line, file))
		refuse(with);
	const bool denylist = strncmp(line, "blacklist", 9) == 0 || strncmp(line, "denylist", 8) == 0;
	if (!denylist && strncmp(line, "whitelist", 9) != 0 && strncmp(line, "allowlist", 9) != 0)
		refuse(with);
	const char *space = strchr(trimmed(line), ' ');
	uint32_t policy = 0;
	if (!action_of(space ? space + 1 : "", denylist ? SCMP_ACT_ALLOW : SCMP_ACT_KILL, policy))
		refuse(with);
	const uint32_t rule_action = denylist ? SCMP_ACT_KILL : SCMP_ACT_ALLOW;
	// Resetting forgets the attributes too: no_new_privs is left to the rest of the start.
	if (policy != SCMP_ACT_KILL &&
	    (with.library.reset(main, policy) != 0 || with.library.attr_set(main, SCMP_FLTATR_CTL_NNP, 0) != 0))
		refuse(with);
	contexts into;
	into.each[into.count++] = main;
	for (const uint32_t architecture : compat_architectures) {
		if (architecture != SCMP_ARCH_NATIVE)
			into.each[into.count++] = compat_context(with, architecture, policy);
	}
	add_rules(with, file, into, rule_action);
	for (size_t i = 1; i < into.count; i++) {
		if (with.library.merge(main, into.each[i]) != 0)
			refuse(with);
	}
}

} // namespace

bool compile_lxc_filter(const char *path, const char *shown, confinement &confined)
{
	char profile[PATH_MAX] = "";
	seccomp_library library{};
	read_configuration(path, profile, 0);
	if (!profile[0] || !load_seccomp_library(library))
		return false;
	const compiling with = {library, shown};
	FILE *file = fopen(profile, "re");
	char version[16] = "";
	void *main = library.init(SCMP_ACT_KILL);
	if (!file || !fgets(version, sizeof version, file) || strcmp(trimmed(version), "2") != 0 || !main ||
	    library.attr_set(main, SCMP_FLTATR_CTL_NNP, 0) != 0)
		refuse(with);
	compile_profile(with, file, main);
	fclose(file);
	size_t length = 0;
	sock_filter *program = exported_filter(library, main, 0, length);
	library.release(main);
	confined.filters = static_cast<seccomp_copy *>(calloc(1, sizeof *confined.filters));
	if (!program || !confined.filters || length > BPF_MAXINSNS)
		refuse(with);
	confined.filters[0] = {{static_cast<unsigned short>(length), program}, false};
	confined.filter_count = 1;
	return true;
}

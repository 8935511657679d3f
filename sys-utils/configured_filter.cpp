// Compiling a container's seccomp profile, as its OCI runtime does when its exec starts a
// process: libseccomp makes the filter from the profile's default action, architectures and
// rules (one rule per system call name; a rule whose action is the default's left out; a
// name unknown here ignored; conditions on the same argument added as rules of their own), and
// where the default action refuses calls with an error other than ENOSYS, runc puts a stub in
// front that answers ENOSYS for every call newer than the newest the profile names, so that a
// program falls back from a call the kernel may not have, as it would without a filter.
//
// libseccomp is loaded with dlopen() here, when a profile must be compiled: every other start
// needs the C library alone.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <unistd.h>

#include "configured_filter.h"
#include "runtime_files.h"
#include "seccomp_library.h"

namespace {

// Calls each(element) for every element of value, where it is an array.
template <typename Each>
void for_each_element(const json_value *value, Each each)
{
	if (value && value->IsArray()) {
		for (const json_value &element : value->GetArray())
			each(element);
	}
}

// A string member of object into out; "" where there is none.
void text_of(const json_value *object, const char *name, char *out, size_t size)
{
	if (!json_text(json_member(object, name), out, size))
		out[0] = '\0';
}

// The errno that an action returns: errnoRet where given, EPERM otherwise.
uint32_t errno_of(const json_value *object, uint32_t otherwise)
{
	const json_value *value = json_member(object, "errnoRet");
	return value && value->IsUint() ? value->GetUint() : otherwise;
}

// The action an OCI name stands for, as libseccomp writes it; false for an action that cannot
// be reproduced (a notification goes to a supervisor that only the container has).
bool action_of(const char *name, uint32_t errno_returned, uint32_t &action)
{
	if (strcmp(name, "SCMP_ACT_KILL") == 0 || strcmp(name, "SCMP_ACT_KILL_THREAD") == 0)
		action = SCMP_ACT_KILL_THREAD;
	else if (strcmp(name, "SCMP_ACT_KILL_PROCESS") == 0)
		action = SCMP_ACT_KILL_PROCESS;
	else if (strcmp(name, "SCMP_ACT_TRAP") == 0)
		action = SCMP_ACT_TRAP;
	else if (strcmp(name, "SCMP_ACT_ERRNO") == 0)
		action = SCMP_ACT_ERRNO(errno_returned);
	else if (strcmp(name, "SCMP_ACT_TRACE") == 0)
		action = SCMP_ACT_TRACE(errno_returned);
	else if (strcmp(name, "SCMP_ACT_LOG") == 0)
		action = SCMP_ACT_LOG;
	else if (strcmp(name, "SCMP_ACT_ALLOW") == 0)
		action = SCMP_ACT_ALLOW;
	else
		return false;
	return true;
}

// libseccomp's token of an OCI architecture name (SCMP_ARCH_X86_64: "x86_64"); 0 where unknown.
uint32_t architecture_of(const compiling &with, const json_value &name)
{
	constexpr char prefix[] = "SCMP_ARCH_";
	char lowered[32];
	if (!json_text(&name, lowered, sizeof lowered, prefix))
		return 0;
	for (char *at = lowered; *at; at++)
		*at = static_cast<char>(tolower(static_cast<unsigned char>(*at)));
	return with.library.arch_resolve_name(lowered);
}

// The conditions of a rule's args into conditions; false where one cannot be read.
bool conditions_of(const json_value *args, scmp_arg_cmp (&conditions)[6], unsigned &count)
{
	count = 0;
	if (!args)
		return true;
	if (!args->IsArray() || args->Size() > std::size(conditions))
		return false;
	for (const json_value &arg : args->GetArray()) {
		const json_value *index = json_member(&arg, "index");
		const json_value *value = json_member(&arg, "value");
		const json_value *second = json_member(&arg, "valueTwo");
		char op_name[32];
		scmp_compare op = SCMP_CMP_EQ;
		text_of(&arg, "op", op_name, sizeof op_name);
		if (!index || !index->IsUint() || index->GetUint() > 5 || !value || !value->IsUint64() ||
		    (second && !second->IsUint64()) || !comparison_named(op_name, false, op))
			return false;
		conditions[count++] = {index->GetUint(), op, value->GetUint64(),
				       op == SCMP_CMP_MASKED_EQ && second ? second->GetUint64() : 0};
	}
	return true;
}

// Whether two of the conditions test the same argument: libseccomp cannot join them in one
// rule, and runc then adds each as a rule of its own.
bool same_argument_twice(const scmp_arg_cmp *conditions, unsigned count)
{
	for (unsigned i = 0; i < count; i++) {
		for (unsigned j = i + 1; j < count; j++) {
			if (conditions[i].arg == conditions[j].arg)
				return true;
		}
	}
	return false;
}

// Adds the rules of one entry of the profile's syscalls to filter.
void add_rules(const compiling &with, void *filter, const json_value &entry, uint32_t default_action)
{
	char action_name[32];
	uint32_t action = 0;
	scmp_arg_cmp conditions[6];
	unsigned count = 0;
	const json_value *names = json_member(&entry, "names");
	text_of(&entry, "action", action_name, sizeof action_name);
	if (!action_of(action_name, errno_of(&entry, EPERM), action) || !names || !names->IsArray() ||
	    !conditions_of(json_member(&entry, "args"), conditions, count))
		refuse(with);
	if (action == default_action)
		return;
	for (const json_value &name : names->GetArray()) {
		char call_name[64];
		if (!json_text(&name, call_name, sizeof call_name))
			refuse(with);
		const int call = with.library.syscall_resolve_name(call_name);
		if (call == __NR_SCMP_ERROR)
			continue;
		bool added = true;
		if (same_argument_twice(conditions, count)) {
			for (unsigned i = 0; i < count; i++)
				added = added &&
					with.library.rule_add_array(filter, action, call, 1, &conditions[i]) == 0;
		} else {
			added = with.library.rule_add_array(filter, action, call, count, conditions) == 0;
		}
		if (!added)
			refuse(with);
	}
}

// The newest call that the profile names for an architecture: where the stub answers ENOSYS
// above it.
struct newest_call {
	uint32_t architecture; // libseccomp's token
	uint32_t number;
};

uint32_t newest_named(const compiling &with, const json_value *calls, uint32_t architecture)
{
	uint32_t newest = 0;
	for_each_element(calls, [&](const json_value &entry) {
		for_each_element(json_member(&entry, "names"), [&](const json_value &name) {
			const int number =
				name.IsString() ? with.library.syscall_resolve_name_arch(architecture, name.GetString())
						: 0;
			if (number > 0 && static_cast<uint32_t>(number) > newest)
				newest = static_cast<uint32_t>(number);
		});
	});
	return newest;
}

// The stub runc puts in front of the filter: for each architecture of the profile, a call
// above the newest one named gets ENOSYS; x32's calls, which x86_64's filter sees with bit 30
// set, are told apart from x86_64's.
constexpr uint32_t x32_call_bit = 0x40000000;

// The part of the stub for one architecture as the filter sees it (AUDIT_ARCH_*): x86_64's
// covers x32's calls too.
struct stub_section {
	uint32_t audit_arch;
	uint32_t native = 0; // the newest call named; 0: none
	uint32_t x32 = 0;    // x32's, on x86_64
};

// The number of instructions of a section.
size_t length_of(const stub_section &each)
{
	return each.audit_arch != AUDIT_ARCH_X86_64 ? 3 : each.native && each.x32 ? 5 : 4;
}

// The sections for the newest calls of each of libseccomp's architectures; their number.
size_t group_sections(const newest_call *newest, size_t count, stub_section (&sections)[8])
{
	size_t section_count = 0;
	for (size_t i = 0; i < count && section_count < std::size(sections); i++) {
		const bool x32 = newest[i].architecture == SCMP_ARCH_X32;
		const uint32_t audit_arch = x32 ? AUDIT_ARCH_X86_64 : newest[i].architecture;
		size_t at = 0;
		while (at < section_count && sections[at].audit_arch != audit_arch)
			at++;
		if (at == section_count)
			sections[section_count++] = {audit_arch};
		(x32 ? sections[at].x32 : sections[at].native) = newest[i].number;
	}
	return section_count;
}

// Writes a section at pc: load the call's number; on x86_64, test bit 30; compare with the
// newest call or calls (above: to the ENOSYS return at enosys); else jump into the filter,
// which begins after it. Returns the pc after it.
size_t write_section(const stub_section &each, size_t pc, size_t enosys, sock_filter *stub)
{
	const auto skip = [](size_t from, size_t to) { return static_cast<uint8_t>(to - from - 1); };
	const size_t last = pc + length_of(each) - 1; // the jump into the filter
	stub[pc++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0);
	if (each.audit_arch == AUDIT_ARCH_X86_64 && each.native && each.x32) {
		stub[pc] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, x32_call_bit, 1, 0);
		pc++;
		stub[pc] = BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, each.native, skip(pc, enosys), skip(pc, last));
		pc++;
	} else if (each.audit_arch == AUDIT_ARCH_X86_64) {
		// x86_64 alone passes x32's calls on to the filter; x32 alone, x86_64's.
		const uint8_t on_x32 = each.native ? 1 : 0;
		const uint8_t on_native = each.native ? 0 : 1;
		stub[pc] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, x32_call_bit, on_x32, on_native);
		pc++;
	}
	// Where x86_64 has both, its own was compared above: x32's now.
	const uint32_t newest = each.x32 ? each.x32 : each.native;
	stub[pc] = BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, newest, skip(pc, enosys), 0);
	pc++;
	stub[pc] = BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(enosys + 1 - pc - 1), 0, 0);
	return pc + 1;
}

// The whole stub into stub: load the architecture, test it for each section, jump past the
// sections where none matched; the sections; the ENOSYS return. Returns its length.
size_t make_enosys_stub(const newest_call *newest, size_t count, sock_filter (&stub)[64])
{
	stub_section sections[8];
	const size_t section_count = group_sections(newest, count, sections);
	size_t enosys = 1 + section_count + 1;
	for (size_t i = 0; i < section_count; i++)
		enosys += length_of(sections[i]);
	size_t pc = 0;
	stub[pc++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4);
	size_t start = 1 + section_count + 1;
	for (size_t i = 0; i < section_count; i++, pc++) {
		stub[pc] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sections[i].audit_arch,
				    static_cast<uint8_t>(start - pc - 1), 0);
		start += length_of(sections[i]);
	}
	stub[pc] = BPF_JUMP(BPF_JMP | BPF_JA, static_cast<uint32_t>(enosys - pc), 0, 0);
	pc++;
	for (size_t i = 0; i < section_count; i++)
		pc = write_section(sections[i], pc, enosys, stub);
	stub[pc++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
	return pc;
}

// Whether the profile's flags ask for the filter's actions to be logged.
bool logs_actions(const json_value *profile)
{
	char flag[40];
	bool logs = false;
	for_each_element(json_member(profile, "flags"), [&](const json_value &each) {
		logs = logs || (json_text(&each, flag, sizeof flag) && strcmp(flag, "SECCOMP_FILTER_FLAG_LOG") == 0);
	});
	return logs;
}

// Adds the profile's architectures to filter; their newest calls named into newest, and their
// number into count.
void add_architectures(const compiling &with, void *filter, const json_value *profile, newest_call (&newest)[16],
		       size_t &count)
{
	const json_value *calls = json_member(profile, "syscalls");
	count = 0;
	for_each_element(json_member(profile, "architectures"), [&](const json_value &name) {
		const uint32_t architecture = architecture_of(with, name);
		const int added = architecture ? with.library.arch_add(filter, architecture) : -EINVAL;
		if (added != 0 && added != -EEXIST)
			refuse(with);
		const uint32_t newest_call_named = newest_named(with, calls, architecture);
		if (newest_call_named && count < std::size(newest))
			newest[count++] = {architecture, newest_call_named};
	});
}

} // namespace

bool compile_configured_filter(const char *path, const char *shown, confinement &confined)
{
	if (!path || !path[0])
		return false;
	const runtime_json configuration(AT_FDCWD, nullptr, path);
	const json_value *profile = json_member(json_member(configuration.root(), "linux"), "seccomp");
	seccomp_library library{};
	if (!profile || !load_seccomp_library(library))
		return false;
	const compiling with = {library, shown};

	char default_name[32];
	uint32_t default_action = 0;
	const json_value *default_errno = json_member(profile, "defaultErrnoRet");
	text_of(profile, "defaultAction", default_name, sizeof default_name);
	if (!action_of(default_name, default_errno && default_errno->IsUint() ? default_errno->GetUint() : EPERM,
		       default_action))
		refuse(with);
	void *filter = library.init(default_action);
	const json_value *architectures = json_member(profile, "architectures");
	const json_value *calls = json_member(profile, "syscalls");
	if (!filter || (architectures && !architectures->IsArray()) || (calls && !calls->IsArray()))
		refuse(with);
	newest_call newest[16];
	size_t newest_count = 0;
	add_architectures(with, filter, profile, newest, newest_count);
	for_each_element(calls, [&](const json_value &entry) { add_rules(with, filter, entry, default_action); });

	// runc's stub, where the default action refuses with an error other than ENOSYS.
	sock_filter stub[64];
	const bool permissive = default_action == SCMP_ACT_ALLOW || default_action == SCMP_ACT_LOG;
	const bool answers_enosys = default_errno && default_errno->IsUint() && default_errno->GetUint() == ENOSYS;
	const size_t stub_length = permissive || answers_enosys ? 0 : make_enosys_stub(newest, newest_count, stub);
	size_t length = 0;
	sock_filter *program = exported_filter(library, filter, stub_length, length);
	if (!program)
		refuse(with);
	library.release(filter);
	memcpy(program, stub, stub_length * sizeof *stub);

	confined.filters = static_cast<seccomp_copy *>(calloc(1, sizeof *confined.filters));
	if (!confined.filters || stub_length + length > BPF_MAXINSNS)
		refuse(with);
	confined.filters[0] = {{static_cast<unsigned short>(stub_length + length), program}, logs_actions(profile)};
	confined.filter_count = 1;
	return true;
}

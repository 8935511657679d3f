// Loading libseccomp, and reading back the filters that it makes.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <err.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "seccomp_library.h"
#include "translate.h"

namespace {

// Casts the symbol to the type of the member it is stored in, so a name paired with the wrong
// member would compile unnoticed.
template <typename Function>
bool find(void *library, const char *name, Function &function)
{
	function = reinterpret_cast<Function>(dlsym(library, name));
	return function != nullptr;
}

} // namespace

void refuse(const compiling &with)
{
	errx(EXIT_FAILURE, _("cannot confine to %s: its configuration's seccomp profile cannot be compiled"),
	     with.shown);
}

// Where no name matches, op is left as it was.
bool comparison_named(const char *name, bool symbols, scmp_compare &op)
{
	constexpr const char *names[][2] = {{"SCMP_CMP_NE", "!="},       {"SCMP_CMP_LT", "<"},  {"SCMP_CMP_LE", "<="},
					    {"SCMP_CMP_EQ", "=="},       {"SCMP_CMP_GE", ">="}, {"SCMP_CMP_GT", ">"},
					    {"SCMP_CMP_MASKED_EQ", "&="}};
	for (size_t i = 0; i < std::size(names); i++) {
		if (strcmp(name, names[i][0]) == 0 || (symbols && strcmp(name, names[i][1]) == 0)) {
			// The rows stand in the order of libseccomp's enum, whose values run on from
			// SCMP_CMP_NE: "==" is row 3, and SCMP_CMP_NE + 3 is SCMP_CMP_EQ. Another order of
			// rows would give wrong comparisons.
			op = static_cast<scmp_compare>(SCMP_CMP_NE + i);
			return true;
		}
	}
	return false;
}

bool load_seccomp_library(seccomp_library &library)
{
	// The handle is never closed, as the pointers stored in library lead into the loaded code.
	void *loaded = dlopen("libseccomp.so.2", RTLD_NOW | RTLD_LOCAL);
	// The chain stops at the first function not found and leaves the later members unset, so
	// library may be used only after true.
	return loaded && find(loaded, "seccomp_init", library.init) &&
	       find(loaded, "seccomp_release", library.release) && find(loaded, "seccomp_reset", library.reset) &&
	       find(loaded, "seccomp_attr_set", library.attr_set) &&
	       find(loaded, "seccomp_arch_add", library.arch_add) &&
	       find(loaded, "seccomp_arch_remove", library.arch_remove) &&
	       find(loaded, "seccomp_arch_exist", library.arch_exist) &&
	       find(loaded, "seccomp_arch_resolve_name", library.arch_resolve_name) &&
	       find(loaded, "seccomp_syscall_resolve_name", library.syscall_resolve_name) &&
	       find(loaded, "seccomp_syscall_resolve_name_arch", library.syscall_resolve_name_arch) &&
	       find(loaded, "seccomp_rule_add_array", library.rule_add_array) &&
	       find(loaded, "seccomp_rule_add_exact_array", library.rule_add_exact_array) &&
	       find(loaded, "seccomp_merge", library.merge) && find(loaded, "seccomp_export_bpf", library.export_bpf);
}

sock_filter *exported_filter(const seccomp_library &library, void *filter, size_t reserved, size_t &length)
{
	// seccomp_export_bpf() writes to a descriptor alone, so a file in memory takes the filter.
	const int memory = memfd_create("vorlane-seccomp", MFD_CLOEXEC);
	struct stat status {};
	sock_filter *program = nullptr;
	if (memory >= 0 && library.export_bpf(filter, memory) == 0 && fstat(memory, &status) == 0 &&
	    status.st_size > 0 && status.st_size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
		length = static_cast<size_t>(status.st_size) / sizeof(sock_filter);
		// With reserved 2 and a file of 80 bytes, length is 10 and the room 12: the filter starts
		// at index 2, and the first two instructions are uninitialised, for the caller to fill.
		program = static_cast<sock_filter *>(malloc((reserved + length) * sizeof(sock_filter)));
		// Read from offset 0 explicitly, as the export left the file's position at its end.
		if (program &&
		    pread(memory, program + reserved, static_cast<size_t>(status.st_size), 0) != status.st_size) {
			free(program);
			program = nullptr;
		}
	}
	if (memory >= 0)
		close(memory);
	return program;
}

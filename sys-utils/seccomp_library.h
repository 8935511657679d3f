// libseccomp, which compiles seccomp filters as the container runtimes do. It is loaded with
// dlopen() only when a filter must be compiled: every other start needs the C library alone.
#pragma once

#include <cstddef>
#include <linux/filter.h>
#include <seccomp.h>

// The functions of libseccomp used, found in it once it is loaded.
struct seccomp_library {
	decltype(&seccomp_init) init;
	decltype(&seccomp_release) release;
	decltype(&seccomp_reset) reset;
	decltype(&seccomp_attr_set) attr_set;
	decltype(&seccomp_arch_add) arch_add;
	decltype(&seccomp_arch_remove) arch_remove;
	decltype(&seccomp_arch_exist) arch_exist;
	decltype(&seccomp_arch_resolve_name) arch_resolve_name;
	decltype(&seccomp_syscall_resolve_name) syscall_resolve_name;
	decltype(&seccomp_syscall_resolve_name_arch) syscall_resolve_name_arch;
	decltype(&seccomp_rule_add_array) rule_add_array;
	decltype(&seccomp_rule_add_exact_array) rule_add_exact_array;
	decltype(&seccomp_merge) merge;
	decltype(&seccomp_export_bpf) export_bpf;
};

// What compiling a profile needs: the library, the target's name for messages.
struct compiling {
	const seccomp_library &library;
	const char *shown;
};

// Ends the run: the target's profile cannot be compiled as its runtime compiles it.
[[noreturn]] void refuse(const compiling &with);

// The comparison that an operator names: libseccomp's name ("SCMP_CMP_EQ"), as an OCI
// configuration writes it, or where symbols is set also LXC's symbol for it ("==").
bool comparison_named(const char *name, bool symbols, scmp_compare &op);

// libseccomp, loaded at the first call; false where it cannot be.
bool load_seccomp_library(seccomp_library &library);

// The filter that libseccomp made of filter, as instructions, with reserved instructions of
// room in front of them, in memory from malloc(); length is the filter's. Null where it cannot
// be had.
sock_filter *exported_filter(const seccomp_library &library, void *filter, size_t reserved, size_t &length);

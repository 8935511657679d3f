// The start stub: where the target could write vorlane's own file, the program's process is
// made by a small program of its own, run from a sealed copy in memory (see start_stub.cpp).
#pragma once

// Set before the target is read where the program's process is to be made by the stub.
extern bool program_starts_sealed;

// Whether this build carries the stub (it is built for x86_64 and aarch64).
bool start_stub_available();

// What the stub runs: kind 'p' file looked up along PATH as execvp() does, 'e' the file at
// path file, 'r' the shell at path file of a new root, opened without following a magic link;
// with argv as its arguments.
struct stub_program {
	char kind;
	const char *file;
	char *const *argv;
	// ENOENT is told as "not found in the container".
	bool not_found_in_container;
};

// In the intermediate, as the last step instead of become_visible(): gives the starter's CPUs
// back, closes every descriptor of vorlane's own and replaces the intermediate with the stub,
// in environ, which makes the program's process and runs program there. Ends the run where the
// stub cannot be run.
[[noreturn]] void run_start_stub(const stub_program &program);

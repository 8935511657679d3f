// What the look-up of containers by name and their list share.
#pragma once

#include <cstddef>

#include "runtime_state.h"

inline constexpr char network_namespaces[] = "/run/netns";

// The directory of the container's first process, where its pid is still that process's and
// it has not ended; else -1.
int open_if_running(const container &found);

// Whether the running container, its first process's directory dir, is in a frozen cgroup.
bool is_paused(int dir, const container &found);

// Whether the word of length bytes is a runtime that RUNTIME:NAME may name.
bool is_runtime(const char *word, size_t length);

// A name or id as it is safe to print: a name that a root of the machine wrote may hold any
// byte, and a control byte would act on the reader's terminal, a tab or a line end would
// break the list's lines. Such bytes are written "\xHH", and a backslash "\\".
class shown_name {
      public:
	explicit shown_name(const char *name);
	const char *shown() const { return text; }

      private:
	char text[sizeof container::name * 4];
};

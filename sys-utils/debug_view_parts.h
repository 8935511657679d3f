// What the two ways of building a debug session's view share (see debug_view.cpp).
#pragma once

#include <cstddef>
#include <iterator>

#include "debug_view.h"

// The host's top-level directories that tools are run from: each a link as the host has it
// (into /usr), or a read-only copy of the host's mount.
inline constexpr const char *tool_directories[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};
inline constexpr size_t tool_directory_count = std::size(tool_directories);

// The mount points of the view's root, the container's root among them.
inline constexpr const char *view_mount_points[] = {"proc", "sys", "dev", "tmp", debug_root + 1};

[[noreturn]] void cannot_make(const char *what);

// Gives the view's root dir (empty, writable) its mount points and its /etc: copies of the
// host's files that tools read and that name no secret, its directories of them (alternatives,
// ld.so.conf.d…) made empty and handed to bind_etc_directory to be bound there read-only, and
// links to the container's own files where the tools look for its network and its users.
void lay_out_view_root(int dir, void (*bind_etc_directory)(const char *name));

// Where a directory of the host's /etc is bound, below the view's root, as "etc/NAME".
inline constexpr size_t longest_etc_place = 32;

// Copies the host's top-level entry name (a link) into dir; false where it is no link (a
// directory to be mounted) or there is none (absent: so is_there is false).
bool copy_host_link(int dir, const char *name, bool &is_there);

// The view from the new mount API: clones of mounts, attached where they belong. False, with
// nothing changed, where the kernel or a seccomp filter refuses that API.
bool build_view_with_mount_api();

// The view from mount(2) alone, for kernels and sandboxes without the new mount API: the
// host's tools stay in a mount namespace of their own, reached through a descriptor that the
// program holds (its number in the links of /usr, /bin…).
void build_view_with_classic_mounts();

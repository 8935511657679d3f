// What the two ways of building a debug session's view share (see debug_view.cpp).
#pragma once

#include <cstddef>

#include "debug_view.h"

// The host's top-level directories that tools are run from: each a link as the host has it
// (into /usr), or a read-only copy of the host's mount.
inline constexpr const char *tool_directories[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};

// The mount points of the view's root, the container's root among them.
inline constexpr const char *view_mount_points[] = {"proc", "sys", "dev", "tmp", debug_root + 1};

[[noreturn]] void cannot_make(const char *what);

// Gives the view's root dir (empty, writable) its mount points, the host's tool directories
// and its /etc: a tool directory that the host has as a link is linked alike; copies of the
// host's files of /etc that tools read and that name no secret, and links to the container's
// own files where the tools look for its network and its users. A tool directory that the
// host has as a directory, and each directory of /etc that tools read (alternatives,
// ld.so.conf.d…), is made empty and handed to bind_host_directory ("/usr",
// "/etc/alternatives") to be bound at the same path, read-only.
void lay_out_view_root(int dir, void (*bind_host_directory)(const char *path));

// The longest path of a host's directory that lay_out_view_root() hands on.
inline constexpr size_t longest_host_directory = 32;

// The view from the new mount API: clones of mounts, attached where they belong. False, with
// nothing changed, where the kernel or a seccomp filter refuses that API.
bool build_view_with_mount_api();

// The view from mount(2) alone, for kernels and sandboxes without the new mount API: the
// host's tools stay in a mount namespace of their own, reached through a descriptor that the
// program holds (its number in the links of /usr, /bin…).
void build_view_with_classic_mounts();

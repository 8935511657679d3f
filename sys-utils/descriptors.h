// This process's own descriptors, seen through the caller's /proc: once the target's mount
// namespace is joined, /proc is the target's, where this process may not be found at all.
#pragma once

// Opens the directory of this process's descriptors in the caller's /proc, once, where a later
// step needs it (a terminal of the program's own, or the closing of vorlane's own); call before
// the mount namespace is joined. With all_to_be_closed (every descriptor above standard error
// will be closed, and none opened again), not where close_range() does that. Does nothing where
// /proc cannot be read: the steps then do without.
void keep_own_descriptor_directory(bool all_to_be_closed);

// Opens anew, with flags, the file that fd leads to (fd may be an O_PATH descriptor), without
// looking up any path; -1 with errno set where it cannot.
int reopen_descriptor(int fd, int flags);

// Closes every descriptor above standard error.
void close_descriptors_above_stderr();

// Makes the descriptors first to last, open without close-on-exec, the ones above standard
// error that close_descriptors_above_stderr() leaves open for the program.
void keep_for_the_program(int first, int last);

// Makes fd, close-on-exec, one that close_descriptors_above_stderr() leaves open: the start
// stub's (see sealed_start.h), which the intermediate hands it.
void keep_for_the_stub(int fd);

// Closes every descriptor above standard error that vorlane opened itself (all of them
// close-on-exec), the directory of them too, and leaves those it inherited from the caller.
void close_own_descriptors();

// Opens path without following a magic link (a /proc entry that leads to another process's
// file, or to this one's own, as /proc/self/exe does) where the kernel can tell (ELOOP); where
// it cannot (before Linux 5.6, or a seccomp filter refuses openat2), as open() would.
int open_without_magic_links(const char *path, int flags);

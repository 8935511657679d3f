// This process's own descriptors, through the directory of them in the caller's /proc. It is
// opened before the mount namespace is joined, while /proc is still the caller's and shows this
// process; it is the way to open a checked file again without a second look-up by path that
// the target could change between the check and the open, and the way to learn which
// descriptors there are to close.
//
// vorlane opens every descriptor of its own close-on-exec, and every descriptor it inherited
// is without that flag (the exec that started it closed the rest): so the flag tells vorlane's
// own from the caller's. The exec would close them, but the program's process is seen by the
// target before that: a process of the container's that traces it would reach through
// /proc/PID/fd whatever it still held.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "command.h"
#include "descriptors.h"

namespace {

int own_descriptors = -1; // /proc/thread-self/fd of the caller's /proc, or -1
bool above_stderr_closed; // close_descriptors_above_stderr() has closed every one
int kept_first = -1;      // the descriptors above standard error that the program keeps, from
int kept_last = -1;       // kept_first to kept_last; or -1
int kept_for_stub = -1;   // the one the start stub takes, or -1

// Whether close_descriptors_above_stderr() leaves fd open.
bool is_kept(int fd)
{
	return (fd >= kept_first && fd <= kept_last) || fd == kept_for_stub;
}

// Closes the descriptors from first on that are not kept, by close_range() between the kept
// ones; false where the kernel has no close_range().
bool close_all_but_kept_ranges(unsigned first)
{
	struct range {
		int first;
		int last;
	} kept[2] = {{kept_first, kept_last}, {kept_for_stub, kept_for_stub}};
	if (kept[1].first >= 0 && (kept[0].first < 0 || kept[1].first < kept[0].first))
		std::swap(kept[0], kept[1]);
	for (const range &each : kept) {
		if (each.first < 0)
			continue;
		const auto before = static_cast<unsigned>(each.first);
		if (before > first && syscall(SYS_close_range, first, before - 1, 0) != 0)
			return false;
		first = static_cast<unsigned>(each.last) + 1;
	}
	return syscall(SYS_close_range, first, ~0U, 0) == 0;
}

// Whether fd is one of vorlane's own (see above).
bool is_own(int fd)
{
	const int flags = fcntl(fd, F_GETFD);
	return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Calls each(fd) for each descriptor above standard error that the directory lists, but the
// directory's own; false where it cannot be read. The directory is read through the descriptor
// kept, from its start: nothing is opened once the view of the file system has changed.
template <typename Each>
bool for_each_listed_descriptor(Each each)
{
	if (own_descriptors < 0 || lseek(own_descriptors, 0, SEEK_SET) != 0)
		return false;
	alignas(dirent64) char entries[4096];
	long n;
	// Closing while reading is safe: the listing is taken anew from the table at each read, and
	// a closed entry is only ever missing from it.
	while ((n = syscall(SYS_getdents64, own_descriptors, entries, sizeof entries)) > 0) {
		for (long at = 0; at < n;) {
			const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
			const long fd = strtol(entry->d_name, nullptr, 10); // "." and ".." read as 0
			if (fd > STDERR_FILENO && fd != own_descriptors)
				each(static_cast<int>(fd));
			at += entry->d_reclen;
		}
	}
	return n == 0;
}

// Above every descriptor this process opened itself: it opens them below its limit.
int own_descriptor_bound()
{
	rlimit open_files = {};
	if (getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_cur > INT_MAX)
		return INT_MAX;
	return static_cast<int>(open_files.rlim_cur);
}

// Calls each(fd) for each open descriptor above standard error below end, without /proc: poll()
// tells which numbers are open, many at a time (POLLNVAL for the others), where asking for
// each number on its own would cost a call each, up to a limit that may be a million.
template <typename Each>
void for_each_open_descriptor_below(int end, Each each)
{
	constexpr int batch_size = 1024;
	pollfd batch[batch_size];
	for (int first = STDERR_FILENO + 1; first < end; first += batch_size) {
		const int count = end - first < batch_size ? end - first : batch_size;
		for (int i = 0; i < count; i++)
			batch[i] = {first + i, 0, 0};
		if (poll(batch, static_cast<nfds_t>(count), 0) < 0)
			return;
		for (int i = 0; i < count; i++) {
			if (!(batch[i].revents & POLLNVAL))
				each(first + i);
		}
	}
}

} // namespace

void keep_own_descriptor_directory(bool all_to_be_closed)
{
	// Where close_range() will close every descriptor above standard error, nothing needs the
	// list, whose first look into /proc costs a start more than a dozen system calls do. The
	// kernel's answer to a range above every descriptor tells whether it has the call.
	if (own_descriptors >= 0 || (all_to_be_closed && syscall(SYS_close_range, ~0U, ~0U, 0) == 0))
		return;
	own_descriptors = open("/proc/thread-self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int reopen_descriptor(int fd, int flags)
{
	char name[sizeof "2147483647"];

	if (own_descriptors < 0) {
		errno = ENOENT;
		return -1;
	}
	snprintf(name, sizeof name, "%d", fd);
	return openat(own_descriptors, name, flags);
}

void keep_for_the_program(int first, int last)
{
	kept_first = first;
	kept_last = last;
}

void keep_for_the_stub(int fd)
{
	kept_for_stub = fd;
}

void close_descriptors_above_stderr()
{
	const auto close_unless_kept = [](int fd) {
		if (!is_kept(fd))
			close(fd);
	};
	bool closed = close_all_but_kept_ranges(STDERR_FILENO + 1);
	if (!closed && for_each_listed_descriptor(close_unless_kept)) {
		close(own_descriptors);
		closed = true;
	}
	// Where neither close_range nor /proc serves: every number below the hard limit.
	if (!closed) {
		rlimit open_files = {};
		getrlimit(RLIMIT_NOFILE, &open_files);
		const int end = open_files.rlim_max > INT_MAX ? INT_MAX : static_cast<int>(open_files.rlim_max);
		for_each_open_descriptor_below(end, close_unless_kept);
	}
	own_descriptors = -1;
	above_stderr_closed = true;
}

void close_own_descriptors()
{
	const auto close_if_own = [](int fd) {
		if (is_own(fd))
			close(fd);
	};
	if (above_stderr_closed)
		return;
	if (!for_each_listed_descriptor(close_if_own))
		for_each_open_descriptor_below(own_descriptor_bound(), close_if_own);
	close_fd(own_descriptors);
}

int open_without_magic_links(const char *path, int flags)
{
	open_how how = {};
	how.flags = static_cast<unsigned>(flags);
	how.resolve = RESOLVE_NO_MAGICLINKS;
	const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
		return static_cast<int>(fd);
	return open(path, flags);
}

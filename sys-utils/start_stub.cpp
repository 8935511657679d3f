// The starter of the program's process, where the target could write vorlane's own file.
//
// A process that the target's processes see, and that one of theirs holding CAP_SYS_PTRACE may
// trace, leads them through /proc/PID/exe to the file it runs: were that vorlane's installed
// file, the container's root could keep it and write it once vorlane has ended. So the
// program's process is not made from vorlane: vorlane's intermediate, which the target cannot
// see, has entered everything and holds what the program will, and then runs this small program
// from a sealed copy in memory (see sealed_start.cpp). It makes the program's process as a copy
// of itself, tells vorlane's parent its pid through a page that process does not inherit, and
// ends; the program's process starts its session, gives back the starter's signals and runs the
// program. Nothing of vorlane's memory, and no descriptor of vorlane's, is in either process.
//
// It is built without the C library: it runs in every container whatever its libraries, and it
// costs the kernel a few pages to start. Its texts, in the caller's language, are written into
// the copy by vorlane (see texts below).
//
//   vorlane FLAGS PAGE-FD MASK MESSAGES-FD KINDFILE ARG0 [ARG...]
//
// FLAGS: s start a session, t with the terminal on 0 as its own, r give back the starter's
// signals (drop the stops the terminal sent, the mask MASK in hexadecimal, SIGCHLD ignored with
// i), D stay as the reaper of a debug session (start_stub_reaper.cpp), n ENOENT reads "not
// found in the container"; KIND p looks FILE up along PATH as execvp
// does, e runs FILE, r runs the shell FILE of a new root, opened without following a magic link
// of /proc (/proc/self/exe would be this stub, /proc/self/fd/0 a file of the caller's).
#include "start_stub.h"

// The texts, in the order sealed_start.cpp writes them over this array of the copy: the
// program's name, the messages, then the text of each error number from 0; each ends with a
// zero byte, the list with an empty text. The copy in vorlane's binary holds only the marker.
[[gnu::used]] char texts[16384] = "vorlane start stub texts";

extern "C" {

#if defined(__x86_64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "	mov %rsp, %rdi\n"
    "	and $-16, %rsp\n"
    "	call stub_main\n"
    "	hlt\n"
    ".global call\n"
    "call:\n"
    "	mov %rdi, %rax\n"
    "	mov %rsi, %rdi\n"
    "	mov %rdx, %rsi\n"
    "	mov %rcx, %rdx\n"
    "	mov %r8, %r10\n"
    "	mov %r9, %r8\n"
    "	mov 8(%rsp), %r9\n"
    "	syscall\n"
    "	ret\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "	mov x0, sp\n"
    "	bl stub_main\n"
    ".global call\n"
    "call:\n"
    "	mov x8, x0\n"
    "	mov x0, x1\n"
    "	mov x1, x2\n"
    "	mov x2, x3\n"
    "	mov x3, x4\n"
    "	mov x4, x5\n"
    "	mov x5, x6\n"
    "	svc 0\n"
    "	ret\n");
#else
#error "the start stub knows the system calls of x86_64 and aarch64 alone"
#endif

// What the compiler may call for copies and zeroing.
void *memset(void *to, int value, unsigned long size)
{
	auto *bytes = static_cast<unsigned char *>(to);
	// The barrier keeps the compiler from making the loop a call of memset itself.
	for (unsigned long i = 0; i < size; i++) {
		bytes[i] = static_cast<unsigned char>(value);
		asm("" ::: "memory");
	}
	return to;
}

void *memcpy(void *to, const void *from, unsigned long size)
{
	auto *out = static_cast<unsigned char *>(to);
	const auto *in = static_cast<const unsigned char *>(from);
	for (unsigned long i = 0; i < size; i++) {
		out[i] = in[i];
		asm("" ::: "memory");
	}
	return to;
}

[[noreturn]] void stub_main(long *stack);
}

namespace {

unsigned long length(const char *text)
{
	unsigned long n = 0;
	while (text[n])
		n++;
	return n;
}

// The number written in base (10 or 16) at text; -1 for anything else.
long number(const char *text, long base)
{
	long value = 0;
	if (!*text)
		return -1;
	for (; *text; text++) {
		long digit = -1;
		if (*text >= '0' && *text <= '9')
			digit = *text - '0';
		else if (base == 16 && *text >= 'a' && *text <= 'f')
			digit = *text - 'a' + 10;
		if (digit < 0 || value > (1L << 58))
			return -1;
		value = value * base + digit;
	}
	return value;
}

// The index-th of the texts; "" past their end.
const char *text_at(int index)
{
	const char *text = texts;
	// The array is written into the copy after the build: read as it is there.
	asm("" : "+r"(text));
	for (; index > 0 && *text; index--)
		text += length(text) + 1;
	return text;
}

constexpr int first_error_text = no_session + 1;

// Reads the command line; false where it is not one that vorlane wrote (the stub run by
// another way, as an interpreter, say).
bool read_request(long argc, char **argv, char **envp, request &asked)
{
	if (argc < 7)
		return false;
	asked.flags = argv[1];
	asked.page_fd = number(argv[2], 10);
	asked.mask = number(argv[3], 16);
	asked.channel = number(argv[4], 10);
	asked.kind = argv[5][0];
	asked.file = argv[5] + 1;
	asked.argv = argv + 6;
	asked.envp = envp;
	return asked.page_fd >= 0 && asked.mask >= 0 && asked.channel >= 0 &&
	       (asked.kind == 'p' || asked.kind == 'e' || asked.kind == 'r');
}

// The value of the variable name in envp, or nullptr.
const char *variable(char **envp, const char *name)
{
	const unsigned long size = length(name);
	for (; *envp; envp++) {
		bool same = true;
		for (unsigned long i = 0; i < size && same; i++)
			same = (*envp)[i] == name[i];
		if (same && (*envp)[size] == '=')
			return *envp + size + 1;
	}
	return nullptr;
}

long exec(const char *path, char **argv, char **envp)
{
	return call(__NR_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
		    reinterpret_cast<long>(envp));
}

// A file the kernel does not take for a program: run by the shell, as execvp does. The shell's
// arguments are made in place, in the slot before argv (the stub's own arguments precede the
// program's), and argv is left as it was.
long exec_as_script(const char *path, char **argv, char **envp)
{
	char **shell_argv = argv - 1;
	char *const kept[2] = {shell_argv[0], shell_argv[1]};
	shell_argv[0] = const_cast<char *>("/bin/sh");
	shell_argv[1] = const_cast<char *>(path);
	const long error = exec("/bin/sh", shell_argv, envp);
	shell_argv[0] = kept[0];
	shell_argv[1] = kept[1];
	return error;
}

// execvp's search: each directory of PATH (the program's, else /bin:/usr/bin) in turn, past
// those where it is not found; a refused one is told if nothing is found. Returns the error.
long exec_along_path(const char *name, char **argv, char **envp)
{
	long error = 0;
	if (!*name)
		return -ENOENT;
	if (has(name, '/')) {
		error = exec(name, argv, envp);
		return error == -ENOEXEC ? exec_as_script(name, argv, envp) : error;
	}
	const char *path = variable(envp, "PATH");
	if (!path)
		path = "/bin:/usr/bin";
	bool refused = false;
	const unsigned long name_size = length(name);
	for (const char *at = path;;) {
		const char *end = at;
		while (*end && *end != ':')
			end++;
		char full[4096 + 256];
		const unsigned long dir_size = static_cast<unsigned long>(end - at);
		if (dir_size + name_size + 2 <= sizeof full) {
			memcpy(full, at, dir_size);
			unsigned long used = dir_size;
			if (dir_size > 0)
				full[used++] = '/';
			memcpy(full + used, name, name_size + 1);
			error = exec(full, argv, envp);
			if (error == -ENOEXEC)
				error = exec_as_script(full, argv, envp);
			if (error == -EACCES)
				refused = true;
			else if (error != -ENOENT && error != -ENOTDIR && error != -ESTALE && error != -ENODEV &&
				 error != -ETIMEDOUT)
				return error;
		}
		if (!*end)
			break;
		at = end + 1;
	}
	return refused ? -EACCES : error;
}

// Whether fd is the file of this process or of one of its standard streams.
bool is_own_file(long fd)
{
	kernel_stat file = {};
	kernel_stat own = {};
	if (call(__NR_fstat, fd, reinterpret_cast<long>(&file)) != 0)
		return false;
	const auto same = [&file](const kernel_stat &other) {
		return file.st_dev == other.st_dev && file.st_ino == other.st_ino;
	};
	if (call(__NR_newfstatat, AT_FDCWD, reinterpret_cast<long>("/proc/self/exe"), reinterpret_cast<long>(&own),
		 0) == 0 &&
	    same(own))
		return true;
	for (long stream = 0; stream <= 2; stream++) {
		if (call(__NR_fstat, stream, reinterpret_cast<long>(&own)) == 0 && same(own))
			return true;
	}
	return false;
}

// The shell of a new root, opened without following a magic link where the kernel can tell
// (Linux 5.6, openat2), else refused where it is this process's file or a stream's; run through
// its descriptor. Returns the error.
long exec_shell_of_the_root(const char *shell, char **argv, char **envp)
{
	open_how how = {};
	how.flags = O_PATH | O_CLOEXEC;
	how.resolve = RESOLVE_NO_MAGICLINKS;
	long fd = call(__NR_openat2, AT_FDCWD, reinterpret_cast<long>(shell), reinterpret_cast<long>(&how), sizeof how);
	if (fd == -ENOSYS || fd == -EPERM) {
		fd = call(__NR_openat, AT_FDCWD, reinterpret_cast<long>(shell), O_PATH | O_CLOEXEC);
		if (fd >= 0 && is_own_file(fd))
			return -ELOOP;
	}
	if (fd < 0)
		return fd;
	return call(__NR_execveat, fd, reinterpret_cast<long>(""), reinterpret_cast<long>(argv),
		    reinterpret_cast<long>(envp), AT_EMPTY_PATH);
}

// In the program's process: its session, the starter's signals, then the program.
[[noreturn]] void start_program(const request &asked)
{
	const int channel = static_cast<int>(asked.channel);
	const bool terminal = has(asked.flags, 't');
	long done = has(asked.flags, 's') ? call(__NR_setsid) : 0;
	if (done >= 0 && terminal)
		done = call(__NR_ioctl, 0, TIOCSCTTY, 0);
	if (done < 0) {
		say(channel, terminal ? no_terminal : no_session, "", -done);
		leave(1);
	}
	if (has(asked.flags, 'r')) {
		const unsigned long stops = 7UL << (first_stop - 1);
		const long at_once[2] = {0, 0};
		while (call(__NR_rt_sigtimedwait, reinterpret_cast<long>(&stops), 0, reinterpret_cast<long>(at_once),
			    signal_set_size) > 0)
			;
		kernel_sigaction action = {has(asked.flags, 'i') ? ignored : 0, 0, 0, 0};
		call(__NR_rt_sigaction, sigchld, reinterpret_cast<long>(&action), 0, signal_set_size);
		const unsigned long mask = static_cast<unsigned long>(asked.mask);
		call(__NR_rt_sigprocmask, 2 /* SIG_SETMASK */, reinterpret_cast<long>(&mask), 0, signal_set_size);
	}
	if (has(asked.flags, 'D'))
		stay_as_reaper(asked);
	if (asked.channel > 2)
		call(__NR_fcntl, asked.channel, F_SETFD, FD_CLOEXEC);
	long error = 0;
	if (asked.kind == 'r') {
		error = exec_shell_of_the_root(asked.file, asked.argv, asked.envp);
	} else if (asked.kind == 'e') {
		error = exec(asked.file, asked.argv, asked.envp);
	} else {
		error = exec_along_path(asked.file, asked.argv, asked.envp);
	}
	// A seccomp filter can make an exec return without an error number.
	if (error >= 0 && asked.kind == 'p')
		say(channel, refused, asked.file, -1);
	else if (error == -ENOENT && has(asked.flags, 'n'))
		say(channel, not_found, asked.file, -1);
	else
		say(channel, failed_to_execute, asked.file, -error);
	leave(1);
}

} // namespace

[[noreturn]] void leave(int status)
{
	for (;;)
		call(__NR_exit_group, status);
}

bool has(const char *text, char c)
{
	for (; *text; text++) {
		if (*text == c)
			return true;
	}
	return false;
}

unsigned long decimal(long value, char *out)
{
	char reversed[24];
	unsigned long count = 0;
	do {
		reversed[count++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value > 0);
	for (unsigned long i = 0; i < count; i++)
		out[i] = reversed[count - 1 - i];
	return count;
}

void say(int channel, message what, const char *name, long error)
{
	char line[8192];
	unsigned long used = 0;
	auto add = [&](const char *piece, unsigned long size) {
		for (unsigned long i = 0; i < size && used < sizeof line - 1; i++)
			line[used++] = piece[i];
	};
	const char *format = text_at(what);
	add(text_at(program_name), length(text_at(program_name)));
	add(": ", 2);
	for (; *format; format++) {
		if (format[0] == '%' && format[1] == 's') {
			add(name, length(name));
			format++;
		} else {
			add(format, 1);
		}
	}
	if (error >= 0) {
		const char *error_text = error < 4096 ? text_at(first_error_text + static_cast<int>(error)) : "";
		add(": ", 2);
		add(error_text, length(error_text));
		// A number that the system has no text for, as strerror() tells it.
		if (!*error_text) {
			char digits[24];
			add("Unknown error ", 14);
			add(digits, decimal(error, digits));
		}
	}
	add("\n", 1);
	call(__NR_write, channel, reinterpret_cast<long>(line), static_cast<long>(used));
}

void stub_main(long *stack)
{
	const long argc = stack[0];
	char **argv = reinterpret_cast<char **>(stack + 1);
	char **envp = argv + argc + 1;
	request asked = {};
	if (!read_request(argc, argv, envp, asked))
		leave(127);
	call(__NR_prctl, PR_SET_NAME, reinterpret_cast<long>(text_at(program_name)));

	// The page on which the parent reads the program's pid; the program's process never maps it.
	const long page = call(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, asked.page_fd, 0);
	call(__NR_close, asked.page_fd);
	if (page < 0 && page > -4096) {
		say(static_cast<int>(asked.channel), fork_failed, "", -page);
		leave(1);
	}
	call(__NR_madvise, page, 4096, MADV_DONTFORK);
	const long pid = call(__NR_clone, CLONE_PARENT | sigchld, 0, 0, 0, 0);
	if (pid == 0)
		start_program(asked);
	if (pid < 0) {
		say(static_cast<int>(asked.channel), fork_failed, "", -pid);
		leave(1);
	}
	// The kernel gives the mapping as a number.
	*reinterpret_cast<volatile int *>(page) = static_cast<int>(pid); // NOLINT(performance-no-int-to-ptr)
	leave(0);
}

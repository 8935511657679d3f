// The target's seccomp filters. The kernel hands another process's filters out only through
// ptrace: the target is held still for the moment of reading them. What the filters decide
// for the exec that starts the program is worked out here as the kernel would, by running
// them: a filter that kills or traps execve would end the program's process without a word.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command.h"
#include "filters.h"
#include "translate.h"

namespace {

// Whether the filter's every action is known before it runs, and none needs a supervisor
// that only the target has.
bool reproducible(const sock_fprog &program)
{
	for (size_t i = 0; i < program.len; i++) {
		const sock_filter &op = program.filter[i];
		if (BPF_CLASS(op.code) != BPF_RET)
			continue;
		if (BPF_RVAL(op.code) != BPF_K || (op.k & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_USER_NOTIF)
			return false;
	}
	return true;
}

// A ptrace request whose address argument is a number, as the seccomp requests take it.
long ptrace_with_number(int request, pid_t pid, uint64_t number, void *data)
{
	return syscall(SYS_ptrace, request, pid, number, data);
}

// How long the target may take to stop for ptrace. A target that waits in vfork() for its
// child does not stop until the child has started its program or ended, which may be never.
constexpr int stop_seconds = 5;

bool stops_in_time(pid_t pid)
{
	sigset_t child;
	sigset_t before;
	const timespec bound = {stop_seconds, 0};
	bool stopped = false;

	// Its stop reaches this process as SIGCHLD, this process's only child signal until the
	// program's process is made.
	sigemptyset(&child);
	sigaddset(&child, SIGCHLD);
	sigprocmask(SIG_BLOCK, &child, &before);
	for (;;) {
		const pid_t waited = waitpid(pid, nullptr, __WALL | WNOHANG);
		if (waited == pid || (waited < 0 && errno != EINTR)) {
			stopped = waited == pid;
			break;
		}
		if (sigtimedwait(&child, nullptr, &bound) < 0 && errno == EAGAIN)
			break;
	}
	sigprocmask(SIG_SETMASK, &before, nullptr);
	return stopped;
}

// Whether the kernel would hand out another process's filters: only to a tracer with
// CAP_SYS_ADMIN (in the initial user namespace, which a failed request tells).
bool may_read_filters()
{
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2] = {};
	return syscall(SYS_capget, &header, data) == 0 &&
	       (data[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32)));
}

} // namespace

int read_seccomp_filters(const char *shown, uint64_t expected, confinement &confined)
{
	const pid_t pid = static_cast<pid_t>(target_pid);

	if (!may_read_filters())
		return EACCES;
	if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
		if (errno == EPERM)
			return EPERM;
		err(EXIT_FAILURE, _("cannot read the seccomp filters of %s"), shown);
	}
	if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
		err(EXIT_FAILURE, _("cannot read the seccomp filters of %s"), shown);
	if (!stops_in_time(pid))
		errx(EXIT_FAILURE, _("cannot read the seccomp filters of %s: it did not stop within %d seconds"), shown,
		     stop_seconds);
	confined.filters = static_cast<seccomp_copy *>(calloc(expected, sizeof *confined.filters));
	if (!confined.filters)
		err(EXIT_FAILURE, "cannot allocate %zu bytes", expected * sizeof *confined.filters);
	for (uint64_t index = 0; index < expected; index++) {
		const long length = ptrace_with_number(PTRACE_SECCOMP_GET_FILTER, pid, index, nullptr);
		seccomp_copy &copy = confined.filters[index];
		copy.program.filter =
			length <= 0
				? nullptr
				: static_cast<sock_filter *>(calloc(static_cast<size_t>(length), sizeof(sock_filter)));
		if (length <= 0 || !copy.program.filter ||
		    ptrace_with_number(PTRACE_SECCOMP_GET_FILTER, pid, index, copy.program.filter) != length) {
			// Refused where this process is in a user namespace of its own, or is confined.
			if (errno == EACCES && index == 0) {
				ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
				free(copy.program.filter);
				free(confined.filters);
				confined.filters = nullptr;
				return EACCES;
			}
			if (errno == EMEDIUMTYPE)
				errx(EXIT_FAILURE, _("cannot confine to %s: a seccomp filter cannot be reproduced"),
				     shown);
			err(EXIT_FAILURE, _("cannot read the seccomp filters of %s"), shown);
		}
		copy.program.len = static_cast<unsigned short>(length);
		__ptrace_seccomp_metadata metadata = {index, 0};
		if (ptrace_with_number(PTRACE_SECCOMP_GET_METADATA, pid, sizeof metadata, &metadata) < 0)
			err(EXIT_FAILURE, _("cannot read the seccomp filters of %s"), shown);
		copy.logs = (metadata.flags & SECCOMP_FILTER_FLAG_LOG) != 0;
		if (!reproducible(copy.program))
			errx(EXIT_FAILURE, _("cannot confine to %s: a seccomp filter cannot be reproduced"), shown);
	}
	if (ptrace(PTRACE_DETACH, pid, nullptr, nullptr) != 0)
		err(EXIT_FAILURE, _("cannot read the seccomp filters of %s"), shown);
	confined.filter_count = expected;
	return 0;
}

namespace {

// The architecture a filter sees a call of this process's made for.
#if defined(__x86_64__)
constexpr uint32_t own_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t own_architecture = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t own_architecture = 0; // unknown: the filters are not run
#endif

// The 32-bit word at offset of the call's data, as a filter loads it.
uint32_t load_word(const seccomp_data &call, uint32_t offset)
{
	uint32_t word = 0;
	if (offset <= sizeof call - sizeof word)
		memcpy(&word, reinterpret_cast<const char *>(&call) + offset, sizeof word);
	return word;
}

uint32_t arithmetic(uint16_t operation, uint32_t a, uint32_t operand)
{
	switch (operation) {
	case BPF_ADD:
		return a + operand;
	case BPF_SUB:
		return a - operand;
	case BPF_MUL:
		return a * operand;
	case BPF_DIV:
		return operand ? a / operand : 0;
	case BPF_MOD:
		return operand ? a % operand : 0;
	case BPF_AND:
		return a & operand;
	case BPF_OR:
		return a | operand;
	case BPF_XOR:
		return a ^ operand;
	case BPF_LSH:
		return operand < 32 ? a << operand : 0;
	case BPF_RSH:
		return operand < 32 ? a >> operand : 0;
	case BPF_NEG:
		return -a;
	default:
		return a;
	}
}

bool jump_taken(uint16_t operation, uint32_t a, uint32_t operand)
{
	switch (operation) {
	case BPF_JEQ:
		return a == operand;
	case BPF_JGT:
		return a > operand;
	case BPF_JGE:
		return a >= operand;
	case BPF_JSET:
		return (a & operand) != 0;
	default:
		return false;
	}
}

// A running filter: its accumulator, index register and scratch memory.
struct machine {
	uint32_t a = 0;
	uint32_t x = 0;
	uint32_t memory[BPF_MEMWORDS] = {};
};

// The value a load of mode (absolute, memory, length or immediate) gives.
uint32_t loaded(const machine &state, const sock_filter &op, const seccomp_data &call)
{
	switch (BPF_MODE(op.code)) {
	case BPF_ABS:
		return load_word(call, op.k);
	case BPF_MEM:
		return state.memory[op.k % BPF_MEMWORDS];
	case BPF_LEN:
		return static_cast<uint32_t>(sizeof call);
	default:
		return op.k;
	}
}

// Carries out one instruction that is no return; at is the index of the next one, which a
// jump moves on.
void step(machine &state, const sock_filter &op, const seccomp_data &call, size_t &at)
{
	const uint32_t operand = BPF_SRC(op.code) == BPF_X ? state.x : op.k;
	switch (BPF_CLASS(op.code)) {
	case BPF_LD:
		state.a = loaded(state, op, call);
		break;
	case BPF_LDX:
		state.x = loaded(state, op, call);
		break;
	case BPF_ST:
		state.memory[op.k % BPF_MEMWORDS] = state.a;
		break;
	case BPF_STX:
		state.memory[op.k % BPF_MEMWORDS] = state.x;
		break;
	case BPF_ALU:
		state.a = arithmetic(BPF_OP(op.code), state.a, operand);
		break;
	case BPF_JMP:
		if (BPF_OP(op.code) == BPF_JA)
			at += op.k;
		else
			at += jump_taken(BPF_OP(op.code), state.a, operand) ? op.jt : op.jf;
		break;
	case BPF_MISC:
		if (BPF_MISCOP(op.code) == BPF_TAX)
			state.x = state.a;
		else
			state.a = state.x;
		break;
	default:
		break;
	}
}

// What one classic BPF filter returns for the call, as the kernel's checked filters run.
uint32_t run_filter(const sock_fprog &program, const seccomp_data &call)
{
	machine state;
	for (size_t at = 0; at < program.len;) {
		const sock_filter &op = program.filter[at++];
		if (BPF_CLASS(op.code) == BPF_RET)
			return BPF_RVAL(op.code) == BPF_A ? state.a : op.k;
		step(state, op, call, at);
	}
	return SECCOMP_RET_KILL_THREAD;
}

// The action of a filter's result; the lower, as a signed number, the stronger.
int32_t action_of(uint32_t result)
{
	return static_cast<int32_t>(result & SECCOMP_RET_ACTION_FULL);
}

// What all the filters decide for the call: the strongest action, among equal ones that of the
// newest filter, as the kernel decides.
uint32_t decision(const confinement &confined, const seccomp_data &call)
{
	uint32_t decided = SECCOMP_RET_ALLOW;
	for (size_t i = confined.filter_count; i-- > 0;) {
		const uint32_t result = run_filter(confined.filters[i].program, call);
		if (action_of(result) < action_of(decided))
			decided = result;
	}
	return decided;
}

} // namespace

void refuse_filters_that_stop_the_exec(const char *shown, const confinement &confined)
{
	// cppcheck-suppress knownConditionTrueFalse ; true only where the machine is not known
	if (own_architecture == 0)
		return;
	seccomp_data call = {};
	call.nr = SYS_execve;
	call.arch = own_architecture;
	const uint32_t action = static_cast<uint32_t>(action_of(decision(confined, call)));
	if (action == SECCOMP_RET_KILL_PROCESS || action == SECCOMP_RET_KILL_THREAD || action == SECCOMP_RET_TRAP)
		errx(EXIT_FAILURE, _("cannot confine to %s: its seccomp filters stop execve, which starts the program"),
		     shown);
}

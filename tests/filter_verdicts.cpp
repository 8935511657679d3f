// Compares what two processes' seccomp filters decide, call by call: a filter compiled from a
// container's configuration against the one its runtime installed. The two need not be the
// same instructions (runc orders its stub's architectures as a map happens to), so each is run
// here as the kernel runs it, over every call number of each architecture, with each argument
// in turn set to values that the usual profiles test. Needs CAP_SYS_ADMIN, as the kernel hands
// filters out to no one else.
//
//   filter_verdicts PID PID
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using program = std::vector<sock_filter>;

std::vector<program> filters_of(pid_t pid)
{
	std::vector<program> filters;
	if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 || ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 ||
	    waitpid(pid, nullptr, __WALL) != pid) {
		perror("ptrace");
		exit(2);
	}
	for (long index = 0;; index++) {
		const long length = syscall(SYS_ptrace, PTRACE_SECCOMP_GET_FILTER, pid, index, nullptr);
		if (length <= 0)
			break;
		program each(static_cast<size_t>(length));
		syscall(SYS_ptrace, PTRACE_SECCOMP_GET_FILTER, pid, index, each.data());
		filters.push_back(each);
	}
	ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
	return filters;
}

uint32_t word_at(const seccomp_data &call, uint32_t offset)
{
	uint32_t word = 0;
	if (offset + 4 <= sizeof call)
		__builtin_memcpy(&word, reinterpret_cast<const char *>(&call) + offset, 4);
	return word;
}

// Runs a classic BPF program over call as seccomp does.
uint32_t run(const program &code, const seccomp_data &call)
{
	uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};
	for (size_t pc = 0; pc < code.size(); pc++) {
		const sock_filter &op = code[pc];
		const uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
		switch (BPF_CLASS(op.code)) {
		case BPF_LD:
			a = BPF_MODE(op.code) == BPF_ABS   ? word_at(call, op.k)
			    : BPF_MODE(op.code) == BPF_MEM ? memory[op.k % BPF_MEMWORDS]
			    : BPF_MODE(op.code) == BPF_LEN ? sizeof call
							   : op.k;
			break;
		case BPF_LDX:
			x = BPF_MODE(op.code) == BPF_MEM   ? memory[op.k % BPF_MEMWORDS]
			    : BPF_MODE(op.code) == BPF_LEN ? sizeof call
							   : op.k;
			break;
		case BPF_ST:
			memory[op.k % BPF_MEMWORDS] = a;
			break;
		case BPF_STX:
			memory[op.k % BPF_MEMWORDS] = x;
			break;
		case BPF_ALU:
			switch (BPF_OP(op.code)) {
			case BPF_ADD:
				a += operand;
				break;
			case BPF_SUB:
				a -= operand;
				break;
			case BPF_MUL:
				a *= operand;
				break;
			case BPF_DIV:
				a = operand ? a / operand : 0;
				break;
			case BPF_AND:
				a &= operand;
				break;
			case BPF_OR:
				a |= operand;
				break;
			case BPF_LSH:
				a <<= operand;
				break;
			case BPF_RSH:
				a >>= operand;
				break;
			case BPF_NEG:
				a = -a;
				break;
			default:
				a ^= operand;
				break;
			}
			break;
		case BPF_JMP: {
			bool taken = false;
			switch (BPF_OP(op.code)) {
			case BPF_JA:
				pc += op.k;
				continue;
			case BPF_JEQ:
				taken = a == operand;
				break;
			case BPF_JGT:
				taken = a > operand;
				break;
			case BPF_JGE:
				taken = a >= operand;
				break;
			default:
				taken = (a & operand) != 0;
				break;
			}
			pc += taken ? op.jt : op.jf;
			break;
		}
		case BPF_RET:
			return BPF_RVAL(op.code) == BPF_A ? a : op.k;
		default: // BPF_MISC
			if (BPF_MISCOP(op.code) == BPF_TAX)
				x = a;
			else
				a = x;
		}
	}
	return SECCOMP_RET_KILL_THREAD;
}

// The verdict of a stack of filters: the most restrictive action, as the kernel takes it.
uint32_t verdict(const std::vector<program> &filters, const seccomp_data &call)
{
	uint32_t decided = SECCOMP_RET_ALLOW;
	for (const program &each : filters) {
		const uint32_t result = run(each, call);
		if (static_cast<int32_t>(result & SECCOMP_RET_ACTION_FULL) <
		    static_cast<int32_t>(decided & SECCOMP_RET_ACTION_FULL))
			decided = result;
	}
	return decided;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 3) {
		fprintf(stderr, "usage: filter_verdicts PID PID\n");
		return 2;
	}
	const auto first = filters_of(static_cast<pid_t>(atoi(argv[1])));
	const auto second = filters_of(static_cast<pid_t>(atoi(argv[2])));
	const uint32_t architectures[] = {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64, AUDIT_ARCH_ARM};
	const uint64_t values[] = {1,          8,          0x20000,        0x20008,   0xffffffff,
				   0x7e020000, 0x10000000, 0x100000000ULL, 0xfffffffe};
	unsigned long calls = 0, differing = 0;
	for (const uint32_t architecture : architectures) {
		for (uint32_t number = 0; number < 2048; number++) {
			const int nr = static_cast<int>(number < 1024 ? number : (number - 1024) | 0x40000000);
			for (int arg = -1; arg < 6; arg++) {
				for (const uint64_t value : values) {
					seccomp_data call = {nr, architecture, 0, {}};
					if (arg >= 0)
						call.args[arg] = value;
					const uint32_t a = verdict(first, call), b = verdict(second, call);
					calls++;
					if (a != b && differing++ < 10)
						printf("arch %#x call %#x arg %d = %#llx: %#x against %#x\n",
						       architecture, static_cast<unsigned>(nr), arg,
						       static_cast<unsigned long long>(value), a, b);
					if (arg < 0)
						break;
				}
			}
		}
	}
	printf("%lu calls: %lu with another verdict (%zu and %zu filters)\n", calls, differing, first.size(),
	       second.size());
	return differing ? 1 : 0;
}

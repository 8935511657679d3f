// Reading the files that container runtimes keep: bounded, never blocking, and each value
// taken from its own field (see runtime_files.h).
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_files.h"
#include "runtime_state.h"
#include "translate.h"

namespace {

// Larger than any state or store a runtime writes: podman's list of its containers holds a
// few kilobytes for each.
constexpr off_t largest_runtime_file = 32 << 20;

constexpr int runtime_file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool unreadable_files_said = true;

// The whole of the regular file fd (dir_path/path in messages), NUL-terminated, in small
// where it fits, else in memory of its own; null where it is something else or larger than
// largest_runtime_file, which is said.
template <size_t small_size>
char *read_bounded(int fd, const char *dir_path, const char *path, char (&small)[small_size])
{
	struct stat file = {};
	if (fstat(fd, &file) != 0)
		return nullptr;
	if (!S_ISREG(file.st_mode) || file.st_size > largest_runtime_file) {
		if (!unreadable_files_said)
			return nullptr;
		char shown[PATH_MAX];
		snprintf(shown, sizeof shown, "%s%s%s", dir_path ? dir_path : "", dir_path ? "/" : "", path);
		warnx(_("%s is not read: it is no regular file of at most %lld bytes"), shown,
		      static_cast<long long>(largest_runtime_file));
		return nullptr;
	}
	// One byte more than it holds, to see that it has not grown since.
	const size_t room = static_cast<size_t>(file.st_size) + 1;
	char *text = room < small_size ? small : static_cast<char *>(malloc(room + 1));
	size_t size = 0;
	while (text && size < room) {
		const ssize_t n = read(fd, text + size, room - size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		size += static_cast<size_t>(n);
	}
	if (text && size == room) {
		if (text != small)
			free(text);
		return nullptr;
	}
	if (text)
		text[size] = '\0';
	return text;
}

} // namespace

void *memory_or_exit(size_t size)
{
	void *memory = malloc(size);
	if (!memory)
		err(EXIT_FAILURE, "cannot allocate %zu bytes", size);
	return memory;
}

void say_unreadable_files(bool say)
{
	unreadable_files_said = say;
}

// The buffers are written before they are read: clearing them would cost every file 32 KiB.
// cppcheck-suppress uninitMemberVar
runtime_json::runtime_json(int dir, const char *dir_path, const char *path)
{
	const int fd = openat(dir, path, runtime_file_flags);
	if (fd < 0)
		return;
	text = read_bounded(fd, dir_path, path, small_text);
	close(fd);
	parsed = text && !document.ParseInsitu(text).HasParseError();
}

runtime_json::~runtime_json()
{
	if (text != small_text)
		free(text);
}

const json_value *json_member(const json_value *object, const char *name)
{
	if (!object || !object->IsObject())
		return nullptr;
	const auto member = object->FindMember(name);
	return member == object->MemberEnd() ? nullptr : &member->value;
}

unsigned long long json_number(const json_value *value)
{
	if (value && value->IsUint64())
		return value->GetUint64();
	if (!value || !value->IsString() || !isdigit(static_cast<unsigned char>(value->GetString()[0])))
		return 0;
	char *end = nullptr;
	errno = 0;
	const unsigned long long number = strtoull(value->GetString(), &end, 10);
	return errno == 0 && *end == '\0' ? number : 0;
}

namespace {

// The string value after skip_prefix, where it is a string that begins with it and holds no
// NUL (which would cut it short); else an empty view with a null data().
std::string_view string_after(const json_value *value, const char *skip_prefix)
{
	if (!value || !value->IsString())
		return {};
	const std::string_view text(value->GetString(), value->GetStringLength());
	if (!text.starts_with(skip_prefix) || text.find('\0') != std::string_view::npos)
		return {};
	return text.substr(strlen(skip_prefix));
}

bool copy_out(std::string_view text, char *out, size_t size)
{
	if (!text.data() || text.size() >= size)
		return false;
	memcpy(out, text.data(), text.size());
	out[text.size()] = '\0';
	return true;
}

} // namespace

bool json_text(const json_value *value, char *out, size_t size, const char *skip_prefix)
{
	return copy_out(string_after(value, skip_prefix), out, size);
}

bool json_name(const json_value *value, char *out, size_t size, const char *skip_prefix)
{
	const std::string_view text = string_after(value, skip_prefix);
	return plain_name(text.data(), text.size()) && copy_out(text, out, size);
}

unsigned long first_number_in_file(const char *path)
{
	char text[32] = "";
	struct stat file = {};
	const int fd = open(path, runtime_file_flags);
	if (fd < 0)
		return 0;
	const bool regular = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
	if (!regular && unreadable_files_said)
		warnx(_("%s is not read: it is no regular file"), path);
	const ssize_t n = regular ? read(fd, text, sizeof text - 1) : -1;
	close(fd);
	return n > 0 ? strtoul(text, nullptr, 10) : 0;
}

// Reading the files that container runtimes keep. Only root can write them, yet vorlane reads
// them for every user of the machine's runtimes, often with more privilege than they were
// written with: so each read is bounded, no open can block, and each value is taken from the
// one field of the JSON document that the runtime writes it in, never found by searching the
// text (an image's label or environment could spell any field's name).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// RapidJSON makes its few objects of its own with new and delete, which would bring in the C++
// library: they are made in memory from malloc() instead, so that vorlane needs libc alone.
void *memory_or_exit(size_t size); // ends the run where there is none
template <typename T>
void free_json_object(T *object)
{
	if (object) {
		object->~T();
		std::free(object);
	}
}
#define RAPIDJSON_NEW(made)      new (memory_or_exit(sizeof((made)))) made
#define RAPIDJSON_DELETE(object) free_json_object(object)
#include <rapidjson/document.h>

using json_value = rapidjson::Value;

// A runtime's JSON file at path below dir (dir_path in messages; AT_FDCWD and null: path
// stands alone), read and parsed in place; root() is null where it cannot be read, is no
// regular file, is larger than a runtime writes, or is no JSON. Where it exists but is no
// regular file of that size, a warning names it.
class runtime_json {
      public:
	runtime_json(int dir, const char *dir_path, const char *path);
	~runtime_json();
	runtime_json(const runtime_json &) = delete;
	runtime_json &operator=(const runtime_json &) = delete;

	const json_value *root() const { return parsed ? &document : nullptr; }

      private:
	// A state file or a configuration's copy fits here, and its values beside it: most files
	// cost no allocation.
	char small_text[16384];
	char pool[16384];
	rapidjson::MemoryPoolAllocator<> allocator{pool, sizeof pool};
	char *text = nullptr;
	rapidjson::Document document{&allocator};
	bool parsed = false;
};

// The member name of object, or null where object is no object or has none.
const json_value *json_member(const json_value *object, const char *name);

// A whole number, written as a number or as a string of digits; 0 where value is neither.
unsigned long long json_number(const json_value *value);

// A string value into out, where it fits and holds no NUL; false otherwise. skip_prefix, where
// given, must begin the string and is left out.
bool json_text(const json_value *value, char *out, size_t size, const char *skip_prefix = "");

// A string value into out, where it fits and is a plain name (see plain_name()); false
// otherwise. skip_prefix, where given, must begin the string and is left out.
bool json_name(const json_value *value, char *out, size_t size, const char *skip_prefix = "");

// The first line of a small file below a cgroup file system or /proc as a number; 0 where
// there is none, or where the file is no regular file (a FIFO in its place blocks nothing).
unsigned long first_number_in_file(const char *path);

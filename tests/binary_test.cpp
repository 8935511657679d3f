// What the built binary carries: libc as its only library, and the namespace-table assertion
// with the source file named as in the tree.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "spawn.h"

namespace {

TEST(Binary, DependsOnLibcAlone)
{
	const spawn_result r = run_process({.argv = {"/usr/bin/readelf", "-d", VORLANE_PATH}});
	ASSERT_EQ(describe_status(r.status), "exit 0") << r.err;
	std::string needed;
	for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos; at = r.out.find("(NEEDED)", at + 1)) {
		const size_t open = r.out.find('[', at);
		needed += r.out.substr(open + 1, r.out.find(']', open) - open - 1) + " ";
	}
	EXPECT_EQ(needed, "libc.so.6 ");
}

TEST(Binary, KeepsTheTableAssertionWithARelativeFileName)
{
	std::ifstream file(VORLANE_PATH, std::ios::binary);
	const std::string image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
	EXPECT_NE(image.find(std::string("nsfile->nstype\0", 15)), std::string::npos);
	EXPECT_NE(image.find(std::string("\0sys-utils/vorlane.cpp\0", 23)), std::string::npos);
}

} // namespace

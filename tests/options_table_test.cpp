// The options table is the one description of vorlane's options: the manual and the three
// shell completions must list each of its options, in the form its argument takes, and no
// other.
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

std::string text_of(const std::string &path)
{
	std::ifstream file(std::string(SOURCE_DIR) + "/" + path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// The part of text from the line that starts with from up to the line that starts with to.
std::string section(const std::string &text, const std::string &from, const std::string &to)
{
	const size_t start = text.find("\n" + from);
	const size_t end = start == std::string::npos ? start : text.find("\n" + to, start + 1);
	return start == std::string::npos ? "" : text.substr(start, end - start);
}

// The line of text that holds needle, or "".
std::string line_with(const std::string &text, const std::string &needle)
{
	const size_t at = text.find(needle);
	if (at == std::string::npos)
		return "";
	const size_t start = text.rfind('\n', at) + 1;
	return text.substr(start, text.find('\n', at) - start);
}

std::string short_word(const command_option &entry)
{
	return std::string("-") + static_cast<char>(entry.value);
}

std::string long_word(const command_option &entry)
{
	return std::string("--") + entry.name;
}

// As groff source writes a word: every '-' escaped.
std::string in_groff(const std::string &word)
{
	std::string escaped;
	for (const char c : word)
		escaped += c == '-' ? std::string("\\-") : std::string(1, c);
	return escaped;
}

// Each option has an item in the manual's option list, in the table's order, and the synopsis
// names it.
TEST(OptionsTable, TheManualListsEveryOption)
{
	const std::string page = text_of("man/vorlane.1.in");
	const std::string options = section(page, ".SH OPTIONS", ".SH");
	const std::string synopsis = section(page, ".SH SYNOPSIS", ".SH");
	ASSERT_FALSE(options.empty());
	size_t at = 0;
	for (const command_option &entry : command_options) {
		SCOPED_TRACE(entry.name);
		const std::string item = has_short_form(entry) ? ".BR " + in_groff(short_word(entry)) + " \", \" " +
									 in_groff(long_word(entry))
							       : ".B " + in_groff(long_word(entry));
		const size_t found = options.find(".TP\n" + item, at);
		EXPECT_NE(found, std::string::npos) << "no item " << item << " after the previous option's";
		if (found != std::string::npos)
			at = found;
		const std::string named = !has_short_form(entry) ? "\\fB" + in_groff(long_word(entry)) + "\\fR"
					  : entry.argument == no_argument
						  ? std::string(1, static_cast<char>(entry.value))
						  : "\\fB" + in_groff(short_word(entry)) + "\\fR";
		const std::string where = entry.argument == no_argument && has_short_form(entry)
						  ? line_with(synopsis, "[\\fB\\-a")
						  : synopsis;
		EXPECT_NE(where.find(named), std::string::npos) << "the synopsis lacks " << named;
	}
}

// Each completion offers every option, and for its argument what the table says it is.
TEST(OptionsTable, EachCompletionOffersEveryOptionAndItsArgument)
{
	const std::string bash = text_of("completions/vorlane");
	const std::string zsh = text_of("completions/_vorlane");
	const std::string fish = text_of("completions/vorlane.fish");
	const std::string bash_words = section(bash, "\t\tCOMPREPLY=($(compgen -W", "\t\t;;");
	std::set<std::string> offered_by_bash;
	const size_t list_start = bash_words.find('\'') + 1;
	std::istringstream words(bash_words.substr(list_start, bash_words.find('\'', list_start) - list_start));
	for (std::string word; words >> word;)
		offered_by_bash.insert(word);
	std::set<std::string> in_table;

	for (const command_option &entry : command_options) {
		SCOPED_TRACE(entry.name);
		const std::string name = long_word(entry);
		in_table.insert(name);
		if (has_short_form(entry))
			in_table.insert(short_word(entry));
		// bash: where its argument is completed, and the words that take one.
		const std::string case_words =
			has_short_form(entry) ? short_word(entry) + " | " + name + ")" : name + ")";
		switch (entry.completion) {
		case offered::target:
			EXPECT_NE(line_with(bash, case_words).find("_vorlane_targets"), std::string::npos);
			break;
		case offered::number:
			EXPECT_NE(line_with(bash, "-S | --setuid | -G | --setgid) return").find(name),
				  std::string::npos);
			break;
		case offered::file:
			EXPECT_NE(line_with(bash, "_vorlane_attached -f").find(name + "=*"), std::string::npos);
			break;
		case offered::directory:
			EXPECT_NE(line_with(bash, "_vorlane_attached -d").find(name + "=*"), std::string::npos);
			break;
		case offered::nothing:
			break;
		}
		if (entry.argument == required_argument) {
			const std::string taken = has_short_form(entry) ? short_word(entry) + " | " + name : name;
			EXPECT_NE(line_with(bash, "((i++))").find(taken), std::string::npos);
		}

		// zsh: one option a line.
		std::string zsh_start = has_short_form(entry) ? "{" : "'--";
		zsh_start.append(has_short_form(entry) ? short_word(entry) : std::string(entry.name) + "[");
		const std::string zsh_line = line_with(zsh, zsh_start);
		EXPECT_FALSE(zsh_line.empty()) << "zsh does not offer " << name;
		const char *zsh_action[] = {"]", ":_vorlane_targets'", ":'", ":_files'", ":_files -/'"};
		EXPECT_NE(zsh_line.find(zsh_action[static_cast<int>(entry.completion)]), std::string::npos) << zsh_line;

		// fish: one line an option.
		const std::string fish_line =
			line_with(fish, has_short_form(entry) ? "-s " + std::string(1, static_cast<char>(entry.value)) +
									" -l " + entry.name + " "
							      : "$options -l " + std::string(entry.name) + " ");
		EXPECT_FALSE(fish_line.empty()) << "fish does not offer " << name;
		const char *fish_action[] = {" -d ", "(__vorlane_targets)", " -x -d ", " -F ",
					     "(__fish_complete_directories)"};
		EXPECT_NE(fish_line.find(fish_action[static_cast<int>(entry.completion)]), std::string::npos)
			<< fish_line;
	}
	EXPECT_EQ(offered_by_bash, in_table);
}

} // namespace

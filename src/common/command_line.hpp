#pragma once
// Windows passes a process one command-line string, which the C runtime and
// CommandLineToArgvW split again; building that string is the caller's job.
#include <string>
#include <string_view>
#include <vector>

namespace util {

// One argument quoted so the standard splitting rules give it back unchanged: left bare when
// it holds no blank, tab, newline or quote and is not empty; otherwise quoted, with every
// backslash run doubled before a quote and at the end.
std::string quote_windows_argument(std::string_view arg);

// The program, then each argument, quoted and joined by single blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace util

#pragma once
// Finding a program the way a shell does, apart from the file system, so the order is testable.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace process {

// The first directory of `path_var` (':'-separated) that holds `program` for which `runnable`
// says yes, joined with it. Empty and relative entries are skipped: a daemon must not run
// whatever its working directory happens to hold.
std::optional<std::string> search_path(std::string_view path_var, std::string_view program,
                                       const std::function<bool(const std::string&)>& runnable);

}  // namespace process

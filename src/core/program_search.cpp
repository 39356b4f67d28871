/*
 * Tries the entries of a colon-separated list from left to right and returns the first absolute
 * directory, joined with the program name, that the caller's predicate accepts.
 */
#include "core/program_search.hpp"

namespace process {

std::optional<std::string> search_path(std::string_view path_var, std::string_view program,
                                       const std::function<bool(const std::string&)>& runnable) {
    while (true) {
        const auto colon = path_var.find(':');
        std::string_view dir = path_var.substr(0, colon);
        if (dir.starts_with('/')) {
            while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
            std::string candidate(dir);
            // The root already ends in its slash: "/" gives "/sh", while "/usr/bin//" gives
            // "/usr/bin/sh".
            if (candidate != "/") candidate += '/';
            candidate += program;
            if (runnable(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_var.remove_prefix(colon + 1);
    }
}

}  // namespace process

/*
 * Keeps a table of routes and finds the one for a request by comparing paths segment by segment.
 * Mounting splits each full pattern once, and matching splits the request path with the same
 * function, so slashes count alike on both sides. Routes are tried in mount order and the first
 * fit wins.
 */
#include "api/router.hpp"

#include "api/framework_errors.hpp"
#include "common/utf8.hpp"

namespace api {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The views point into `path`, which must outlive them. "/a/" gives "a" and "", so a trailing
// slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool is_param(std::string_view seg) { return seg.size() >= 2 && seg.front() == '<' && seg.back() == '>'; }

}  // namespace

std::string percent_decode(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (size_t i = 0; i < segment.size(); ++i) {
        // An escape needs two characters after the '%', so a final "%4" stays as it is; "%41"
        // gives 4 * 16 + 1 = 65, 'A'.
        const int hi = i + 2 < segment.size() && segment[i] == '%' ? hex_value(segment[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_value(segment[i + 2]) : -1;
        if (lo < 0) {
            out.push_back(segment[i]);
            continue;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return util::is_valid_utf8(out) ? out : util::to_utf8_lossy(out);
}

void Router::mount(std::string_view base, std::vector<Route> routes) {
    for (auto& r : routes) {
        Compiled c;
        std::string full = std::string(base) + r.path;
        for (auto seg : split_path(full)) c.segments.emplace_back(seg);
        r.path = std::move(full);
        // Both lists grow together, since match() uses one index for the two.
        routes_.push_back(std::move(r));
        compiled_.push_back(std::move(c));
    }
}

Router::Match Router::match(http::verb method, std::string_view target,
                            std::optional<std::string_view> content_type) const {
    auto q = target.find_first_of("?#");
    // Split before decoding, so "%2F" becomes a slash inside a parameter and separates nothing.
    auto segments = split_path(target.substr(0, q));
    const bool json = content_type && is_json_content_type(*content_type);
    for (size_t i = 0; i < routes_.size(); ++i) {
        const Route& r = routes_[i];
        const Compiled& c = compiled_[i];
        if (r.method != method || c.segments.size() != segments.size()) continue;
        // Skipped, not refused: a later route may still fit.
        if (r.json_body && !json) continue;
        Match m;
        bool ok = true;
        for (size_t s = 0; s < segments.size() && ok; ++s) {
            if (is_param(c.segments[s])) {
                if (segments[s].empty())
                    ok = false;
                else
                    m.params.push_back(percent_decode(segments[s]));
            } else {
                ok = c.segments[s] == segments[s];
            }
        }
        if (!ok) continue;
        // Points into routes_, so it holds only until the next mount().
        m.route = &r;
        return m;
    }
    return {};
}

}  // namespace api

/*
 * Builds the body for an error status, as JSON or HTML according to the Accept header. The header
 * is split at commas, each item is parsed into a media range, and the range with the highest q
 * wins, with the more specific one ahead on a tie. The Content-Type check uses the same parser.
 * Parsing works on views into the caller's text, so no text is copied until the body is put
 * together.
 */
#include "api/framework_errors.hpp"

#include <charconv>

namespace api {
namespace {

using boost::beast::http::status;

struct Texts {
    std::string_view reason;
    std::string_view description;
};

// These texts go into the JSON and HTML bodies unescaped, so they must stay free of quotes,
// backslashes and markup characters.
Texts texts_for(status s) {
    switch (s) {
        case status::bad_request:
            return {"Bad Request", "The request could not be understood by the server due to malformed syntax."};
        case status::unauthorized:
            return {"Unauthorized", "The request requires user authentication."};
        case status::not_found:
            return {"Not Found", "The requested resource could not be found."};
        case status::payload_too_large:
            return {"Payload Too Large", "The request is larger than the server is willing or able to process."};
        case status::unprocessable_entity:
            return {"Unprocessable Entity",
                    "The request was well-formed but was unable to be followed due to semantic errors."};
        case status::request_header_fields_too_large:
            return {"Request Header Fields Too Large",
                    "The server is unwilling to process the request because either an individual header field, or "
                    "all the header fields collectively, are too large."};
        case status::service_unavailable:
            return {"Service Unavailable",
                    "The server is currently unable to handle the request due to a temporary overloading or "
                    "maintenance of the server."};
        case status::internal_server_error:
        default:
            return {"Internal Server Error", "The server encountered an internal error while processing this request."};
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

struct MediaRange {
    std::string_view type, subtype;
    double q = 1.0;
};

// "type/subtype;param=value;q=0.5"; false when there is no slash.
bool parse_media_range(std::string_view item, MediaRange& out) {
    auto semi = item.find(';');
    // Without a semicolon, substr() takes the whole item and the parameter loop below is skipped.
    std::string_view main = trim(item.substr(0, semi));
    auto slash = main.find('/');
    if (slash == std::string_view::npos) return false;
    out.type = trim(main.substr(0, slash));
    out.subtype = trim(main.substr(slash + 1));
    if (out.type.empty() || out.subtype.empty()) return false;
    // Each pass drops the text up to the current semicolon and looks at one parameter. For
    // "text/html;level=1;q=0.5" the first pass skips level=1 and the second sets q to 0.5.
    while (semi != std::string_view::npos) {
        item.remove_prefix(semi + 1);
        semi = item.find(';');
        std::string_view param = trim(item.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
        std::string_view v = trim(param.substr(eq + 1));
        double q = 1.0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
        // A malformed or out-of-range weight, such as "q=2" or "q=0.5x", is ignored, which leaves
        // q at 1.0 unless an earlier parameter set it.
        if (ec == std::errc() && p == v.data() + v.size() && q >= 0.0 && q <= 1.0) out.q = q;
    }
    return true;
}

int specificity(const MediaRange& m) { return (m.type != "*") + (m.subtype != "*"); }

}  // namespace

bool prefers_json(std::string_view accept) {
    bool found = false;
    MediaRange best;
    while (!accept.empty()) {
        auto comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        // The npos case is needed: npos + 1 wraps to 0, so nothing would be removed and the loop
        // would not end.
        accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
        MediaRange m;
        if (!parse_media_range(item, m)) continue;
        if (!found || m.q > best.q || (m.q == best.q && specificity(m) > specificity(best))) {
            best = m;
            found = true;
        }
    }
    // Only the subtype counts, so "text/json" passes and "application/problem+json" does not. An
    // empty header finds nothing and gives false, hence HTML.
    return found && iequals(best.subtype, "json");
}

bool is_json_content_type(std::string_view content_type) {
    MediaRange m;
    return parse_media_range(content_type, m) && iequals(m.type, "application") && iequals(m.subtype, "json");
}

ErrorBody render_framework_error(status s, std::string_view accept) {
    const Texts t = texts_for(s);
    const std::string code = std::to_string(static_cast<unsigned>(s));
    if (prefers_json(accept)) {
        std::string body;
        body.reserve(160 + t.description.size());
        body += "{\n  \"error\": {\n    \"code\": ";
        body += code;
        body += ",\n    \"reason\": \"";
        body += t.reason;
        body += "\",\n    \"description\": \"";
        body += t.description;
        body += "\"\n  }\n}";
        return {"application/json", std::move(body)};
    }
    std::string body;
    body += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    body += code + " " + std::string(t.reason);
    body += "</title>\n</head>\n<body>\n<h1>" + code + ": " + std::string(t.reason) + "</h1>\n<p>";
    body += t.description;
    body += "</p>\n<hr />\n<small>halvane-vpnd</small>\n</body>\n</html>\n";
    return {"text/html; charset=utf-8", std::move(body)};
}

}  // namespace api

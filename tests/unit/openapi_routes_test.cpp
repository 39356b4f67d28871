// docs/openapi.yaml against the route table the router is built from, both ways: every route is
// documented with its operationId, and every documented operation is routed. A route that needs
// the key must not be documented as open, and a JSON route must document its body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/v1/mod.hpp"

namespace {

struct Operation {
    std::string operation_id;
    bool open = false;  // "security: []"
    bool has_body = false;
};

using Key = std::pair<std::string, std::string>;  // method, path

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A mapping key of a block line ("  /x:", "  '/x':", "    get:"), unquoted; empty when the
// line is no "key:" line.
std::string key_of(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == '-') return {};
    std::size_t colon;
    std::string key;
    if (line.front() == '\'' || line.front() == '"') {
        const auto close = line.find(line.front(), 1);
        if (close == std::string_view::npos) return {};
        key = std::string(line.substr(1, close - 1));
        colon = close + 1;
        if (colon >= line.size() || line[colon] != ':') return {};
    } else {
        colon = line.find(':');
        if (colon == std::string_view::npos) return {};
        key = std::string(line.substr(0, colon));
    }
    return key;
}

std::size_t indent_of(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

// The operations under the top-level "paths:" mapping. Only block style is read, which is what
// the document uses; paths at one indentation, methods one level deeper, their members deeper.
std::map<Key, Operation> documented(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::map<Key, Operation> ops;
    std::string line, path;
    bool in_paths = false;
    std::size_t path_indent = 0, method_indent = 0;
    Operation* op = nullptr;
    static const std::set<std::string> kMethods{"get", "put", "post", "delete", "patch", "head", "options", "trace"};
    while (std::getline(in, line)) {
        const std::string_view t = trim(line);
        if (t.empty() || t.front() == '#') continue;
        const std::size_t indent = indent_of(line);
        const std::string key = key_of(line);
        if (indent == 0) {
            in_paths = key == "paths";
            path_indent = 0;
            op = nullptr;
            continue;
        }
        if (!in_paths) continue;
        if (path_indent == 0) path_indent = indent;
        if (indent == path_indent) {
            path = key;
            method_indent = 0;
            op = nullptr;
        } else if (indent > path_indent && (method_indent == 0 || indent == method_indent)) {
            method_indent = indent;
            op = kMethods.contains(key) ? &ops[{key, path}] : nullptr;
        } else if (op && indent > method_indent) {
            const std::string_view value = trim(t.substr(t.find(':') + 1));
            if (key == "operationId") op->operation_id = std::string(value);
            if (key == "security" && value == "[]") op->open = true;
            if (key == "requestBody") op->has_body = true;
        }
    }
    return ops;
}

// "/interface/<id>/peer" → "/interface/{id}/peer"
std::string openapi_path(std::string path) {
    for (char& c : path) {
        if (c == '<') c = '{';
        if (c == '>') c = '}';
    }
    return path;
}

std::string method_name(api::http::verb v) {
    std::string s(api::http::to_string(v));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(OpenApi, DocumentMatchesTheRouteTable) {
    const auto doc = std::filesystem::path(HALVANE_UNIT_TEST_DIR) / ".." / ".." / "docs" / "openapi.yaml";
    auto ops = documented(doc);
    ASSERT_FALSE(ops.empty()) << "no operations read from " << doc;

    std::set<Key> routed;
    for (const auto& r : api::v1::routes()) {
        const Key k{method_name(r.method), openapi_path(r.path)};
        routed.insert(k);
        auto it = ops.find(k);
        if (it == ops.end()) {
            ADD_FAILURE() << "route not documented: " << k.first << " " << k.second << " (" << r.name << ")";
            continue;
        }
        EXPECT_EQ(it->second.operation_id, r.name) << k.first << " " << k.second;
        EXPECT_EQ(it->second.open, !r.needs_key) << k.first << " " << k.second << ": security";
        EXPECT_EQ(it->second.has_body, r.json_body) << k.first << " " << k.second << ": requestBody";
    }
    for (const auto& [k, op] : ops)
        EXPECT_TRUE(routed.contains(k)) << "documented but not routed: " << k.first << " " << k.second;
}

}  // namespace

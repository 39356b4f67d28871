// Request targets into the router built from the daemon's own route table, and path segments
// into percent-decoding and UTF-8 repair. Input: one byte for the method, one for the
// Content-Type, then the target.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/framework_errors.hpp"
#include "api/router.hpp"
#include "api/v1/mod.hpp"
#include "common/utf8.hpp"

namespace {

const api::Router& router() {
    static const api::Router r = [] {
        api::Router out;
        out.mount(api::v1::kBasePath, api::v1::routes());
        return out;
    }();
    return r;
}

constexpr std::array kMethods{api::http::verb::get, api::http::verb::post, api::http::verb::put,
                              api::http::verb::delete_, api::http::verb::head, api::http::verb::patch};
constexpr std::array<std::optional<std::string_view>, 6> kContentTypes{
    std::nullopt, "application/json", "Application/JSON; charset=utf-8", "text/plain", "*/*", "application/*"};

std::size_t count(std::string_view s, char c) {
    std::size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view target(reinterpret_cast<const char*>(data) + 2, size - 2);

    // UTF-8 repair: the result is valid, and valid text is left alone.
    const std::string repaired = util::to_utf8_lossy(target);
    if (!util::is_valid_utf8(repaired)) std::abort();
    if (util::is_valid_utf8(target) && repaired != target) std::abort();

    const std::string decoded = api::percent_decode(target);
    if (!util::is_valid_utf8(decoded)) std::abort();
    if (target.find('%') == std::string_view::npos && util::is_valid_utf8(target) && decoded != target) std::abort();

    const auto method = kMethods[data[0] % kMethods.size()];
    const auto content_type = kContentTypes[data[1] % kContentTypes.size()];
    const auto m = router().match(method, target, content_type);
    if (m.route) {
        if (m.route->method != method) std::abort();
        if (m.params.size() != count(m.route->path, '<')) std::abort();
        if (m.route->json_body && !(content_type && api::is_json_content_type(*content_type))) std::abort();
        for (const auto& p : m.params)
            if (p.empty() || !util::is_valid_utf8(p)) std::abort();
    }
    return 0;
}

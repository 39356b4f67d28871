/*
 * Words the reader's refusals: kind_text ends the "must be ..." text of a 422, syntax_detail trims
 * the parser's exception text for a 400.
 */
#include "api/v1/types_body_reader.hpp"

namespace api::v1::types::detail {

const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::String: return "a string";
        case Kind::StringList: return "an array of strings";
        case Kind::Bool: return "a boolean";
        case Kind::Unsigned: return "an integer";
    }
    return "a value";
}

std::string syntax_detail(const std::exception& ex) {
    std::string_view msg = ex.what();
    if (!msg.empty() && msg.front() == '[') {
        // The 2 skips "] " itself, so "[tag] parse error" becomes "parse error".
        if (auto close = msg.find("] "); close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    if (auto echo = msg.find("; last read"); echo != std::string_view::npos) msg = msg.substr(0, echo);
    if (msg.size() > 200) msg = msg.substr(0, 200);
    // msg only views the exception's own buffer, so the caller gets a copy.
    return std::string(msg);
}

}  // namespace api::v1::types::detail

// Decoding of a whole peer list: {"peers": [PeerConfig, ...]} or the array form [[...]].
#include <array>
#include <type_traits>

#include "api/v1/types.hpp"
#include "api/v1/types_shapes.hpp"

namespace api::v1::types {
namespace {

using namespace detail;

// SAX consumer of {"peers": [PeerConfig, ...]} (or the array form [[...]]): each element is
// read by its own BodyReader, so it is held to exactly the rules of a single peer body, and
// built as soon as it closes. Shape errors name the element's index; as in BodyReader, they
// are recorded and parsing runs on, so a malformed body still answers 400.
class PeerListReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Peers are appended to out as they close, so after a failed parse it may hold the first few.
    // The caller must keep it alive as long as the reader and use it only once verdict returns
    // nullopt.
    explicit PeerListReader(std::vector<PeerConfig>& out) : out_(out) {}

    // While a peer is open its own reader gets the event; otherwise scalar judges it by depth.
    // Null is flagged so that {"peers": null} gets its own message from verdict.
    bool null() { return in_element() ? element_->null() : scalar("null", true); }
    bool boolean(bool v) { return in_element() ? element_->boolean(v) : scalar("a boolean"); }
    bool number_unsigned(number_unsigned_t v) { return in_element() ? element_->number_unsigned(v) : scalar("a number"); }
    bool number_integer(number_integer_t v) { return in_element() ? element_->number_integer(v) : scalar("a number"); }
    bool number_float(number_float_t v, const string_t& t) {
        return in_element() ? element_->number_float(v, t) : scalar("a number");
    }
    bool string(string_t& v) { return in_element() ? element_->string(v) : scalar("a string"); }
    bool binary(binary_t&) { return true; }

    // Outside a peer only keys of the top-level object count. Any other name clears current_, so
    // its value is passed over. A second "peers" is recorded as an error and its value ignored
    // too.
    bool key(string_t& name) {
        if (in_element()) return element_->key(name);
        if (depth_ == 1 && form_ == Form::Object) {
            current_ = name == "peers";
            if (current_ && seen_) {
                shape("member \"peers\" given twice");
                current_ = false;
            }
        }
        return true;
    }

    bool start_object(std::size_t n) { return open(false, n); }
    bool start_array(std::size_t n) { return open(true, n); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        syntax_ = DecodeError{400, syntax_detail(ex)};
        return false;
    }

    // Syntax errors outrank shape errors: a body with a bad peer and a missing final brace answers
    // 400, not 422. The stored errors are moved out, so call this once, after parsing ends.
    std::optional<DecodeError> verdict(bool parsed) {
        if (syntax_) return std::move(syntax_);
        if (!parsed) return DecodeError{400, "malformed JSON"};
        if (shape_) return std::move(shape_);
        if (form_ == Form::Array && values_ != 1)
            return DecodeError{422, "array form holds " + std::to_string(values_) + " values, expected 1"};
        // seen_ without given_ means the value was null, since other non-array values have already
        // left a shape error.
        if (!given_) return DecodeError{422, std::string("member \"peers\" ") + (seen_ ? "must not be null" : "is missing")};
        return std::nullopt;
    }

private:
    enum class Form : std::uint8_t { None, Object, Array };
    static constexpr auto& kFields = Shape<PeerConfig>::fields;

    bool in_element() const { return element_.has_value(); }
    // The value at depth 1 is the peer list.
    bool at_value() {
        // Calling this changes state, so it may run only once per value at depth 1. In array form
        // it counts the value and accepts the first; in object form it uses up current_, so the
        // next value needs a new key.
        if (depth_ != 1) return false;
        if (form_ == Form::Array) return values_++ == 0;
        return std::exchange(current_, false);
    }
    void shape(std::string detail) {
        // Only the first shape error is kept, so the answer names the earliest problem in the
        // body.
        if (!shape_) shape_ = DecodeError{422, std::move(detail)};
    }
    bool scalar(const char* what, bool is_null = false) {
        if (depth_ == 0) {
            shape("body must be a JSON object or array");
        } else if (depth_ == 1) {
            if (at_value()) {
                seen_ = true;
                if (!is_null) shape("member \"peers\" must be an array of objects");
            }
        } else if (depth_ == 2 && list_open_) {
            // Accepted and skipped elements together give the position: in [peer, 5, peer] the 5
            // is met with one peer stored and none skipped, so it is peers[1].
            shape("peers[" + std::to_string(out_.size() + skipped_) + "] is " + what + ", not an object");
            ++skipped_;
        }
        return true;
    }
    bool open(bool is_array, std::size_t n) {
        // Checked before forwarding, so the limit covers nesting inside a peer as well. Returning
        // false stops the parser without a parse_error call, so the reason is stored here;
        // otherwise verdict could only say "malformed JSON".
        if (depth_ >= kMaxJsonDepth) {
            syntax_ = DecodeError{400, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
            return false;
        }
        // Containers inside a peer are counted here too, which lets close recognise the peer's own
        // end.
        if (in_element()) {
            ++depth_;
            return is_array ? element_->start_array(n) : element_->start_object(n);
        }
        if (depth_ == 0) {
            form_ = is_array ? Form::Array : Form::Object;
        } else if (depth_ == 1 && at_value()) {
            seen_ = true;
            if (is_array) {
                list_open_ = given_ = true;
                // A size of -1 means unknown, as it is for JSON text; reserving that many would
                // throw.
                if (n != static_cast<std::size_t>(-1)) out_.reserve(n);
            } else {
                shape("member \"peers\" must be an array of objects");
            }
        } else if (depth_ == 2 && list_open_) {
            // The slots are reused for each peer. Without this reset, an optional value such as
            // the psk of one peer would show up in the next one that omits it.
            slots_ = {};
            element_.emplace(kFields, slots_);
            ++depth_;
            return is_array ? element_->start_array(n) : element_->start_object(n);
        }
        ++depth_;
        return true;
    }
    bool close() {
        // The count drops first, so a peer that opened at depth 2 is finished when it returns to
        // 2. Its allowed_ips array goes from 4 back to 3 and does not trigger that.
        --depth_;
        if (in_element()) {
            element_->end_object();  // depth bookkeeping only: both ends close alike
            if (depth_ == 2) finish_element();
            return true;
        }
        // Back at depth 1 the list is over. If the flag stayed set, the 1 in {"peers": [], "x":
        // [1]} would be reported as a bad peer.
        if (depth_ == 1) list_open_ = false;
        return true;
    }
    void finish_element() {
        // Taken before either counter moves, so it is this element's own index.
        const std::size_t index = out_.size() + skipped_;
        if (auto err = element_->verdict(true)) {
            shape("peers[" + std::to_string(index) + "]: " + err->detail);
            ++skipped_;
        } else if (!shape_) {
            out_.push_back(build(std::type_identity<PeerConfig>{}, slots_));
        } else {
            ++skipped_;  // the body is refused anyway; only the index count matters
        }
        // Ends forwarding, so the next event is handled by the list reader again.
        element_.reset();
    }

    std::vector<PeerConfig>& out_;
    // element_ works on this array and finish_element builds from it, so it must stay unchanged
    // until the peer is finished.
    std::array<Slot, kFields.size()> slots_{};
    std::optional<BodyReader> element_;
    std::size_t depth_ = 0;
    // Counts top-level values in array form only: [] gives 0 and [[], []] gives 2, both refused by
    // verdict.
    std::size_t values_ = 0;
    std::size_t skipped_ = 0;
    Form form_ = Form::None;
    bool current_ = false;
    bool seen_ = false;
    bool given_ = false;
    bool list_open_ = false;
    std::optional<DecodeError> shape_;
    std::optional<DecodeError> syntax_;
};

}  // namespace

// A list has no Shape, so it needs its own reader in place of the general template. On any error
// the local list is dropped, and callers never receive part of one.
template <>
std::expected<PeerList, DecodeError> decode<PeerList>(std::string_view body) {
    if (auto refused = detail::refuse_raw(body)) return std::unexpected(std::move(*refused));
    try {
        PeerList list;
        PeerListReader reader(list.peers);
        bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                nlohmann::json::input_format_t::json, /*strict=*/true,
                                                /*ignore_comments=*/false);
        if (auto err = reader.verdict(parsed)) return std::unexpected(std::move(*err));
        return list;
    } catch (const std::exception& ex) {
        return std::unexpected(DecodeError{400, std::string("body could not be read: ") + ex.what()});
    } catch (...) {
        return std::unexpected(DecodeError{400, "body could not be read"});
    }
}

}  // namespace api::v1::types

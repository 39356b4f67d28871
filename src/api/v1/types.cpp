/*
 * Turns JSON request bodies into typed structs, and the structs back into JSON. `decode` runs
 * nlohmann's SAX parser into a BodyReader, which fills one Slot for each row of
 * `Shape<T>::fields`; `verdict` then picks the error to answer, or `build` moves the slots into
 * the struct. Peer lists go through PeerListReader, which lends each element to a BodyReader of
 * its own. Slots are matched by position, so the order of a Shape table, the array form of a body
 * and the indexes in `build` must change together. Malformed or too deeply nested JSON answers
 * 400; well-formed JSON of the wrong shape answers 422.
 */
#include "api/v1/types.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace api::v1::types {
namespace {

using nlohmann::json;

// The kinds a declared member may have. There is none for an object, so an object given for a
// declared member is a mismatch.
enum class Kind : std::uint8_t { String, StringList, Bool, Unsigned };

// One declared member of a body. `required` asks for a value that is present and not null; an
// empty string or list satisfies it.
struct Field {
    std::string_view name;
    Kind kind;
    bool required;
    // Inclusive. An Unsigned row has to state it, because the default of 0 would accept nothing
    // but zero.
    std::uint64_t max = 0;  // Unsigned only
};

// What the reader collected for one declared member.
struct Slot {
    bool seen = false;   // the member (or array position) occurred, null included
    bool given = false;  // it carried a non-null value of the right kind
    // Which of these four holds the value follows from the field's kind, and it counts only when
    // `given` is set.
    std::string text;
    std::vector<std::string> list;
    std::uint64_t number = 0;
    bool flag = false;
};

// Kept as 64-bit values, so that a number is compared at full width before `build` narrows it.
constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// Worded to follow "must be" in the messages of `mismatch`.
const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::String: return "a string";
        case Kind::StringList: return "an array of strings";
        case Kind::Bool: return "a boolean";
        case Kind::Unsigned: return "an integer";
    }
    return "a value";
}

// nlohmann's message minus its exception tag and the "last read" echo, so
// that nothing of the client's body reaches the log.
std::string syntax_detail(const std::exception& ex) {
    std::string_view msg = ex.what();
    if (!msg.empty() && msg.front() == '[') {
        if (auto close = msg.find("] "); close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    // Everything from the echo on is cut, including whatever the library says after it.
    if (auto echo = msg.find("; last read"); echo != std::string_view::npos) msg = msg.substr(0, echo);
    if (msg.size() > 200) msg = msg.substr(0, 200);
    return std::string(msg);
}

// SAX consumer. Shape errors (422) are recorded but parsing runs on to the
// end, so that a body that is also malformed is still answered 400. Only a
// syntax error or the depth limit stops the parser early. Members nested
// below the declared ones are skipped by depth counting alone, so nothing
// here grows with nesting.
class BodyReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Both spans are borrowed and must outlive the reader. They have the same length, and the
    // slots start out fresh, since `seen` and `given` are only ever set here.
    BodyReader(std::span<const Field> fields, std::span<Slot> slots) : fields_(fields), slots_(slots) {}

    // Null is accepted for a member of whatever kind but leaves `given` false. An optional member
    // then counts as absent, and a required one is refused by `verdict` as null rather than
    // missing.
    bool null() {
        scalar([&](std::size_t f) { slots_[f].seen = true; }, "null");
        return true;
    }

    // Like the other value callbacks, returns true even after a shape error, because false would
    // stop the parser.
    bool boolean(bool value) {
        scalar(
            [&](std::size_t f) {
                if (expect(f, Kind::Bool)) {
                    slots_[f].flag = value;
                    slots_[f].given = true;
                }
            },
            "a boolean");
        return true;
    }

    bool number_unsigned(number_unsigned_t value) {
        scalar([&](std::size_t f) { take_unsigned(f, value); }, "a number");
        return true;
    }

    bool number_integer(number_integer_t value) {
        scalar(
            [&](std::size_t f) {
                // "-0" arrives here too; it is the integer zero.
                if (value >= 0) {
                    take_unsigned(f, static_cast<std::uint64_t>(value));
                } else if (expect(f, Kind::Unsigned)) {
                    // The kind is checked first, so -5 for a string member is reported as the
                    // wrong kind and not as negative.
                    shape("member \"" + std::string(fields_[f].name) + "\" must not be negative");
                }
            },
            "a number");
        return true;
    }

    bool number_float(number_float_t, const string_t&) {
        // Any literal with a fraction or exponent (1.0, 1e3), and integers
        // beyond 64 bits, which nlohmann hands over as floating point.
        scalar(
            [&](std::size_t f) {
                // The number itself is not looked at, so a listen port written 51820.0 is refused
                // although it is whole.
                if (expect(f, Kind::Unsigned)) {
                    shape("member \"" + std::string(fields_[f].name) +
                          "\" must be an integer in 0.." + std::to_string(fields_[f].max));
                }
            },
            "a number");
        return true;
    }

    bool string(string_t& value) {
        // A direct element of an open string list. Strings nested deeper have a greater depth and
        // go on to `scalar`, which ignores them.
        if (depth_ == 2 && list_ >= 0) {
            // Once a shape error is recorded the body will be refused, so further elements are not
            // kept.
            if (!shape_) slots_[static_cast<std::size_t>(list_)].list.push_back(std::move(value));
            return true;
        }
        scalar(
            [&](std::size_t f) {
                if (expect(f, Kind::String)) {
                    slots_[f].text = std::move(value);
                    slots_[f].given = true;
                }
            },
            "a string");
        return true;
    }

    bool binary(binary_t&) { return true; }  // not produced by the JSON lexer

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        // Keys of nested objects are not ours to match, and in the array form position decides,
        // not names.
        if (depth_ != 1 || form_ != Form::Object) return true;
        // Cleared first, so the value of an unknown member finds no target.
        current_ = -1;
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (fields_[f].name != name) continue;
            // The first occurrence counts even when its value was null. For
            // {"name":"a","name":"b"} the second value has no target and the body is refused.
            if (slots_[f].seen) {
                shape("member \"" + std::string(fields_[f].name) + "\" given twice");
            } else {
                current_ = static_cast<int>(f);
                slots_[f].seen = true;
            }
            break;
        }
        // Unknown members are skipped, duplicates of them included.
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Kept apart from shape errors, so that it wins over one recorded earlier.
        syntax_ = DecodeError{400, syntax_detail(ex)};
        return false;
    }

    // Result after the parser has finished. `parsed` is sax_parse's verdict.
    std::optional<DecodeError> verdict(bool parsed) {
        // The order sets the answer: syntax or depth first, then shape, then array length, then
        // required members. A body like {"name":5 is both wrong in kind and cut short, and answers
        // 400. The errors are moved out, so this is called once.
        if (syntax_) return std::move(syntax_);
        if (!parsed) return DecodeError{400, "malformed JSON"};
        if (shape_) return std::move(shape_);
        // The array form must fill each position, with null for optional members left out: an
        // interface is ["wg0",null,null], while ["wg0"] is refused as 1 value where 3 are
        // expected.
        if (form_ == Form::Array && array_len_ != fields_.size()) {
            return DecodeError{422, "array form holds " + std::to_string(array_len_) + " values, expected " +
                                        std::to_string(fields_.size())};
        }
        // Reports the first lacking member in table order, not in the order of the body.
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (!fields_[f].required || slots_[f].given) continue;
            return DecodeError{422, "member \"" + std::string(fields_[f].name) + "\" " +
                                        (slots_[f].seen ? "must not be null" : "is missing")};
        }
        return std::nullopt;
    }

private:
    enum class Form : std::uint8_t { None, Object, Array };

    void shape(std::string detail) {
        // The first shape error is kept; later ones are often only its consequences.
        if (!shape_) shape_ = DecodeError{422, std::move(detail)};
    }

    // Declared member that the value at depth 1 belongs to, or -1.
    int target() {
        // Consumes the pending member, so it must be called exactly once for each value at depth
        // 1, containers included; otherwise a value could be credited to the wrong member or
        // position.
        if (form_ == Form::Object) return std::exchange(current_, -1);
        // Counts surplus values as well, so that the length message can give the real number.
        std::size_t index = array_len_++;
        if (index >= fields_.size()) return -1;  // the length check reports it
        // The array form has no keys, so `seen` is set here instead of in `key`.
        slots_[index].seen = true;
        return static_cast<int>(index);
    }

    bool expect(std::size_t f, Kind kind) {
        if (fields_[f].kind == kind) return true;
        mismatch(f);
        return false;
    }

    void mismatch(std::size_t f) {
        shape("member \"" + std::string(fields_[f].name) + "\" must be " + kind_text(fields_[f].kind));
    }

    // Sorts a scalar by where it stands. At depth 0 it is the whole body, which is an error; at
    // depth 1 it goes to its declared member through `apply`; directly inside a string list it is
    // an error naming `what`. Anywhere else it belongs to skipped content and is dropped.
    template <class Apply>
    void scalar(Apply&& apply, const char* what) {
        if (depth_ == 0) {
            shape("body must be a JSON object or array");
        } else if (depth_ == 1) {
            if (int f = target(); f >= 0) apply(static_cast<std::size_t>(f));
        } else if (depth_ == 2 && list_ >= 0) {
            shape("member \"" + std::string(fields_[static_cast<std::size_t>(list_)].name) +
                  "\" holds " + what + " where a string belongs");
        }
    }

    void take_unsigned(std::size_t f, std::uint64_t value) {
        if (!expect(f, Kind::Unsigned)) return;
        // With a maximum of 65535, a listen port of 70000 is refused and its slot stays not given,
        // so the later narrowing cannot cut a value short.
        if (value > fields_[f].max) {
            shape("member \"" + std::string(fields_[f].name) + "\" out of range 0.." +
                  std::to_string(fields_[f].max));
            return;
        }
        slots_[f].number = value;
        slots_[f].given = true;
    }

    bool open(bool is_array) {
        // Tested before the depth goes up, so exactly `kMaxJsonDepth` open levels are accepted and
        // the next one ends the parse. Skipped content counts as well.
        if (depth_ >= kMaxJsonDepth) {
            syntax_ = DecodeError{400, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
            return false;
        }
        if (depth_ == 0) {
            form_ = is_array ? Form::Array : Form::Object;
        } else if (depth_ == 1) {
            if (int f = target(); f >= 0) {
                auto field = static_cast<std::size_t>(f);
                if (is_array && fields_[field].kind == Kind::StringList) {
                    // Names the field whose strings are now collected, until `close` comes back to
                    // depth 1.
                    list_ = f;
                    // Set on opening, so an empty array is a proper value for a required list.
                    slots_[field].given = true;
                } else {
                    mismatch(field);
                }
            }
        } else if (depth_ == 2 && list_ >= 0) {
            // The nested container's own contents lie at depth 3 or more and are passed over.
            shape("member \"" + std::string(fields_[static_cast<std::size_t>(list_)].name) + "\" holds " +
                  (is_array ? "an array" : "an object") + " where a string belongs");
        }
        ++depth_;
        return true;
    }

    bool close() {
        // Back at depth 1 the member's value has ended, and with it any string list.
        if (--depth_ == 1) list_ = -1;
        return true;
    }

    std::span<const Field> fields_;
    std::span<Slot> slots_;
    // Containers open around the current event: 0 outside the body, 1 among its members, 2 inside
    // a member's value.
    std::size_t depth_ = 0;
    Form form_ = Form::None;
    // Object form only: the field that the last key named, waiting for its value, or -1.
    int current_ = -1;
    std::size_t array_len_ = 0;
    // Index of the string-list field being read, or -1.
    int list_ = -1;
    std::optional<DecodeError> shape_;
    std::optional<DecodeError> syntax_;
};

// Member tables in the order of the array form and of the output.
template <class T>
struct Shape;

template <>
struct Shape<InterfaceConfig> {
    // "public_key" is not read from requests.
    static constexpr std::array<Field, 3> fields{{
        {"name", Kind::String, true},
        {"private_key", Kind::String, false},
        {"listen_port", Kind::Unsigned, false, kU16},
    }};
};

template <>
struct Shape<PeerConfig> {
    // `build` reads these rows as slots 0 to 7. The limit of the last row cannot be exceeded by a
    // 64-bit value; a larger literal arrives as floating point and is refused by `number_float`.
    static constexpr std::array<Field, 8> fields{{
        {"pubkey", Kind::String, true},
        {"psk", Kind::String, false},
        {"endpoint", Kind::String, false},
        {"allowed_ips", Kind::StringList, true},
        {"keepalive", Kind::Unsigned, false, kU16},
        {"autoalloc", Kind::Bool, false},
        {"autoalloc_v4", Kind::Unsigned, false, kU32},
        {"autoalloc_v6", Kind::Unsigned, false, kU64},
    }};
};

template <>
struct Shape<InterfaceStatusResp> {
    static constexpr std::array<Field, 1> fields{{{"status", Kind::String, true}}};
};
template <>
struct Shape<IpConfigurationMessage> {
    // An empty array passes here; null or a missing member does not.
    static constexpr std::array<Field, 1> fields{{{"ipaddr", Kind::StringList, true}}};
};
template <>
struct Shape<RouteConfigurationMessage> {
    static constexpr std::array<Field, 1> fields{{{"cidr", Kind::String, true}}};
};
template <>
struct Shape<DnsConfigureReq> {
    static constexpr std::array<Field, 1> fields{{{"dns", Kind::StringList, true}}};
};
template <>
struct Shape<RouteBypass> {
    static constexpr std::array<Field, 1> fields{{{"addr", Kind::String, true}}};
};
template <>
struct Shape<DaemonControlMessage> {
    // The 32-bit limit is what makes the cast in `build` lossless.
    static constexpr std::array<Field, 1> fields{{{"magic", Kind::Unsigned, true, kU32}}};
};

// Absent and null both give nullopt, while an empty string remains a value. The text is moved out,
// so a slot can be read this way once.
std::optional<std::string> opt_text(Slot& s) {
    if (!s.given) return std::nullopt;
    return std::move(s.text);
}

template <class N>
std::optional<N> opt_number(const Slot& s) {
    if (!s.given) return std::nullopt;
    return static_cast<N>(s.number);  // range already checked against the field's max
}

// Slots are complete and checked when these run.
InterfaceConfig build(std::type_identity<InterfaceConfig>, std::span<Slot> s) {
    // The unused type_identity parameter selects the overload, since functions cannot differ by
    // return type alone. The nullopt is the public key, which has no slot.
    return InterfaceConfig{std::move(s[0].text), opt_text(s[1]), std::nullopt, opt_number<std::uint16_t>(s[2])};
}

PeerConfig build(std::type_identity<PeerConfig>, std::span<Slot> s) {
    PeerConfig peer;
    peer.pubkey = std::move(s[0].text);
    peer.psk = opt_text(s[1]);
    peer.endpoint = opt_text(s[2]);
    peer.allowed_ips = std::move(s[3].list);
    peer.keepalive = opt_number<std::uint16_t>(s[4]);
    // Left untouched when not given, so an explicit false stays distinct from no value.
    if (s[5].given) peer.autoalloc = s[5].flag;
    peer.autoalloc_v4 = opt_number<std::uint32_t>(s[6]);
    peer.autoalloc_v6 = opt_number<std::uint64_t>(s[7]);
    return peer;
}

InterfaceStatusResp build(std::type_identity<InterfaceStatusResp>, std::span<Slot> s) {
    return {std::move(s[0].text)};
}
IpConfigurationMessage build(std::type_identity<IpConfigurationMessage>, std::span<Slot> s) {
    return {std::move(s[0].list)};
}
RouteConfigurationMessage build(std::type_identity<RouteConfigurationMessage>, std::span<Slot> s) {
    return {std::move(s[0].text)};
}
DnsConfigureReq build(std::type_identity<DnsConfigureReq>, std::span<Slot> s) {
    return {std::move(s[0].list)};
}
RouteBypass build(std::type_identity<RouteBypass>, std::span<Slot> s) {
    return {std::move(s[0].text)};
}
DaemonControlMessage build(std::type_identity<DaemonControlMessage>, std::span<Slot> s) {
    return {static_cast<std::uint32_t>(s[0].number)};
}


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

    // `out` must start empty: its size plus `skipped_` serves as the index of the current element
    // in error messages.
    explicit PeerListReader(std::vector<PeerConfig>& out) : out_(out) {}

    // While an element is open, each event goes to its own reader; otherwise it concerns the body
    // or the list. Null is flagged because a null list is left for `verdict` to report as null
    // rather than as the wrong type.
    bool null() { return in_element() ? element_->null() : scalar("null", true); }
    bool boolean(bool v) { return in_element() ? element_->boolean(v) : scalar("a boolean"); }
    bool number_unsigned(number_unsigned_t v) { return in_element() ? element_->number_unsigned(v) : scalar("a number"); }
    bool number_integer(number_integer_t v) { return in_element() ? element_->number_integer(v) : scalar("a number"); }
    bool number_float(number_float_t v, const string_t& t) {
        return in_element() ? element_->number_float(v, t) : scalar("a number");
    }
    bool string(string_t& v) { return in_element() ? element_->string(v) : scalar("a string"); }
    bool binary(binary_t&) { return true; }

    bool key(string_t& name) {
        if (in_element()) return element_->key(name);
        if (depth_ == 1 && form_ == Form::Object) {
            // Only "peers" is expected, so the value of another member finds `current_` false and
            // is skipped.
            current_ = name == "peers";
            // `seen_` is set when the value arrives, and the first value always comes before a
            // second key.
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

    std::optional<DecodeError> verdict(bool parsed) {
        // The same precedence as in BodyReader: syntax, then shape, then array length, then the
        // missing or null list.
        if (syntax_) return std::move(syntax_);
        if (!parsed) return DecodeError{400, "malformed JSON"};
        if (shape_) return std::move(shape_);
        // The array form of this body has a single position, so [] is refused as holding 0 values.
        if (form_ == Form::Array && values_ != 1)
            return DecodeError{422, "array form holds " + std::to_string(values_) + " values, expected 1"};
        if (!given_) return DecodeError{422, std::string("member \"peers\" ") + (seen_ ? "must not be null" : "is missing")};
        return std::nullopt;
    }

private:
    enum class Form : std::uint8_t { None, Object, Array };
    // The static table of a single peer, so the span given to each element reader stays valid.
    static constexpr auto& kFields = Shape<PeerConfig>::fields;

    bool in_element() const { return element_.has_value(); }
    // The value at depth 1 is the peer list.
    bool at_value() {
        // Consumes the pending value like BodyReader's `target`, so call it once per value at
        // depth 1. In the array form only the first value is the list, but all are counted for the
        // length check.
        if (depth_ != 1) return false;
        if (form_ == Form::Array) return values_++ == 0;
        return std::exchange(current_, false);
    }
    void shape(std::string detail) {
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
            // With two peers built and one refused so far, this element is peers[3].
            shape("peers[" + std::to_string(out_.size() + skipped_) + "] is " + what + ", not an object");
            ++skipped_;
        }
        return true;
    }
    bool open(bool is_array, std::size_t n) {
        // Covers the whole body. An element's reader counts from its own start, two levels lower,
        // so this limit is always reached before the inner one.
        if (depth_ >= kMaxJsonDepth) {
            syntax_ = DecodeError{400, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
            return false;
        }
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
                // The SAX interface passes -1 when the size is not known in advance, as with JSON
                // text; reserving that would fail.
                if (n != static_cast<std::size_t>(-1)) out_.reserve(n);
            } else {
                shape("member \"peers\" must be an array of objects");
            }
        } else if (depth_ == 2 && list_open_) {
            // Cleared for each element, or values of the previous peer would count as given. The
            // new reader keeps a span into `slots_`, so this object must not be moved while an
            // element is open.
            slots_ = {};
            element_.emplace(kFields, slots_);
            ++depth_;
            // The opening event is passed on as well: the inner reader takes the element for a
            // whole body, which is why a peer may also be written in its array form.
            return is_array ? element_->start_array(n) : element_->start_object(n);
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (in_element()) {
            // Forwarded before the depth test below, so the inner reader has seen its last bracket
            // when its verdict is asked for.
            element_->end_object();  // depth bookkeeping only: both ends close alike
            // Depth 2 is the inside of the list, so the bracket just closed was the element's own
            // and not one nested in it.
            if (depth_ == 2) finish_element();
            return true;
        }
        if (depth_ == 1) list_open_ = false;
        return true;
    }
    void finish_element() {
        // Taken before the element is stored or skipped, as either raises the sum.
        const std::size_t index = out_.size() + skipped_;
        // The parser is still running, hence true: a syntax error later in the body reaches this
        // class's own `parse_error`, not the element.
        if (auto err = element_->verdict(true)) {
            shape("peers[" + std::to_string(index) + "]: " + err->detail);
            ++skipped_;
        } else if (!shape_) {
            out_.push_back(build(std::type_identity<PeerConfig>{}, slots_));
        } else {
            ++skipped_;  // the body is refused anyway; only the index count matters
        }
        // Ends forwarding; without it the next element's events would go on into this finished
        // reader.
        element_.reset();
    }

    std::vector<PeerConfig>& out_;
    // Shared by all elements in turn; declared before `element_`, which points into it.
    std::array<Slot, kFields.size()> slots_{};
    std::optional<BodyReader> element_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    // Elements met but not put into `out_`.
    std::size_t skipped_ = 0;
    Form form_ = Form::None;
    bool current_ = false;
    // `seen_` means that the member had a value of whatever kind, null included; `given_` means
    // that it was an array. Together they tell a missing list from a null one.
    bool seen_ = false;
    bool given_ = false;
    bool list_open_ = false;
    std::optional<DecodeError> shape_;
    std::optional<DecodeError> syntax_;
};

}  // namespace

// Refuses two inputs the parser would let pass, then parses, judges and builds. Standard
// exceptions and others are turned into a DecodeError, so callers only need to look at the result.
template <class T>
std::expected<T, DecodeError> decode(std::string_view body) {
    // nlohmann skips a leading byte-order mark; a body is one JSON value with
    // nothing but whitespace around it, so refuse it here.
    if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected(DecodeError{400, "byte-order mark before JSON"});
    // nlohmann's lexer takes a raw NUL for the end of input, which would let
    // anything after it through. Valid JSON never holds one unescaped.
    if (body.find('\0') != std::string_view::npos) {
        return std::unexpected(DecodeError{400, "raw NUL byte in body"});
    }
    try {
        constexpr auto& fields = Shape<T>::fields;
        // Declared before the reader, which borrows it; value-initialised, so each slot starts
        // unseen.
        std::array<Slot, fields.size()> slots{};
        BodyReader reader(fields, slots);
        // Strict mode makes anything but whitespace after the value a syntax error.
        bool parsed = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
        // Must come before `build`, which takes required slots and ranges on trust.
        if (auto err = reader.verdict(parsed)) return std::unexpected(std::move(*err));
        return build(std::type_identity<T>{}, slots);
    } catch (const std::exception& ex) {
        // Nothing in the reader throws by design; allocation failure can.
        return std::unexpected(DecodeError{400, std::string("body could not be read: ") + ex.what()});
    } catch (...) {
        return std::unexpected(DecodeError{400, "body could not be read"});
    }
}

// The template is defined in this source file, so a body type used elsewhere needs an
// instantiation here, along with its Shape table and its `build` overload.
template std::expected<InterfaceConfig, DecodeError> decode<InterfaceConfig>(std::string_view);
template std::expected<PeerConfig, DecodeError> decode<PeerConfig>(std::string_view);

// A list of objects does not fit a flat field table, so this body has its own reader. The same two
// checks come first as in the general template and should stay in step with it.
template <>
std::expected<PeerList, DecodeError> decode<PeerList>(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected(DecodeError{400, "byte-order mark before JSON"});
    if (body.find('\0') != std::string_view::npos) return std::unexpected(DecodeError{400, "raw NUL byte in body"});
    try {
        PeerList list;
        // Peers are appended straight to the result; on an error the partly filled list is simply
        // dropped.
        PeerListReader reader(list.peers);
        bool parsed = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
        if (auto err = reader.verdict(parsed)) return std::unexpected(std::move(*err));
        return list;
    } catch (const std::exception& ex) {
        return std::unexpected(DecodeError{400, std::string("body could not be read: ") + ex.what()});
    } catch (...) {
        return std::unexpected(DecodeError{400, "body could not be read"});
    }
}
template std::expected<InterfaceStatusResp, DecodeError> decode<InterfaceStatusResp>(std::string_view);
template std::expected<IpConfigurationMessage, DecodeError> decode<IpConfigurationMessage>(std::string_view);
template std::expected<RouteConfigurationMessage, DecodeError> decode<RouteConfigurationMessage>(
    std::string_view);
template std::expected<DnsConfigureReq, DecodeError> decode<DnsConfigureReq>(std::string_view);
template std::expected<RouteBypass, DecodeError> decode<RouteBypass>(std::string_view);
template std::expected<DaemonControlMessage, DecodeError> decode<DaemonControlMessage>(std::string_view);

// Members appear in the order they are set, as ordered_json keeps insertion order. The private key
// is written whenever it is set, so a caller that must not show it has to clear it first.
nlohmann::ordered_json to_json(const InterfaceConfig& cfg) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = cfg.name;
    if (cfg.private_key) out["private_key"] = *cfg.private_key;
    // Always present, as null when unknown, unlike the other optional members, which are left out.
    out["public_key"] = cfg.public_key ? nlohmann::ordered_json(*cfg.public_key) : nlohmann::ordered_json(nullptr);
    if (cfg.listen_port) out["listen_port"] = *cfg.listen_port;
    return out;
}

// `append_json` writes the same members in the same order by hand; a change here has to be made
// there too.
nlohmann::ordered_json to_json(const PeerConfig& peer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pubkey"] = peer.pubkey;
    if (peer.psk) out["psk"] = *peer.psk;
    if (peer.endpoint) out["endpoint"] = *peer.endpoint;
    out["allowed_ips"] = peer.allowed_ips;  // [] when empty, never null
    if (peer.keepalive) out["keepalive"] = *peer.keepalive;
    if (peer.autoalloc) out["autoalloc"] = *peer.autoalloc;
    if (peer.autoalloc_v4) out["autoalloc_v4"] = *peer.autoalloc_v4;
    if (peer.autoalloc_v6) out["autoalloc_v6"] = *peer.autoalloc_v6;
    return out;
}

namespace {

// A JSON string as the envelope's dump writes it. Keys and addresses need no escaping, so that
// common case is a plain copy; anything else goes through the JSON library.
void append_json_string(std::string& out, const std::string& text) {
    // Read as unsigned char, because bytes from 0x80 up would be negative where char is signed and
    // would miss the last comparison.
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            // `dump` adds the quotes itself. The replace handler puts U+FFFD for invalid UTF-8,
            // where the default would throw.
            out += nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

// Begins with a comma, so it can only follow another member. The name is copied unescaped and must
// be plain text.
template <class N>
void append_member(std::string& out, std::string_view name, N value) {
    out += ",\"";
    out += name;
    out += "\":";
    // Without this branch a bool would come out of std::to_string as 1 or 0, which JSON reads as a
    // number.
    if constexpr (std::is_same_v<N, bool>)
        out += value ? "true" : "false";
    else
        out += std::to_string(value);
}

}  // namespace

void append_json(std::string& out, const PeerConfig& peer) {
    out += "{\"pubkey\":";
    append_json_string(out, peer.pubkey);
    if (peer.psk) {
        out += ",\"psk\":";
        append_json_string(out, *peer.psk);
    }
    if (peer.endpoint) {
        out += ",\"endpoint\":";
        append_json_string(out, *peer.endpoint);
    }
    out += ",\"allowed_ips\":[";
    for (std::size_t i = 0; i < peer.allowed_ips.size(); ++i) {
        // The comma goes before each element but the first, so an empty list comes out as [].
        if (i) out += ',';
        append_json_string(out, peer.allowed_ips[i]);
    }
    out += ']';
    if (peer.keepalive) append_member(out, "keepalive", *peer.keepalive);
    if (peer.autoalloc) append_member(out, "autoalloc", *peer.autoalloc);
    if (peer.autoalloc_v4) append_member(out, "autoalloc_v4", *peer.autoalloc_v4);
    if (peer.autoalloc_v6) append_member(out, "autoalloc_v6", *peer.autoalloc_v6);
    out += '}';
}

// The two-argument form is the hook nlohmann looks up when such a struct is assigned to a JSON
// value; it passes on to the one-argument overload.
void to_json(nlohmann::ordered_json& out, const InterfaceConfig& cfg) { out = to_json(cfg); }
void to_json(nlohmann::ordered_json& out, const PeerConfig& peer) { out = to_json(peer); }

nlohmann::ordered_json to_json(const PeerList& list) {
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    for (const auto& p : list.peers) peers.push_back(to_json(p));
    // nlohmann reads nested braces as an object when each inner list is a pair starting with a
    // string, so this gives {"peers":[...]}, with [] for no peers.
    return nlohmann::ordered_json{{"peers", std::move(peers)}};
}

}  // namespace api::v1::types

namespace api::v1::interface {

// The member is written even when the text is empty, so clients can count on it.
nlohmann::ordered_json to_json(const InterfaceStatusResp& resp) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = resp.status;
    return out;
}

void to_json(nlohmann::ordered_json& out, const InterfaceStatusResp& resp) { out = to_json(resp); }

}  // namespace api::v1::interface

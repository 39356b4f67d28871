#pragma once
// The strict reader behind every JSON request body: a SAX consumer that fills one slot per
// declared member and tells a malformed body (400) from one of the wrong shape (422).
// Internal to the message types.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/types.hpp"

namespace api::v1::types::detail {

using nlohmann::json;

enum class Kind : std::uint8_t { String, StringList, Bool, Unsigned };

struct Field {
    std::string_view name;
    Kind kind;
    bool required;
    std::uint64_t max = 0;  // Unsigned only
};

// What the reader collected for one declared member.
struct Slot {
    bool seen = false;   // the member (or array position) occurred, null included
    bool given = false;  // it carried a non-null value of the right kind
    std::string text;
    std::vector<std::string> list;
    std::uint64_t number = 0;
    bool flag = false;
};

constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

const char* kind_text(Kind kind);

// nlohmann's message minus its exception tag and the "last read" echo, so
// that nothing of the client's body reaches the log.
std::string syntax_detail(const std::exception& ex);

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

    BodyReader(std::span<const Field> fields, std::span<Slot> slots) : fields_(fields), slots_(slots) {}

    bool null() {
        scalar([&](std::size_t f) { slots_[f].seen = true; }, "null");
        return true;
    }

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
                if (expect(f, Kind::Unsigned)) {
                    shape("member \"" + std::string(fields_[f].name) +
                          "\" must be an integer in 0.." + std::to_string(fields_[f].max));
                }
            },
            "a number");
        return true;
    }

    bool string(string_t& value) {
        if (depth_ == 2 && list_ >= 0) {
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
        if (depth_ != 1 || form_ != Form::Object) return true;
        current_ = -1;
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (fields_[f].name != name) continue;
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
        syntax_ = DecodeError{400, syntax_detail(ex)};
        return false;
    }

    // Result after the parser has finished. `parsed` is sax_parse's verdict.
    std::optional<DecodeError> verdict(bool parsed) {
        if (syntax_) return std::move(syntax_);
        if (!parsed) return DecodeError{400, "malformed JSON"};
        if (shape_) return std::move(shape_);
        if (form_ == Form::Array && array_len_ != fields_.size()) {
            return DecodeError{422, "array form holds " + std::to_string(array_len_) + " values, expected " +
                                        std::to_string(fields_.size())};
        }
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
        if (!shape_) shape_ = DecodeError{422, std::move(detail)};
    }

    // Declared member that the value at depth 1 belongs to, or -1.
    int target() {
        if (form_ == Form::Object) return std::exchange(current_, -1);
        std::size_t index = array_len_++;
        if (index >= fields_.size()) return -1;  // the length check reports it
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
        if (value > fields_[f].max) {
            shape("member \"" + std::string(fields_[f].name) + "\" out of range 0.." +
                  std::to_string(fields_[f].max));
            return;
        }
        slots_[f].number = value;
        slots_[f].given = true;
    }

    bool open(bool is_array) {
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
                    list_ = f;
                    slots_[field].given = true;
                } else {
                    mismatch(field);
                }
            }
        } else if (depth_ == 2 && list_ >= 0) {
            shape("member \"" + std::string(fields_[static_cast<std::size_t>(list_)].name) + "\" holds " +
                  (is_array ? "an array" : "an object") + " where a string belongs");
        }
        ++depth_;
        return true;
    }

    bool close() {
        if (--depth_ == 1) list_ = -1;
        return true;
    }

    std::span<const Field> fields_;
    std::span<Slot> slots_;
    std::size_t depth_ = 0;
    Form form_ = Form::None;
    int current_ = -1;
    std::size_t array_len_ = 0;
    int list_ = -1;
    std::optional<DecodeError> shape_;
    std::optional<DecodeError> syntax_;
};

}  // namespace api::v1::types::detail

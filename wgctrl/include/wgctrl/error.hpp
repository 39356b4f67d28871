#pragma once
// Error value of every tunnel-library operation.
#include <expected>
#include <string>

namespace wgctrl::platform_specific::common {

enum class WgErrorKind { BadParameter, DuplicatedEntry, EntryNotFound, Internal };

struct WgError {
    WgErrorKind kind;
    std::string msg;

    static WgError bad_parameter(std::string m) { return {WgErrorKind::BadParameter, std::move(m)}; }
    static WgError duplicated_entry(std::string m) { return {WgErrorKind::DuplicatedEntry, std::move(m)}; }
    static WgError entry_not_found(std::string m) { return {WgErrorKind::EntryNotFound, std::move(m)}; }
    static WgError internal(std::string m) { return {WgErrorKind::Internal, std::move(m)}; }

    // "Bad parameter: <msg>" and friends; what clients see.
    std::string display() const;
    // BadParameter { msg: "<escaped msg>" }; what fatal start-up messages show.
    std::string debug() const;

    bool operator==(const WgError&) const = default;
};

const char* kind_name(WgErrorKind kind);

template <class T>
using WgResult = std::expected<T, WgError>;

inline std::unexpected<WgError> fail(WgError e) { return std::unexpected<WgError>(std::move(e)); }

}  // namespace wgctrl::platform_specific::common

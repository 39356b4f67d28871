#pragma once
// The DNS client service's name-resolution policy in the registry: written in
// one transaction, removed value by value.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "win_types.hpp"

namespace wgctrl::windows_ {

struct RegKeyTag;
using RegKey = RegKeyTag*;       // HKEY
using KtmHandle = void*;         // HANDLE of a transaction
using RegStatus = std::int32_t;  // LSTATUS: 0 or a Win32 error code

// HKEY_LOCAL_MACHINE: a predefined handle, sign-extended from 0x80000002.
inline RegKey hkey_local_machine() {
    return reinterpret_cast<RegKey>(static_cast<std::uintptr_t>(static_cast<std::intptr_t>(
        static_cast<std::int32_t>(0x80000002u))));
}
// INVALID_HANDLE_VALUE.
inline KtmHandle invalid_handle() { return reinterpret_cast<KtmHandle>(static_cast<std::intptr_t>(-1)); }

constexpr Dword kKeyAllAccess = 0xF003F;
constexpr Dword kRegOptionNonVolatile = 0;
constexpr Dword kRegSz = 1;
constexpr Dword kRegDword = 4;
constexpr Dword kRegMultiSz = 7;

// advapi32 (registry), ktmw32 (transactions) and kernel32. A null entry is a
// function the system lacks.
struct RegistryApi {
    RegStatus(HALVANE_WINAPI* create_key_ex)(RegKey key, const char16_t* sub_key, Dword reserved, char16_t* key_class,
                                            Dword options, Dword sam_desired, const void* security_attributes,
                                            RegKey* result, Dword* disposition) = nullptr;
    RegStatus(HALVANE_WINAPI* create_key_transacted)(RegKey key, const char16_t* sub_key, Dword reserved,
                                                    char16_t* key_class, Dword options, Dword sam_desired,
                                                    const void* security_attributes, RegKey* result,
                                                    Dword* disposition, KtmHandle transaction,
                                                    void* extended_parameter) = nullptr;
    RegStatus(HALVANE_WINAPI* set_value_ex)(RegKey key, const char16_t* value_name, Dword reserved, Dword type,
                                           const std::uint8_t* data, Dword data_size) = nullptr;
    RegStatus(HALVANE_WINAPI* delete_value)(RegKey key, const char16_t* value_name) = nullptr;
    RegStatus(HALVANE_WINAPI* delete_tree)(RegKey key, const char16_t* sub_key) = nullptr;
    RegStatus(HALVANE_WINAPI* close_key)(RegKey key) = nullptr;
    KtmHandle(HALVANE_WINAPI* create_transaction)(void* security_attributes, void* uow, Dword create_options,
                                                  Dword isolation_level, Dword isolation_flags, Dword timeout,
                                                  char16_t* description) = nullptr;
    Bool32(HALVANE_WINAPI* commit_transaction)(KtmHandle transaction) = nullptr;
    Bool32(HALVANE_WINAPI* rollback_transaction)(KtmHandle transaction) = nullptr;
    Bool32(HALVANE_WINAPI* close_handle)(KtmHandle handle) = nullptr;
    Dword(HALVANE_WINAPI* get_last_error)() = nullptr;
};

inline constexpr std::u16string_view kDnsCacheParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\DnsCache\\Parameters";
inline constexpr std::u16string_view kDnsPolicyRuleKey = u"DnsPolicyConfig\\{d57d2750-f971-408e-8e55-cfddb37e60ae}";

// Sets the fallback switch and a rule sending every name (".") to `servers`
// (joined by ";"), all or nothing. The error is the system error code.
std::expected<void, SysError> write_dns_policy(const RegistryApi& api, std::string_view servers);

// Removes the switch and the rule; what is not there counts as removed.
std::expected<void, SysError> remove_dns_policy(const RegistryApi& api);

}  // namespace wgctrl::windows_

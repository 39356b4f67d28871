/*
 * Writes and removes the DnsCache policy through the function table in RegistryApi, reporting
 * failures as system error codes. Writing happens inside a kernel transaction: write_keys creates
 * the parameters key and the rule key below it and fills both, after which write_dns_policy closes
 * them and commits, or rolls back if a step failed. Removal uses plain registry calls, first the
 * switch and then the rule's tree. A table entry that is null where a step needs it turns into
 * kErrorProcNotFound instead of a call through a null pointer.
 */
#include "dns_policy.hpp"

#include <vector>

#include "utf16.hpp"

namespace wgctrl::windows_ {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Registry data is little-endian; strings are UTF-16 with their terminating NUL.
Bytes dword_data(std::uint32_t v) {
    // Lowest byte first, whatever the host's order: 8 becomes 08 00 00 00.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

Bytes utf16_data(std::u16string_view units) {
    Bytes out;
    out.reserve(units.size() * 2);
    // Each unit is split by shifting, low byte first, so u'.' (0x002E) gives 2E 00. No terminator
    // is added here; callers include it in the units.
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

Bytes sz_data(std::string_view text) {
    std::u16string units = utf8_to_utf16(text);
    units.push_back(u'\0');
    return utf16_data(units);
}

// Tells "nothing there to remove" from a real failure; removal treats both codes as success.
bool not_found(RegStatus rc) {
    return rc == static_cast<RegStatus>(kErrorFileNotFound) || rc == static_cast<RegStatus>(kErrorPathNotFound);
}

// Call it straight after the failing function, as a later system call may overwrite the thread's
// code. Without the table entry it gives 0, which callers still wrap in std::unexpected, so it
// remains an error, only without a reason.
SysError last_error(const RegistryApi& api) { return api.get_last_error ? api.get_last_error() : 0; }

struct Value {
    const char16_t* name;
    Dword type;
    Bytes data;
};

RegStatus set_value(const RegistryApi& api, RegKey key, const Value& v) {
    if (!api.set_value_ex) return static_cast<RegStatus>(kErrorProcNotFound);
    // The size is in bytes, not in UTF-16 units, which is why the data is kept as a byte vector.
    return api.set_value_ex(key, v.name, 0, v.type, v.data.data(), static_cast<Dword>(v.data.size()));
}

RegStatus create_key(const RegistryApi& api, RegKey parent, std::u16string_view path, KtmHandle tx,
                     RegKey& out) {
    if (!api.create_key_transacted) return static_cast<RegStatus>(kErrorProcNotFound);
    // A string_view promises no terminating NUL, but the API reads up to one, hence the copy.
    const std::u16string sub(path);
    const RegStatus rc = api.create_key_transacted(parent, sub.c_str(), 0, nullptr, kRegOptionNonVolatile,
                                                   kKeyAllAccess, nullptr, &out, nullptr, tx, nullptr);
    // A null `out` after failure lets close_key run on it without harm.
    if (rc != 0) out = nullptr;  // nothing to close
    return rc;
}

void close_key(const RegistryApi& api, RegKey& key) {
    if (key && api.close_key) api.close_key(key);
    // Nulling the caller's handle makes a second close a no-op.
    key = nullptr;
}

// Steps inside the transaction; the keys opened are left for the caller to close.
RegStatus write_keys(const RegistryApi& api, KtmHandle tx, std::string_view servers, RegKey& params, RegKey& rule) {
    // The order matters: the rule key is created relative to `params`, so that handle must be open
    // first. The first failing step ends the function, leaving a later handle null.
    if (RegStatus rc = create_key(api, hkey_local_machine(), kDnsCacheParametersKey, tx, params)) return rc;
    if (RegStatus rc = set_value(api, params, {u"DnsSecureNameQueryFallback", kRegDword, dword_data(1)})) return rc;
    if (RegStatus rc = create_key(api, params, kDnsPolicyRuleKey, tx, rule)) return rc;
    const Value values[] = {
        {u"ConfigOptions", kRegDword, dword_data(8)},
        {u"GenericDNSServers", kRegSz, sz_data(servers)},
        {u"IPSECCARestriction", kRegSz, sz_data("")},
        {u"Name", kRegMultiSz, utf16_data(std::u16string_view(u".\0\0", 3))},  // one string, then the list's end
        {u"Version", kRegDword, dword_data(2)},
    };
    // One refused value abandons the rest; the caller's rollback undoes those already set.
    for (const auto& v : values)
        if (RegStatus rc = set_value(api, rule, v)) return rc;
    return 0;
}

}  // namespace

std::expected<void, SysError> write_dns_policy(const RegistryApi& api, std::string_view servers) {
    if (!api.create_transaction) return std::unexpected(kErrorProcNotFound);
    KtmHandle tx = api.create_transaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    // Failure is INVALID_HANDLE_VALUE here, not null, so a null check would miss it.
    if (tx == invalid_handle()) return std::unexpected(last_error(api));

    RegKey params = nullptr, rule = nullptr;
    std::expected<void, SysError> result;
    // On both paths the keys are closed, child before parent, before the transaction is ended.
    if (RegStatus rc = write_keys(api, tx, servers, params, rule); rc != 0) {
        close_key(api, rule);
        close_key(api, params);
        result = std::unexpected(static_cast<SysError>(rc));
        // A failed rollback is the graver news: the transaction may linger.
        if (!api.rollback_transaction)
            result = std::unexpected(kErrorProcNotFound);
        else if (!api.rollback_transaction(tx))
            result = std::unexpected(last_error(api));
    } else {
        close_key(api, rule);
        close_key(api, params);
        if (!api.commit_transaction)
            result = std::unexpected(kErrorProcNotFound);
        else if (!api.commit_transaction(tx))
            result = std::unexpected(last_error(api));
    }
    // Reached after success and failure alike, since the branches above only set `result` and do
    // not return.
    if (api.close_handle) api.close_handle(tx);
    return result;
}

std::expected<void, SysError> remove_dns_policy(const RegistryApi& api) {
    if (!api.create_key_ex) return std::unexpected(kErrorProcNotFound);
    const std::u16string params_path(kDnsCacheParametersKey);
    RegKey params = nullptr;
    // Opens the key, or creates it if absent, so a missing parameters key is no error here.
    if (RegStatus rc = api.create_key_ex(hkey_local_machine(), params_path.c_str(), 0, nullptr, kRegOptionNonVolatile,
                                         kKeyAllAccess, nullptr, &params, nullptr))
        return std::unexpected(static_cast<SysError>(rc));

    RegStatus rc = api.delete_value ? api.delete_value(params, u"DnsSecureNameQueryFallback")
                                    : static_cast<RegStatus>(kErrorProcNotFound);
    // An absent switch must not keep the rule from being removed. Any other error skips the tree,
    // and `rc` carries it to the final check.
    if (rc == 0 || not_found(rc)) {
        const std::u16string rule_path(kDnsPolicyRuleKey);
        // Deletes the rule's own key with all below it; its parent DnsPolicyConfig stays, as other
        // rules may live there.
        rc = api.delete_tree ? api.delete_tree(params, rule_path.c_str()) : static_cast<RegStatus>(kErrorProcNotFound);
    }
    close_key(api, params);
    if (rc != 0 && !not_found(rc)) return std::unexpected(static_cast<SysError>(rc));
    return {};
}

}  // namespace wgctrl::windows_

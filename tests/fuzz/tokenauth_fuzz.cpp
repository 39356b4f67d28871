// The stored-hash parser and the Authorization check. Input: "<stored hash>\n<header value>...",
// the header values separated by NUL bytes.
// A stored hash whose parameters are cheap enough is also verified, so the verifier sees every
// parameter set the parser lets through; dear ones are skipped to keep the fuzzer fast.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/tokenauth.hpp"

namespace {

using namespace api::tokenauth;

const std::string& cheap_hash() {
    static const std::string hash = [] {
        if (sodium_init() < 0) std::abort();
        std::array<char, crypto_pwhash_STRBYTES> out{};
        if (crypto_pwhash_str_alg(out.data(), "key", 3, 1, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0) std::abort();
        return std::string(out.data());
    }();
    return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const std::string_view stored = input.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

    std::vector<std::string_view> values;
    while (!rest.empty() || values.empty()) {
        const auto nul = rest.find('\0');
        values.push_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    for (auto v : values) {
        auto key = presented_key(v);
        if (key && key->find('\n') != std::string_view::npos) std::abort();
        if (key && v.substr(v.size() - key->size()) != *key) std::abort();  // a suffix of the value
    }

    if (auto phc = parse_phc(stored)) {
        if (phc->t_cost == 0 || phc->parallelism == 0 || phc->salt.size() < 8 || phc->hash.size() < 4) std::abort();
        if (phc->m_cost <= 64 && phc->t_cost <= 2 && phc->hash.size() <= 64) (void)verify_key(*phc, values.front());
    }

    // The real check against a real, cheap hash: only the exact key, alone, passes.
    AuthKeyProvider provider{cheap_hash()};
    const auto result = check_api_key(&provider, values);
    if (result == AuthResult::InternalError) std::abort();
    const bool exact = values.size() == 1 && (values[0] == "key" || values[0] == "Bearer key");
    if ((result == AuthResult::Ok) != exact) std::abort();
    return 0;
}

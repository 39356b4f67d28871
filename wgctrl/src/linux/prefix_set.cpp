#include "prefix_set.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace wgctrl::linux_ {

std::size_t PrefixHash::operator()(const IpPrefix& p) const noexcept {
    static const auto secret = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        const int ready = sodium_init();
        (void)ready;
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char in[18];
    std::memcpy(in, p.address.bytes.data(), 16);
    in[16] = p.address.v6 ? 1 : 0;
    in[17] = p.length;
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, in, sizeof in, secret.data());
    std::size_t h = 0;
    std::memcpy(&h, out, sizeof h < sizeof out ? sizeof h : sizeof out);
    return h;
}

}  // namespace wgctrl::linux_

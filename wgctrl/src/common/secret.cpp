/*
 * Wipes key material through sodium_memzero, which the compiler may not optimise away, also when a
 * SecretString grows or is cut short.
 */
#include "secret.hpp"

#include <sodium.h>

#include <algorithm>

namespace wgctrl::platform_specific::common {

void scrub(void* data, std::size_t size) noexcept {
    if (size != 0) sodium_memzero(data, size);
}

void scrub(std::string& s) noexcept {
    // resize() within the capacity never reallocates; it makes every owned byte addressable.
    s.resize(s.capacity());
    scrub(s.data(), s.size());
    s.clear();
}

char* SecretString::extend(std::size_t n) {
    const std::size_t old = s_.size();
    if (old + n > s_.capacity()) {
        std::string bigger;
        // Room for both the append here and the resize below, so neither reallocates and leaves an
        // unwiped copy behind.
        bigger.reserve(std::max(old + n, 2 * s_.capacity()));
        bigger.append(s_);
        scrub(s_);
        s_.swap(bigger);
    }
    s_.resize(old + n);
    return s_.data() + old;
}

void SecretString::truncate(std::size_t size) {
    if (size >= s_.size()) return;
    // Wiped while still part of the string; after the resize these bytes lie past its end.
    scrub(s_.data() + size, s_.size() - size);
    s_.resize(size);
}

}  // namespace wgctrl::platform_specific::common

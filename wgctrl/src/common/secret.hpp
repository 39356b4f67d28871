#pragma once
// Buffers that held key material are wiped before their memory goes back to the allocator.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace wgctrl::platform_specific::common {

// Zeroes every byte the string owns (its whole capacity, the short-string buffer too)
// and leaves it empty.
void scrub(std::string& s) noexcept;
void scrub(void* data, std::size_t size) noexcept;

// A string that is scrubbed when it is destroyed, moved from or grown: for texts that
// carry keys (UAPI requests and replies).
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : s_(std::move(s)) {}
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { scrub(o.s_); }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            scrub(s_);
            s_ = std::move(o.s_);
            scrub(o.s_);
        }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { scrub(s_); }

    const std::string& str() const { return s_; }
    std::string_view view() const { return s_; }
    std::size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }

    // Makes the text n bytes longer and returns where the new bytes start. When the
    // buffer has to move, the old one is scrubbed before it is freed.
    char* extend(std::size_t n);
    // Drops the text after `size` bytes.
    void truncate(std::size_t size);

private:
    std::string s_;
};

}  // namespace wgctrl::platform_specific::common

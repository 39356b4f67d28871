// Interface names on their way to the driver as UTF-16: accepted names are short enough and free
// of NUL and carry the same text; refused ones get one of the two messages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "windows/utf16.hpp"

namespace nt = wgctrl::windows_;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    auto encoded = nt::encode_adapter_name(name);
    if (encoded) {
        if (encoded->size() >= nt::kMaxAdapterNameUnits || encoded->find(u'\0') != std::u16string::npos) std::abort();
        if (nt::utf16_to_utf8(*encoded) != nt::utf8_lossy(name)) std::abort();
    } else {
        const std::string& msg = encoded.error();
        if (!msg.starts_with("nul value found at position ") && !msg.starts_with("Length too large. Size: "))
            std::abort();
    }
    // Whatever comes back from the library must convert without tripping anything.
    std::u16string units(reinterpret_cast<const char16_t*>(data), size / 2);
    (void)nt::utf16_to_utf8(units);
    return 0;
}

/*
 * Builds an interface for a name, taking the implementation from the environment when the variable
 * is set and from the option defaults otherwise. A failed creation passes its error on unchanged.
 */
#include <cstdlib>

#include "uapi_interface.hpp"

namespace wgctrl::platform_specific::common {

WgError listen_port_in_use() {
    return WgError::internal("Failed to configure interface: UAPI set refused: errno=-98 (Address already in use)");
}

WgResult<std::unique_ptr<WgInterface>> create_interface(const std::string& name) {
    linux_::CreateOptions options;
    if (const char* impl = std::getenv("WG_USERSPACE_IMPLEMENTATION")) options.implementation = impl;
    auto made = linux_::WgUapiInterface::create(name, options);
    if (!made) return fail(made.error());
    return std::unique_ptr<WgInterface>(std::move(*made));
}

}  // namespace wgctrl::platform_specific::common

#pragma once
// Which address a client is seen from, taking proxy headers into account.
#include <optional>
#include <string_view>

#include "wgctrl/text.hpp"

namespace api {

using wgctrl::platform_specific::common::IpAddress;

// Documentation, private, loopback, link-local and unspecified ranges.
bool is_special_address(const IpAddress& a);

// remote: the connection's peer; forwarded_for: the first x-forwarded-for value;
// real_ip: the X-Real-IP value. Nothing when no address can be determined.
std::optional<IpAddress> client_address(const std::optional<IpAddress>& remote,
                                        std::optional<std::string_view> forwarded_for,
                                        std::optional<std::string_view> real_ip);

struct MyipTexts {
    std::optional<std::string> ipv4;
    std::string ipv6;
};

MyipTexts myip_texts(const IpAddress& a);

}  // namespace api

#pragma once
// Values the daemon and its clients agree on.
#include <cstdint>
#include <string_view>

namespace api::v1 {

// Identification text the heartbeat answers with: "0x" and 18 lower-case hex digits.
inline constexpr std::string_view kHeartbeatMagic = "0x6a1f0c3e9b7d52a48e";
// Code a client sends to stop the daemon.
inline constexpr std::uint32_t kShutdownCode = 0x48A1F00Du;

static_assert(kHeartbeatMagic.size() == 20);

}  // namespace api::v1

#pragma once
// WgInterface on Windows: one WireGuard NT adapter driven through wireguard.dll.
// The backend owns the configuration and rewrites all of it on every change.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config_buffer.hpp"
#include "ip_helper.hpp"
#include "os_error.hpp"
#include "wgctrl/interface.hpp"
#include "wireguard_api.hpp"

namespace wgctrl::windows_ {

// What creating an interface needs from the system; the glue fills it from the
// real libraries, tests from fakes.
struct NtEnvironment {
    WgNtLoader load_library;
    // 16 bytes from a cryptographically secure source; false when it failed.
    std::function<bool(std::span<std::uint8_t, 16>)> random_guid;
    IpHelperApi ip_helper;
    OsMessage os_message;
    // Whether this process has registered the driver logger yet.
    std::atomic<bool>* logger_registered = nullptr;
};

// Handed to WireGuardCreateAdapter first, before the interface name.
inline constexpr const char16_t* kAdapterProductText = u"Halvane VPN";

class WgNtInterface final : public wgc::WgInterface {
public:
    static wgc::WgResult<std::unique_ptr<WgNtInterface>> create(const std::string& name, const NtEnvironment& env);
    ~WgNtInterface() override;

    wgc::WgResult<void> configure(const wgc::WgInterfaceSettings& settings) override;
    wgc::WgResult<void> add_peer(const wgc::WgPeerConfig& peer) override;
    std::vector<wgc::WgPeerConfig> list_peers() override;
    wgc::WgResult<wgc::WgPeerConfig> find_peer(const std::string& pubkey) override;
    wgc::WgResult<void> remove_peer(const std::string& pubkey) override;
    bool is_up() override { return up_flag_; }
    wgc::WgResult<std::vector<wgc::PeerStatus>> get_peer_status() override;
    std::string get_luid() override;
    bool up() override;
    bool down() override;
    wgc::WgResult<void> set_addresses(const std::vector<std::string>& addresses) override;

    const NtDesiredConfig& desired_config() const { return desired_; }

private:
    WgNtInterface(std::unique_ptr<WgNtLibrary> library, WgNtAdapterHandle adapter, const NtEnvironment& env);
    const WgNtApi& api() const { return library_->api(); }
    // Hands desired_config to the driver as it is.
    wgc::WgResult<void> send_config();
    // Rebuilds desired_config's peers from peer_map, then sends.
    wgc::WgResult<void> apply();
    std::uint64_t luid() const;

    std::unique_ptr<WgNtLibrary> library_;
    WgNtAdapterHandle adapter_;
    IpHelperApi ip_helper_;
    OsMessage os_message_;
    NtDesiredConfig desired_;
    std::map<wgc::Key, NtPeerEntry> peer_map_;
    bool up_flag_ = false;
};

}  // namespace wgctrl::windows_

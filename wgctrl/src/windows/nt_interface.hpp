#pragma once
// WgInterface on Windows: one WireGuard NT adapter driven through wireguard.dll.
// The backend owns the configuration: `configure` writes it whole, a peer change
// sends only that peer (a batch of changes only those peers, in one call), so
// every other peer keeps its session.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config_buffer.hpp"
#include "config_reader.hpp"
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
    // The calling thread's last system error (GetLastError).
    SysError(HALVANE_WINAPI* last_error)() = nullptr;
};

// The adapters' tunnel type, handed to WireGuardCreateAdapter after the name.
inline constexpr const char16_t* kAdapterTunnelType = u"Halvane VPN";

// Reads of the driver's configuration, each sized by the answer before: the
// configuration may grow between two calls, but not forever.
inline constexpr int kConfigReadAttempts = 5;
// The most a configuration read may ask for: over a million peers' worth. A larger size is
// a driver fault, refused rather than allocated.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{256} << 20;

class WgNtInterface final : public wgc::WgInterface {
public:
    static wgc::WgResult<std::unique_ptr<WgNtInterface>> create(const std::string& name, const NtEnvironment& env);
    ~WgNtInterface() override;

    wgc::WgResult<void> configure(const wgc::WgInterfaceSettings& settings) override;
    wgc::WgResult<void> add_peer(const wgc::WgPeerConfig& peer) override;
    std::vector<wgc::WgPeerConfig> list_peers() override;
    wgc::WgResult<wgc::WgPeerConfig> find_peer(const std::string& pubkey) override;
    wgc::WgResult<void> remove_peer(const std::string& pubkey) override;
    // One WireGuardSetConfiguration for the whole batch, removals of unknown keys
    // included; a whole rewrite instead when one is owed. When the driver refuses
    // it, the driver is read back and peer_map keeps, of the batch's peers, those
    // it holds; the next change writes the whole configuration.
    wgc::WgResult<void> apply_peer_changes(const wgc::PeerChanges& changes) override;
    bool is_up() override { return up_flag_; }
    wgc::WgResult<std::vector<wgc::PeerStatus>> get_peer_status() override;
    // What the driver holds now, walked; its counters and handshakes included.
    wgc::WgResult<std::vector<NtPeerReport>> read_driver_peers();
    std::string get_luid() override;
    bool up() override;
    bool down() override;
    wgc::WgResult<void> set_addresses(const std::vector<std::string>& addresses) override;
    // False for an adapter that was there before and was only opened.
    bool created() const override { return created_; }
    // The adapter is still there: the driver answers for it, or opening it by name finds it.
    // A driver answer that fails while the adapter is there is no fault of the adapter.
    wgc::WgResult<void> check() override;

    const NtDesiredConfig& desired_config() const { return desired_; }

private:
    WgNtInterface(std::unique_ptr<WgNtLibrary> library, WgNtAdapterHandle adapter, const NtEnvironment& env,
                  std::u16string name, bool created);
    const WgNtApi& api() const { return library_->api(); }
    wgc::WgResult<void> send(const NtConfigBuffer& buffer);
    // The whole configuration: key, port and every peer of peer_map, replacing the
    // driver's peer set.
    wgc::WgResult<void> apply();
    std::uint64_t luid() const;
    using PeerMap = std::map<wgc::Key, NtPeerEntry>;
    void forget(PeerMap::iterator it);
    // A map node taken out of peer_map, with its record bytes.
    PeerMap::node_type take(PeerMap::iterator it);
    void put_back(PeerMap::node_type node);

    std::unique_ptr<WgNtLibrary> library_;
    WgNtAdapterHandle adapter_;
    IpHelperApi ip_helper_;
    OsMessage os_message_;
    SysError(HALVANE_WINAPI* last_error_)() = nullptr;
    NtDesiredConfig desired_;  // its peers only while apply() writes them
    PeerMap peer_map_;
    std::size_t peer_bytes_ = 0;  // peer_map's records in the driver's layout
    std::size_t read_size_ = 0;   // what the last configuration read needed
    // A change the driver refused may have left it disagreeing with peer_map;
    // the next change writes the whole configuration.
    bool resync_needed_ = false;
    bool up_flag_ = false;
    std::u16string name_;
    bool created_ = true;
};

}  // namespace wgctrl::windows_

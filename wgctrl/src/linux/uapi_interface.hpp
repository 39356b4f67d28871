#pragma once
// WgInterface on Linux: a userspace WireGuard implementation driven over its
// UAPI socket, with the link, addresses and routes set through rtnetlink.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prefix_set.hpp"
#include "rtnetlink.hpp"
#include "uapi_client.hpp"
#include "wgctrl/interface.hpp"
#include "wgctrl/text.hpp"

namespace wgctrl::linux_ {

namespace wgc = wgctrl::platform_specific::common;

// Why `name` cannot be a Linux interface name we hand to a child process and
// use in a socket path; nullopt when it can.
std::optional<std::string> interface_name_problem(std::string_view name);

// Peer table hash: SipHash over the key bytes with a per-process secret, so
// clients cannot line keys up in one bucket.
struct KeyHash {
    std::size_t operator()(const wgc::Key& key) const noexcept;
};

struct StoredPeer {
    std::optional<wgc::Key> psk;
    std::optional<wgc::SocketAddress> endpoint;
    std::vector<wgc::IpPrefix> allowed_ips;
    std::optional<std::uint16_t> keepalive;
};

struct CreateOptions {
    std::string implementation;                      // path of the userspace implementation
    std::string socket_dir = "/var/run/wireguard";
    std::chrono::milliseconds start_timeout{5000};
    // How long check() waits for the UAPI socket's answer.
    std::chrono::milliseconds check_timeout{1000};
    UapiLimits uapi;
};

class WgUapiInterface final : public wgc::WgInterface {
public:
    // Opens the interface if its socket answers, else starts the implementation.
    // An opened interface is left in place when the object goes: only what this
    // object created (link, process, socket file) is removed.
    static wgc::WgResult<std::unique_ptr<WgUapiInterface>> create(const std::string& name,
                                                                 const CreateOptions& options);
    // Drives an already running UAPI endpoint; no process or link of its own
    // (ifindex 0: link operations fail). Used by tests and tools.
    static std::unique_ptr<WgUapiInterface> attach(std::string name, std::string socket_path, int ifindex,
                                                   UapiLimits limits = {});

    ~WgUapiInterface() override;

    wgc::WgResult<void> configure(const wgc::WgInterfaceSettings& settings) override;
    wgc::WgResult<void> add_peer(const wgc::WgPeerConfig& peer) override;
    std::vector<wgc::WgPeerConfig> list_peers() override;
    wgc::WgResult<wgc::WgPeerConfig> find_peer(const std::string& pubkey) override;
    wgc::WgResult<void> remove_peer(const std::string& pubkey) override;
    wgc::WgResult<void> apply_peer_changes(const wgc::PeerChanges& changes) override;
    bool is_up() override { return up_flag_; }
    wgc::WgResult<std::vector<wgc::PeerStatus>> get_peer_status() override;
    std::string get_luid() override { return std::to_string(ifindex_); }
    bool up() override;
    bool down() override;
    wgc::WgResult<void> set_addresses(const std::vector<std::string>& addresses) override;

    // False when the interface was running before and this object only opened it.
    bool created() const override { return owns_link_; }
    // Our process still runs, the link is there and up when asked to be, the UAPI socket answers.
    wgc::WgResult<void> check() override;
    void watch(FaultHint on_fault) override;

    pid_t child_pid() const { return pid_; }

private:
    WgUapiInterface(std::string name, std::string socket_path, int ifindex, pid_t pid, bool owns_link,
                    UapiLimits limits, std::string implementation = {},
                    std::chrono::milliseconds check_timeout = std::chrono::milliseconds(1000));
    wgc::WgPeerConfig render(const wgc::Key& key, const StoredPeer& peer) const;
    // Puts the addresses and peer routes in place: routes through this link (an
    // existing one counts only if it is there, through this link), then the
    // addresses the link lacks, then the MTU. ENETDOWN leaves routes for the next
    // up(). Returns the failing step's error.
    wgc::WgResult<void> apply_addressing(const std::vector<wgc::IpPrefix>& addresses,
                                         const std::vector<wgc::IpPrefix>& routes);
    bool link_present() const;
    // "wireguard-go (pid 42)", for fault texts.
    std::string process_text() const;

    std::string name_;
    std::string socket_path_;
    int ifindex_ = 0;
    pid_t pid_ = -1;         // the implementation when this object started it in the foreground
    bool owns_link_ = false;
    bool up_flag_ = false;
    // up_flag_ as the fault watch reads it, from its own thread.
    std::shared_ptr<std::atomic<bool>> want_up_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t watch_id_ = 0;
    bool hung_ = false;  // check() found it not answering: it is not asked to end, it is ended
    std::string implementation_;  // what runs the tunnel, for fault texts
    UapiClient client_;
    std::unique_ptr<Rtnl> rtnl_;
    std::unordered_map<wgc::Key, StoredPeer, KeyHash> peers_;
    std::chrono::milliseconds check_timeout_;
    PrefixSet addresses_;                    // every address asked for, for up() to restore
    std::vector<wgc::IpPrefix> peer_routes_;   // the peer routes of the last set_addresses
};

}  // namespace wgctrl::linux_

#pragma once
// The tunnel interface object, its records and its factory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wgctrl/error.hpp"

namespace wgctrl::platform_specific::common {

struct WgInterfaceSettings {
    std::string private_key;                // standard base64 of 32 bytes
    std::optional<std::uint16_t> listen_port;
};

struct WgPeerConfig {
    std::string pubkey;                     // standard base64 of 32 bytes
    std::optional<std::string> psk;
    std::optional<std::string> endpoint;    // "1.2.3.4:51820" or "[::1]:51820"
    std::vector<std::string> allowed_ips;   // CIDR texts
    std::optional<std::uint16_t> keepalive;

    bool operator==(const WgPeerConfig&) const = default;
};

struct PeerTrafficStat {
    std::string pubkey;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    bool operator==(const PeerTrafficStat&) const = default;
};

// One peer as the tunnel reports it now.
struct PeerStatus {
    std::string pubkey;
    std::optional<std::string> endpoint;  // current (possibly roamed); none when the tunnel knows none
    std::uint64_t last_handshake = 0;     // seconds since the Unix epoch; 0: never
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    bool operator==(const PeerStatus&) const = default;
};

// Peer changes sent to the tunnel together. Each key appears at most once across both
// lists. A `set` peer is added, or, when the tunnel has it, takes these settings in place
// (allowed IPs replaced; no preshared key or keepalive clears them; no endpoint leaves the
// tunnel's current one, as roaming would) without losing its session.
struct PeerChanges {
    std::vector<WgPeerConfig> set;
    std::vector<std::string> remove;  // public keys

    bool empty() const { return set.empty() && remove.empty(); }
};

// The checks every backend makes before sending a peer, with the texts add_peer answers:
// a public key, preshared key and endpoint that parse. Allowed IPs that do not parse are
// left out by the backends, as add_peer does.
WgResult<void> check_peer(const WgPeerConfig& peer);

// {"pubkey":...,"rx_bytes":...,"tx_bytes":...}, members in that order.
std::string to_json(const PeerTrafficStat& stat);

// "running" / "stopped".
const char* state_text(bool up);

// One tunnel interface. Not thread-safe: callers serialise access (the API holds a
// per-interface lock around every call). Destruction releases the system interface.
class WgInterface {
public:
    virtual ~WgInterface() = default;

    virtual WgResult<void> configure(const WgInterfaceSettings& settings) = 0;
    virtual WgResult<void> add_peer(const WgPeerConfig& peer) = 0;
    virtual std::vector<WgPeerConfig> list_peers() = 0;
    virtual WgResult<WgPeerConfig> find_peer(const std::string& pubkey) = 0;
    virtual WgResult<void> remove_peer(const std::string& pubkey) = 0;
    // Every change in one tunnel call; no call for an empty batch. Peers must pass
    // check_peer. A removal is sent even for a key the backend does not know: after a
    // refusal the caller may know of peers the backend lost track of, and the tunnel
    // accepts removing one it lacks. A backend that owes the tunnel a whole rewrite makes
    // it with the next non-empty batch, whatever the batch holds.
    // When the tunnel refuses, list_peers afterwards tells what it holds as far as the
    // backend could read it back; unread, the backend keeps what it had before the call
    // and forgets the batch's new peers, which the tunnel may hold all the same.
    virtual WgResult<void> apply_peer_changes(const PeerChanges& changes) = 0;
    virtual bool is_up() = 0;
    // One read of the tunnel's per-peer state: counters, handshake, endpoint.
    virtual WgResult<std::vector<PeerStatus>> get_peer_status() = 0;
    // The counters of get_peer_status.
    virtual WgResult<std::vector<PeerTrafficStat>> get_traffic_stats();
    virtual std::string get_luid() = 0;
    virtual bool up() = 0;
    virtual bool down() = 0;
    virtual WgResult<void> set_addresses(const std::vector<std::string>& addresses) = 0;

    // Supervision. False for an interface this object found in the system rather than made:
    // it is driven, but left as found and never rebuilt.
    virtual bool created() const { return true; }
    // Whether the tunnel is still whole (its process, its link in the state asked for, its
    // control channel): the fault when not. One short round trip at most.
    virtual WgResult<void> check() { return {}; }
    // Faults the system announces (a process that ended, a link removed or set down by
    // someone else) are told to `on_fault` at once, from another thread, perhaps more than
    // once and perhaps late: a hint for check(), which decides. One watcher per object; none
    // is called once the object is gone.
    using FaultHint = std::function<void(const std::string& what)>;
    virtual void watch(FaultHint on_fault) { (void)on_fault; }
};

// What configure fails with on this platform when the listen port is bound elsewhere; the API
// answers the same when another of its interfaces holds the port.
WgError listen_port_in_use();

// The platform's factory: a new interface that exists in the system, down, without
// key and peers. Fails only with Internal.
WgResult<std::unique_ptr<WgInterface>> create_interface(const std::string& name);

}  // namespace wgctrl::platform_specific::common

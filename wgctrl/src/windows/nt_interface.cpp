/*
 * Drives one WireGuard adapter through the driver library's function table and keeps a map of its
 * peers as the record of what the driver should hold. A change updates the map, is turned into a
 * config buffer and goes out through send; if the driver refuses it, the map entry is dropped or
 * settled and resync_needed_ makes the next peer change rewrite everything through apply.
 * peer_bytes_ follows the map so that a read of the driver's configuration starts with a fitting
 * buffer. Status comes from the driver, while peer listings and lookups come from the map. Key
 * material is wiped as soon as its holder is done with it.
 */
#include "nt_interface.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>

#include "adapter_addressing.hpp"
#include "utf16.hpp"
#include "winlog.hpp"

namespace wgctrl::windows_ {

namespace {

using wgc::WgError;
using wgc::fail;

constexpr const char* kSetConfigFailed = "WireGuardSetConfiguration failed";
constexpr const char* kGetConfigFailed = "WireGuardGetConfiguration failed";

// sodium_memzero is used because a plain memset on memory that is about to die may be optimized
// away, leaving the key behind.
void wipe(wgc::Key& key) { sodium_memzero(key.data(), key.size()); }
void wipe(std::optional<wgc::Key>& key) {
    if (key) wipe(*key);
}

// Registers the driver logger once per process, right before the first call
// that could make the driver talk.
void register_logger(const WgNtApi& api, std::atomic<bool>* registered) {
    // With a null flag there is nothing to remember the registration by, so the callback is set
    // again on each call.
    if (registered && registered->load()) return;
    api.set_logger(&wireguard_log_callback);
    if (registered) registered->store(true);
}

// Turns a stored entry back into the text form clients use. The preshared key is included in the
// result, and stays unset when the peer has none.
wgc::WgPeerConfig render(const NtPeerEntry& peer) {
    wgc::WgPeerConfig out;
    out.pubkey = wgc::encode_key(peer.public_key);
    if (peer.preshared_key) out.psk = wgc::encode_key(*peer.preshared_key);
    out.endpoint = peer.endpoint.to_string();
    out.allowed_ips.reserve(peer.allowed_ips.size());
    for (const auto& p : peer.allowed_ips) out.allowed_ips.push_back(p.to_string());
    out.keepalive = peer.keepalive;
    return out;
}

}  // namespace

// Takes over both the module and the open adapter handle; the destructor gives them back. The name
// is kept because check needs it to look the adapter up again.
WgNtInterface::WgNtInterface(std::unique_ptr<WgNtLibrary> library, WgNtAdapterHandle adapter,
                             const NtEnvironment& env, std::u16string name, bool created)
    : library_(std::move(library)),
      adapter_(adapter),
      ip_helper_(env.ip_helper),
      os_message_(env.os_message),
      last_error_(env.last_error),
      name_(std::move(name)),
      created_(created) {}

// Opens an adapter of that name if there is one and creates it otherwise; created() later tells
// the two apart. Ownership of the library passes to the new object only once a handle has been
// obtained.
wgc::WgResult<std::unique_ptr<WgNtInterface>> WgNtInterface::create(const std::string& name,
                                                                   const NtEnvironment& env) {
    // A failed creation drops `library`, which releases the module; the next
    // creation loads it afresh.
    std::unique_ptr<WgNtLibrary> library = env.load_library ? env.load_library() : nullptr;
    if (!library)
        write_log(spdlog::level::err, log_target::kInterface,
                  "wireguard.dll cannot be loaded: copy the WireGuard NT driver's wireguard.dll (amd64) into the "
                  "program's folder");
    // Later code calls through the function table without testing its pointers, so an incomplete
    // table has to be refused here.
    if (!library || !is_complete(library->api())) return fail(WgError::internal("Failed to load Wireguard DLL"));
    // The reference outlives the std::move(library) below: moving the unique_ptr hands over the
    // pointer, and the library object stays where it is.
    const WgNtApi& api = library->api();

    auto wide_name = encode_adapter_name(name);
    if (wide_name) {
        register_logger(api, env.logger_registered);
        if (WgNtAdapterHandle existing = api.open_adapter(wide_name->c_str()))
            return std::unique_ptr<WgNtInterface>(
                new WgNtInterface(std::move(library), existing, env, std::move(*wide_name), false));
    }

    // Open failed quietly; creating reports its own errors.
    if (!wide_name) return fail(WgError::internal(wide_name.error()));
    // The GUID is drawn only on the creation path, since an adapter that could be opened already
    // has its identity.
    std::array<std::uint8_t, 16> guid{};
    if (!env.random_guid || !env.random_guid(guid)) return fail(WgError::internal("Failed to crate adapter"));
    register_logger(api, env.logger_registered);
    // The name first: it is what WireGuardOpenAdapter finds the adapter by.
    WgNtAdapterHandle created = api.create_adapter(wide_name->c_str(), kAdapterTunnelType, guid.data());
    if (!created) return fail(WgError::internal("Failed to crate adapter"));
    return std::unique_ptr<WgNtInterface>(
        new WgNtInterface(std::move(library), created, env, std::move(*wide_name), true));
}

wgc::WgResult<void> WgNtInterface::check() {
    // The reported state is not looked at: an adapter that is down still counts as present, and
    // only whether the call succeeds matters.
    std::int32_t state = kWgNtAdapterDown;
    if (api().get_adapter_state(adapter_, &state)) return {};
    // The handle no longer answers: the device was removed, or the driver restarted.
    if (WgNtAdapterHandle found = api().open_adapter(name_.c_str())) {
        // This handle served only to prove that the name resolves. It is closed at once, and
        // adapter_ stays as it was.
        api().close_adapter(found);
        return {};
    }
    return fail(WgError::internal("adapter " + utf16_to_utf8(name_) + " is gone"));
}

// The adapter must be closed before the library is released, because close_adapter is code inside
// that module. Wiping the map is enough for the preshared keys, as desired_.peers is empty outside
// apply.
WgNtInterface::~WgNtInterface() {
    api().close_adapter(adapter_);
    wipe(desired_.private_key);
    for (auto& [key, peer] : peer_map_) wipe(peer.preshared_key);
    library_.reset();
}

wgc::WgResult<void> WgNtInterface::send(const NtConfigBuffer& buffer) {
    // The driver takes a 32-bit length. Without this test the cast below would cut a larger size
    // down and pass a length that does not match the buffer.
    if (buffer.size() > std::numeric_limits<Dword>::max()) return fail(WgError::internal(kSetConfigFailed));
    if (!api().set_configuration(adapter_, buffer.data(), static_cast<Dword>(buffer.size())))
        return fail(WgError::internal(kSetConfigFailed));
    return {};
}

// Copies the map into desired_ just long enough to build the buffer, then wipes and clears the
// copies before sending. That leaves desired_.peers empty for the next call, which configure also
// relies on to send a buffer without peers.
wgc::WgResult<void> WgNtInterface::apply() {
    desired_.peers.reserve(peer_map_.size());
    for (const auto& [key, peer] : peer_map_) desired_.peers.push_back(peer);
    const NtConfigBuffer buffer = build_config_buffer(desired_);  // wiped when it goes
    for (auto& peer : desired_.peers) wipe(peer.preshared_key);
    desired_.peers.clear();
    auto sent = send(buffer);
    // Set from either outcome: success settles an owed rewrite, and failure leaves it owed for the
    // next peer change.
    resync_needed_ = !sent;
    return sent;
}

// Drops a peer for good. The size is subtracted first because it is computed from the entry, which
// is gone after the erase; `it` must point at an element.
void WgNtInterface::forget(PeerMap::iterator it) {
    peer_bytes_ -= peer_record_size(it->second);
    wipe(it->second.preshared_key);
    peer_map_.erase(it);
}

// Unlike forget, this leaves the preshared key in the node, so the caller must later either wipe
// it or hand the node to put_back.
WgNtInterface::PeerMap::node_type WgNtInterface::take(PeerMap::iterator it) {
    peer_bytes_ -= peer_record_size(it->second);
    return peer_map_.extract(it);
}

// The key must not be in the map at this point: insert would then leave the map unchanged while
// peer_bytes_ had already grown.
void WgNtInterface::put_back(PeerMap::node_type node) {
    peer_bytes_ += peer_record_size(node.mapped());
    peer_map_.insert(std::move(node));
}

// A key that does not parse leaves everything as it was. Otherwise desired_ takes the new key and
// port before the driver is asked, so even after a refusal they are what the next full rewrite
// sends.
wgc::WgResult<void> WgNtInterface::configure(const wgc::WgInterfaceSettings& settings) {
    auto key = wgc::parse_key(settings.private_key);
    if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
    desired_.listen_port = settings.listen_port;
    desired_.public_key.reset();
    wipe(desired_.private_key);
    desired_.private_key = *key;
    wipe(*key);
    // Key and port only: the driver starts without peers.
    auto sent = send(build_config_buffer(desired_));
    // Peers already known go back to the driver with the next change.
    resync_needed_ = !sent || !peer_map_.empty();
    return sent;
}

// Validates the whole peer before touching the map, then inserts it and sends it alone, or with
// everything else when a rewrite is owed. On any driver failure the new entry is taken out again,
// so a retry is not reported as a duplicate.
wgc::WgResult<void> WgNtInterface::add_peer(const wgc::WgPeerConfig& peer) {
    auto key = wgc::parse_key(peer.pubkey);
    // Only text that is not base64 fails here. Other key errors wait until the preshared key and
    // endpoint have been checked, so when several fields are bad, those are reported first.
    if (!key && key.error() == wgc::KeyError::NotBase64) return fail(WgError::bad_parameter("Invalid privkey format"));
    NtPeerEntry entry;
    if (peer.psk) {
        auto psk = wgc::parse_key(*peer.psk);
        if (!psk) return fail(WgError::bad_parameter("Invalid psk format"));
        entry.preshared_key = *psk;
        wipe(*psk);
    }
    if (peer.endpoint) {
        auto ep = wgc::parse_socket_address(*peer.endpoint);
        if (!ep) {
            wipe(entry.preshared_key);
            return fail(WgError::bad_parameter("Invalid endpoint address"));
        }
        entry.endpoint = *ep;
    }
    // A text that does not parse as a prefix is left out, and the peer is added with the remaining
    // ones.
    entry.allowed_ips.reserve(peer.allowed_ips.size());
    for (const auto& text : peer.allowed_ips)
        if (auto p = wgc::parse_prefix(text)) entry.allowed_ips.push_back(*p);
    entry.keepalive = peer.keepalive;
    // The duplicate test has to precede the emplace, which would keep the existing entry and
    // return an iterator to it; a later failure would then forget the wrong peer.
    if (!key || peer_map_.contains(*key)) {
        wipe(entry.preshared_key);
        return fail(!key ? WgError::bad_parameter("Invalid privkey format")
                         : WgError::duplicated_entry("Duplicated entry"));
    }
    entry.public_key = *key;

    const auto it = peer_map_.emplace(*key, std::move(entry)).first;
    wipe(entry.preshared_key);  // moving an array copies it
    // Must be the same amount forget subtracts, so the entry may not change size while it is in
    // the map.
    peer_bytes_ += peer_record_size(it->second);
    // The new peer is already in the map, so the full rewrite carries it. If that fails, apply
    // leaves the rewrite owed, and no separate removal has to be sent.
    if (resync_needed_) {
        auto sent = apply();
        if (!sent) forget(it);
        return sent;
    }
    auto sent = send(build_peer_update(it->second));
    if (!sent) {
        // Forget the peer so the client can simply try again, and take back
        // whatever of it the driver may have kept; if even that is refused, the
        // next change rewrites the driver's whole peer set.
        forget(it);
        if (!send(build_peer_removal(*key))) resync_needed_ = true;
    }
    return sent;
}

// Answers from the map without asking the driver, in key order because the map is sorted.
std::vector<wgc::WgPeerConfig> WgNtInterface::list_peers() {
    std::vector<wgc::WgPeerConfig> out;
    out.reserve(peer_map_.size());
    for (const auto& [key, peer] : peer_map_) out.push_back(render(peer));
    return out;
}

// Text that is not base64 is a bad parameter, but a key that fails to parse for another reason
// cannot match a peer and is answered as not found.
wgc::WgResult<wgc::WgPeerConfig> WgNtInterface::find_peer(const std::string& pubkey) {
    auto key = wgc::parse_key(pubkey);
    if (!key && key.error() == wgc::KeyError::NotBase64) return fail(WgError::bad_parameter("Invalid privkey format"));
    if (key) {
        if (auto it = peer_map_.find(*key); it != peer_map_.end()) return render(it->second);
    }
    return fail(WgError::entry_not_found("Entry not found!"));
}

// Removing an unknown peer succeeds without a driver call, so a repeated removal does no harm. The
// parsed key is a separate copy and stays usable after the map entry is gone.
wgc::WgResult<void> WgNtInterface::remove_peer(const std::string& pubkey) {
    auto key = wgc::parse_key(pubkey);
    if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
    auto it = peer_map_.find(*key);
    if (it == peer_map_.end()) return {};
    // Forgotten even if the driver refuses: the next change then rewrites the
    // driver's whole peer set without it.
    forget(it);
    if (resync_needed_) return apply();
    auto sent = send(build_peer_removal(*key));
    if (!sent) resync_needed_ = true;
    return sent;
}

namespace {

// The entries of a batch's set peers, parsed; their preshared keys are wiped
// when it goes, whatever path the batch took.
struct ParsedPeers {
    std::vector<NtPeerEntry> entries;
    ~ParsedPeers() {
        for (auto& e : entries) wipe(e.preshared_key);
    }
};

// The batch's peers as the driver will get them. Every failure is BadParameter,
// before anything is sent.
wgc::WgResult<void> parse_changes(const wgc::PeerChanges& changes, ParsedPeers& set, std::vector<wgc::Key>& removals) {
    // Reserving up front keeps the entries from being relocated as the vector grows; a relocation
    // would leave copies of preshared keys in freed memory that the destructor's wipe cannot
    // reach.
    set.entries.reserve(changes.set.size());
    for (const auto& peer : changes.set) {
        // The parse results below are dereferenced without a test, so they depend on this check
        // having refused any field that would not parse.
        if (auto checked = wgc::check_peer(peer); !checked) return checked;
        // The entry joins the vector before its secret is filled in, so an early return for a
        // later peer still gets it wiped.
        NtPeerEntry& entry = set.entries.emplace_back();
        entry.public_key = *wgc::parse_key(peer.pubkey);
        if (peer.psk) {
            auto psk = wgc::parse_key(*peer.psk);
            entry.preshared_key = *psk;
            wipe(*psk);
        }
        if (peer.endpoint) entry.endpoint = *wgc::parse_socket_address(*peer.endpoint);
        entry.allowed_ips.reserve(peer.allowed_ips.size());
        for (const auto& text : peer.allowed_ips)
            if (auto p = wgc::parse_prefix(text)) entry.allowed_ips.push_back(*p);
        entry.keepalive = peer.keepalive;
    }
    removals.reserve(changes.remove.size());
    for (const auto& text : changes.remove) {
        auto key = wgc::parse_key(text);
        if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
        removals.push_back(*key);
    }
    // One record per key: the driver would apply two in order, and which
    // settings won would depend on that order.
    std::vector<wgc::Key> keys = removals;
    keys.reserve(keys.size() + set.entries.size());
    for (const auto& e : set.entries) keys.push_back(e.public_key);
    std::sort(keys.begin(), keys.end());
    if (auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end())
        return fail(WgError::bad_parameter("Peer " + wgc::encode_key(*twice) + " appears more than once in the changes"));
    return {};
}

}  // namespace

// Works in three stages: parse everything, move the map to the wanted state while keeping the old
// nodes, then send. Success wipes the old nodes; a refusal reads the driver back and settles each
// touched peer by whether the driver holds its key.
wgc::WgResult<void> WgNtInterface::apply_peer_changes(const wgc::PeerChanges& changes) {
    ParsedPeers parsed;
    std::vector<wgc::Key> removals;
    if (auto ok = parse_changes(changes, parsed, removals); !ok) return ok;

    // The previous entries of the peers this batch touches stay aside until the
    // driver has answered: a refusal may need them back.
    std::vector<PeerMap::node_type> replaced, removed;
    removed.reserve(removals.size());
    // Every removal is sent, known or not: the driver may hold a peer the map lost
    // after a refusal it could not read back.
    for (const auto& key : removals)
        if (auto it = peer_map_.find(key); it != peer_map_.end()) removed.push_back(take(it));
    // Holds pointers into peer_map_. They stay valid while other keys are inserted or extracted,
    // because std::map does not move its nodes.
    std::vector<NtBatchPeer> batch;
    batch.reserve(parsed.entries.size());
    replaced.reserve(parsed.entries.size());
    for (std::size_t i = 0; i < parsed.entries.size(); ++i) {
        NtPeerEntry& entry = parsed.entries[i];
        // parse_changes adds one entry per set peer in the same order, so index i names the same
        // peer in both lists.
        const bool send_endpoint = changes.set[i].endpoint.has_value();
        if (auto it = peer_map_.find(entry.public_key); it != peer_map_.end()) {
            // Without an endpoint the driver keeps its own; so does the map.
            if (!send_endpoint) entry.endpoint = it->second.endpoint;
            replaced.push_back(take(it));
        }
        // The old node, if any, has been taken out, so this really inserts. The entry is copied,
        // and the copy left in `parsed` is wiped when that goes.
        auto it = peer_map_.emplace(entry.public_key, entry).first;
        peer_bytes_ += peer_record_size(it->second);
        batch.push_back({&it->second, send_endpoint});
    }
    // An empty batch makes no driver call, even when a rewrite is owed; that stays for the next
    // change.
    if (removals.empty() && batch.empty()) return {};

    wgc::WgResult<void> sent;
    if (resync_needed_) {  // the rewrite replaces the driver's peers, so it covers every removal
        sent = apply();
    } else {
        const NtConfigBuffer buffer = build_peer_batch(removals, batch);  // wiped when it goes
        sent = send(buffer);
    }
    auto discard = [](PeerMap::node_type& node) { wipe(node.mapped().preshared_key); };
    if (sent) {
        for (auto& node : replaced) discard(node);
        for (auto& node : removed) discard(node);
        return sent;
    }

    // The driver may have taken part of the batch: what it holds now decides.
    resync_needed_ = true;
    auto held = read_driver_peers();
    std::vector<wgc::Key> held_keys;
    if (held) {
        held_keys.reserve(held->size());
        for (const auto& p : *held) held_keys.push_back(p.public_key);
        std::sort(held_keys.begin(), held_keys.end());
    }
    auto holds = [&](const wgc::Key& key) { return std::binary_search(held_keys.begin(), held_keys.end(), key); };
    std::size_t set_held = 0, removed_held = 0;
    // Only the key's presence is checked, not its settings: a held peer keeps the new entry in the
    // map, and the owed rewrite brings the driver in line with it.
    for (const auto& s : batch) {
        const wgc::Key key = s.peer->public_key;  // read before the entry may go
        if (held && holds(key))
            ++set_held;
        else
            forget(peer_map_.find(key));
    }
    // Unread, the map is as it was before the batch.
    for (auto& node : replaced) {
        if (held)
            discard(node);
        else
            put_back(std::move(node));
    }
    // A removed peer the driver still holds returns to the map. Its key cannot clash with a set
    // peer, since parse_changes refuses a key that is in both groups.
    for (auto& node : removed) {
        if (!held || holds(node.key())) {
            removed_held += held ? 1 : 0;
            put_back(std::move(node));
        } else {
            discard(node);
        }
    }
    if (held)
        write_log(spdlog::level::warn, log_target::kInterface,
                  "The driver refused a batch of " + std::to_string(batch.size()) + " peers to set and " +
                      std::to_string(removals.size()) + " to remove; read back, it holds " + std::to_string(set_held) +
                      " of the former and " + std::to_string(removed_held) + " of the latter");
    else
        write_log(spdlog::level::warn, log_target::kInterface,
                  "The driver refused a batch of " + std::to_string(batch.size()) + " peers to set and " +
                      std::to_string(removals.size()) + " to remove, and could not be read back (" + held.error().msg +
                      "); the peers are kept as they were");
    return sent;
}

// Guesses a buffer size and retries with the size the driver asks for. For example, a 1000-byte
// buffer answered with "more data" and 1400 is followed by a 1400-byte attempt.
wgc::WgResult<std::vector<NtPeerReport>> WgNtInterface::read_driver_peers() {
    // Takes the larger of the last size that worked and the size the map's records need, so peers
    // added since the last read are allowed for and the first attempt usually fits.
    std::size_t size = std::max(read_size_, layout::kInterfaceSize + peer_bytes_);
    for (int attempt = 0; attempt < kConfigReadAttempts; ++attempt) {
        if (size > std::numeric_limits<Dword>::max())
            return fail(WgError::internal(std::string(kGetConfigFailed) + " - the configuration is larger than 4 GiB"));
        NtConfigBuffer buffer(size);  // it carries the private key: wiped when it goes
        Dword bytes = static_cast<Dword>(size);
        if (api().get_configuration(adapter_, buffer.data(), &bytes)) {
            // Checked before parsing, because the span below is built from the reported length and
            // would otherwise reach past the buffer.
            if (bytes > size)
                return fail(WgError::internal("Invalid configuration from the driver: " + std::to_string(bytes) +
                                              " bytes reported in a buffer of " + std::to_string(size)));
            read_size_ = bytes;
            auto peers = parse_config_buffer({buffer.data(), bytes});
            if (!peers) return fail(WgError::internal(std::move(peers.error())));
            return std::move(*peers);
        }
        // Read straight after the failed call, since another system call could overwrite the
        // thread's last error.
        const SysError code = last_error_ ? last_error_() : 0;
        if (code != kErrorMoreData)
            return fail(WgError::internal(std::string(kGetConfigFailed) + " - " + os_error_text(os_message_, code)));
        // A retry makes sense only with a larger buffer; the same or a smaller size would just
        // repeat the failure.
        if (bytes <= size)
            return fail(WgError::internal(std::string(kGetConfigFailed) + " - it asked for " + std::to_string(bytes) +
                                          " bytes, no more than the " + std::to_string(size) + " it was given"));
        // The limit is 256 << 20, or 268,435,456 bytes, and is tested before the next pass
        // allocates what was asked for.
        if (bytes > kMaxConfigBytes)
            return fail(WgError::internal(std::string(kGetConfigFailed) + " - it asked for " + std::to_string(bytes) +
                                          " bytes, more than the " + std::to_string(kMaxConfigBytes) +
                                          " a configuration may take"));
        size = bytes;
    }
    return fail(WgError::internal(std::string(kGetConfigFailed) + " - the configuration grew on each of " +
                                  std::to_string(kConfigReadAttempts) + " reads"));
}

wgc::WgResult<std::vector<wgc::PeerStatus>> WgNtInterface::get_peer_status() {
    auto peers = read_driver_peers();
    if (!peers) return fail(std::move(peers.error()));
    std::vector<wgc::PeerStatus> out;
    out.reserve(peers->size());
    for (const auto& peer : *peers) {
        wgc::PeerStatus& status = out.emplace_back();
        status.pubkey = wgc::encode_key(peer.public_key);
        // Leaves the endpoint out both when the driver reports none and when it reports an unset
        // address, so clients do not get a placeholder as a real endpoint.
        if (peer.endpoint && !peer.endpoint->is_unset()) status.endpoint = peer.endpoint->to_string();
        status.last_handshake = unix_seconds(peer.last_handshake);
        status.rx_bytes = peer.rx_bytes;
        status.tx_bytes = peer.tx_bytes;
    }
    return out;
}

std::uint64_t WgNtInterface::luid() const {
    // Starts at 0, so that is what callers get if the driver call writes nothing.
    std::uint64_t value = 0;
    api().get_adapter_luid(adapter_, &value);
    return value;
}

std::string WgNtInterface::get_luid() { return std::to_string(luid()); }

// The flag is set before the driver answers: is_up() tells what was last asked for, and the return
// value tells whether the driver accepted it.
bool WgNtInterface::up() {
    up_flag_ = true;
    return api().set_adapter_state(adapter_, kWgNtAdapterUp) != 0;
}

bool WgNtInterface::down() {
    up_flag_ = false;
    return api().set_adapter_state(adapter_, kWgNtAdapterDown) != 0;
}

// Routes are gathered from the allowed IPs of the peers in the map at this moment. Peer changes do
// not touch routes themselves, so peers should be in place first and this called again after they
// change. Address texts that do not parse are left out.
wgc::WgResult<void> WgNtInterface::set_addresses(const std::vector<std::string>& texts) {
    std::vector<wgc::IpPrefix> addresses;
    addresses.reserve(texts.size());
    for (const auto& t : texts)
        if (auto p = wgc::parse_prefix(t)) addresses.push_back(*p);
    std::vector<wgc::IpPrefix> routes;
    for (const auto& [key, peer] : peer_map_) routes.insert(routes.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
    return set_adapter_addressing(ip_helper_, os_message_, luid(), routes, addresses);
}

}  // namespace wgctrl::windows_

/*
 * Drives a userspace WireGuard implementation through its UAPI socket, and the link it serves
 * through rtnetlink. create() either adopts an implementation that already answers or starts one
 * and waits for its socket; the destructor undoes only what that start brought about. Peer changes
 * go out as UAPI requests and are mirrored in peers_, which later answers lookups and supplies the
 * routes, while traffic counters are read from the implementation itself. set_addresses() takes
 * its routes from the peers known at that moment, so peers belong in place before it is called.
 * up() replays the remembered addresses and routes, because the kernel drops part of them with a
 * downed link.
 */
#include "uapi_interface.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "../common/secret.hpp"
#include "managed_links.hpp"
#include "os_error.hpp"
#include "process.hpp"
#include "tunnel_watch.hpp"
#include "uapi_codec.hpp"

namespace wgctrl::linux_ {

namespace {

using wgc::WgError;
using wgc::fail;

constexpr std::uint32_t kPeerRouteMetric = 5;
constexpr std::uint32_t kTunnelMtu = 1420;

// The errno text is added only when the failure came from the implementation and not from the
// operating system. With uapi_errno -22 the sign is dropped and the detail gains " (Invalid
// argument)"; 0 and -1 leave the detail as it is.
std::string uapi_detail(const UapiFailure& f) {
    if (f.os_error == 0 && f.uapi_errno != 0 && f.uapi_errno != -1) {
        // Implementations answer with a negated errno.
        const int e = f.uapi_errno < 0 ? -f.uapi_errno : f.uapi_errno;
        return f.detail + " (" + std::system_category().message(e) + ")";
    }
    return f.detail;
}

// lstat does not follow links, so a symbolic link to a socket does not count as one. A path that
// cannot be examined counts as no socket.
bool socket_file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Removes a socket file nobody answers on any more.
void remove_stale_socket(const std::string& path) {
    // Both tests are needed: the first spares ordinary files and symbolic links at this path, the
    // second spares a socket that is still being served.
    if (socket_file_exists(path) && !UapiClient::answers(path)) ::unlink(path.c_str());
}

}  // namespace

// Returns the end of a sentence that create() puts after "Invalid interface name: ", or nothing
// when the name is usable. The name has to serve as a link name, as part of the socket path and as
// a program argument, and the rules cover all three.
std::optional<std::string> interface_name_problem(std::string_view name) {
    // Linux keeps link names in 16 bytes including the closing NUL, so 15 are usable. The limit
    // counts bytes, not characters.
    if (name.empty() || name.size() > 15) return "must be 1 to 15 bytes long";
    if (name == "." || name == "..") return "must not be \".\" or \"..\"";
    // The name is handed to the implementation as its argument, where a leading dash could be read
    // as an option.
    if (name.front() == '-') return "must not start with \"-\"";
    for (char ch : name) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the control
        // character test below. As unsigned values they pass, so UTF-8 names are accepted.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/') return "must not contain \"/\"";
        if (c == ':') return "must not contain \":\"";
        // The kernel would expand "%d" to a number the socket path would not match.
        if (c == '%') return "must not contain \"%\"";
        if (c == ' ' || (c >= '\t' && c <= '\r')) return "must not contain white space";
        if (c < 0x20 || c == 0x7f) return "must not contain control characters";
    }
    return std::nullopt;
}

// Keyed hash with a secret drawn once per process. The same key hashes differently in another run,
// so hash values must not be stored or passed between processes.
std::size_t KeyHash::operator()(const wgc::Key& key) const noexcept {
    // A function-local static is initialised once even when several threads arrive together.
    // sodium_init has to come before the random bytes are drawn, and calling it again elsewhere
    // does no harm.
    static const auto secret = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        const int ready = sodium_init();
        (void)ready;
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, key.data(), key.size(), secret.data());
    std::size_t h = 0;
    // Copies the smaller of the two sizes: all 8 bytes where size_t has 8, the first 4 where it
    // has 4.
    std::memcpy(&h, out, sizeof h < sizeof out ? sizeof h : sizeof out);
    return h;
}

// client_ is built from the member socket_path_, since the parameter has been moved from by then.
// socket_path_ must therefore stay declared ahead of client_ in the class.
WgUapiInterface::WgUapiInterface(std::string name, std::string socket_path, int ifindex, pid_t pid,
                                 bool owns_link, UapiLimits limits, std::string implementation,
                                 std::chrono::milliseconds check_timeout)
    : name_(std::move(name)),
      socket_path_(std::move(socket_path)),
      ifindex_(ifindex),
      pid_(pid),
      owns_link_(owns_link),
      implementation_(std::move(implementation)),
      client_(socket_path_, limits),
      check_timeout_(check_timeout) {
    // Paired with the remove() in the destructor, so the index stays registered for as long as
    // this object lives.
    ManagedLinks::of_process().add(ifindex_);
}

// Wraps an interface that something else runs. With pid -1 and no ownership of the link, the
// destructor leaves process, link and socket file alone.
std::unique_ptr<WgUapiInterface> WgUapiInterface::attach(std::string name, std::string socket_path, int ifindex,
                                                         UapiLimits limits) {
    return std::unique_ptr<WgUapiInterface>(
        new WgUapiInterface(std::move(name), std::move(socket_path), ifindex, -1, false, limits));
}

// Three ways through: a socket that answers is adopted, a link without such a socket is refused,
// and with neither present the implementation is started and polled until it answers, fails or
// runs out of time.
wgc::WgResult<std::unique_ptr<WgUapiInterface>> WgUapiInterface::create(const std::string& name,
                                                                       const CreateOptions& options) {
    // Has to come first, because the name becomes part of the socket path on the next line.
    if (auto problem = interface_name_problem(name))
        return fail(WgError::internal("Invalid interface name: " + *problem));
    const std::string sock = options.socket_dir + "/" + name + ".sock";

    // The link index is looked up when this is called and not earlier, because a started
    // implementation creates the link during its startup.
    auto make = [&](pid_t pid, bool created) -> wgc::WgResult<std::unique_ptr<WgUapiInterface>> {
        const int index = link_index(name.c_str());
        return std::unique_ptr<WgUapiInterface>(new WgUapiInterface(name, sock, index, pid, created, options.uapi,
                                                                    options.implementation, options.check_timeout));
    };

    if (UapiClient::answers(sock)) {
        // The socket directory is shared by all network namespaces; a socket
        // whose link is not in ours belongs to someone else.
        if (link_index(name.c_str()) == 0)
            return fail(WgError::internal("Interface " + name +
                                          " is served by a userspace implementation in another network namespace"));
        // Someone else started it: it is driven, and left running when we are done.
        return make(-1, false);
    }

    // No socket answered above, so a link of this name is not one that can be driven here.
    // Starting an implementation would collide with it.
    if (link_index(name.c_str()) != 0)
        return fail(WgError::internal("Interface " + name +
                                      " already exists and is not a userspace WireGuard interface"));
    if (options.implementation.empty())
        return fail(WgError::internal(
            "No userspace WireGuard implementation: WG_USERSPACE_IMPLEMENTATION is not set"));
    // Tested ahead of the start so that the message can carry the precise reason, such as a
    // missing file or a missing execute permission.
    if (::access(options.implementation.c_str(), X_OK) != 0)
        return fail(WgError::internal("Userspace WireGuard implementation " + options.implementation +
                                      " cannot be run: " + os_error_text(errno)));
    // A leftover socket file would make the new process fail to bind to the same path.
    remove_stale_socket(sock);

    // Foreground mode keeps the implementation our child, so destruction can reap it;
    // an implementation that detaches anyway is handled by the exit-status-0 path below.
    auto child = spawn(options.implementation, {name}, {"WG_PROCESS_FOREGROUND=1"});
    if (child.pid < 0)
        return fail(WgError::internal("Failed to start userspace WireGuard implementation " +
                                      options.implementation + ": " + os_error_text(child.error)));

    // Set to -1 once the child has been reaped. From then on the kernel may give the number to
    // another process, so it must not be signalled or waited for.
    pid_t pid = child.pid;
    std::string failure;
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    for (;;) {
        // Asked before the exit status and the deadline, so an implementation that answers in the
        // last round still counts as started.
        if (UapiClient::answers(sock)) break;
        if (pid > 0) {
            // Exit status 0 is taken as detaching into the background: polling goes on without a
            // pid until the socket answers or time runs out. Any other ending fails at once
            // instead of using up the timeout.
            if (auto status = try_reap(pid)) {
                pid = -1;
                if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
                    failure = "Userspace WireGuard implementation " + options.implementation + " " +
                              describe_wait_status(*status) + " before its socket " + sock + " answered";
                    break;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure = "Userspace WireGuard implementation " + options.implementation + " did not open " +
                      sock + " within " + std::to_string(options.start_timeout.count()) + " ms";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // For an implementation that detached, pid is -1 here while the link is still owned. The
    // destructor then judges its end by the socket and not by the process.
    if (failure.empty()) return make(pid, true);

    // Leave nothing behind: no process, no link, no socket file.
    if (pid > 0) terminate(pid, std::chrono::milliseconds(500));
    // This also reaches an implementation that detached and left no pid to terminate, since losing
    // its link ends it.
    if (const int index = link_index(name.c_str()); index != 0) {
        Rtnl rtnl;
        rtnl.delete_link(index);
    }
    // Comes last because a socket that still answers is not removed.
    remove_stale_socket(sock);
    return fail(WgError::internal(failure));
}

// The order matters: stop watching, close the connection, delete the link, wait for the process,
// and only then clear away the socket file.
WgUapiInterface::~WgUapiInterface() {
    // First, so that the link and process going below are not taken for faults.
    if (watch_id_ != 0) TunnelWatch::of_process().forget(watch_id_);
    client_.disconnect();
    // A process that failed a ping gets no grace period. Clearing pid_ keeps the wait further down
    // from touching a process that is already dealt with.
    if (hung_ && pid_ > 0) {
        terminate(pid_, std::chrono::milliseconds(0));
        pid_ = -1;
    }
    ManagedLinks::of_process().remove(ifindex_);
    // link_present() compares the index too, so a link that someone else has since made under the
    // same name is not deleted.
    if (owns_link_ && link_present()) {
        Rtnl rtnl;
        rtnl.delete_link(ifindex_);
    }
    // Deleting the link ends the implementation; give it a moment before insisting.
    if (pid_ > 0) {
        // Up to 3 seconds for a voluntary end, then termination with 1 second of grace.
        if (!wait_for(pid_, std::chrono::seconds(3))) terminate(pid_, std::chrono::seconds(1));
    } else if (owns_link_) {
        // Without a pid there is nothing to wait for, so the end is recognised by the socket
        // falling silent, for at most 3 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (UapiClient::answers(socket_path_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (owns_link_) remove_stale_socket(socket_path_);
}

// True only while the name still leads to the index recorded at construction. If the link had
// index 7 and was deleted and made again as 9, the answer is false.
bool WgUapiInterface::link_present() const {
    return ifindex_ > 0 && link_index(name_.c_str()) == ifindex_;
}

// Takes what follows the last slash, so "/opt/bin/tool" with pid 42 gives "tool (pid 42)". An
// empty path, as with attach(), or one ending in a slash gives the general wording.
std::string WgUapiInterface::process_text() const {
    const auto slash = implementation_.rfind('/');
    std::string program = slash == std::string::npos ? implementation_ : implementation_.substr(slash + 1);
    if (program.empty()) program = "the userspace WireGuard implementation";
    return pid_ > 0 ? program + " (pid " + std::to_string(pid_) + ")" : program;
}

// Looks for causes from the most telling to the least: process ended, link gone, link set down,
// socket silent. An earlier one tends to bring about the later ones, so the order decides whether
// the message names the cause or a symptom.
wgc::WgResult<void> WgUapiInterface::check() {
    if (auto end = TunnelWatch::child_end(pid_)) return fail(WgError::internal(process_text() + " " + *end));
    if (ifindex_ > 0) {
        if (!link_present()) {
            // An ending process takes its link along before it can be waited for: its end,
            // when it comes at once, is the better cause.
            for (int i = 0; i < 20 && pid_ > 0; ++i) {
                if (auto end = TunnelWatch::child_end(pid_)) return fail(WgError::internal(process_text() + " " + *end));
                // 20 rounds of 5 ms, so a vanished link delays the answer by about 100 ms at most.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return fail(WgError::internal("link " + name_ + " is gone"));
        }
        // up_flag_ is false after down(), so a link lowered through this object is not reported.
        if (up_flag_ && !link_is_up(name_.c_str())) return fail(WgError::internal("link " + name_ + " was set down"));
    }
    if (auto r = client_.ping(check_timeout_); !r) {
        // Read by the destructor, which then ends the process without waiting for it.
        hung_ = true;
        return fail(WgError::internal("its UAPI socket does not answer: " + uapi_detail(r.error())));
    }
    return {};
}

// Drops an earlier registration first, so calling it again replaces the watch instead of adding a
// second one. The subject includes want_up_, through which up() and down() publish the wanted link
// state.
void WgUapiInterface::watch(FaultHint on_fault) {
    if (watch_id_ != 0) TunnelWatch::of_process().forget(watch_id_);
    watch_id_ = TunnelWatch::of_process().watch(
        WatchSubject{name_, process_text(), pid_, ifindex_, want_up_}, std::move(on_fault));
}

// Sends the private key and the listen port in a request that also empties the implementation's
// peer list. Peers have to be added again afterwards.
wgc::WgResult<void> WgUapiInterface::configure(const wgc::WgInterfaceSettings& settings) {
    auto key = wgc::parse_key(settings.private_key);
    if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
    const auto request = uapi::configure_request(*key, settings.listen_port);
    // Wiped as soon as the request text exists, so the failure return below is covered as well.
    sodium_memzero(key->data(), key->size());
    auto r = client_.set(request.view());
    if (!r) return fail(WgError::internal("Failed to configure interface: " + uapi_detail(r.error())));
    // Follows the replace_peers=true in the request. It happens only on success; after a refusal
    // the recorded peers stay.
    peers_.clear();
    return {};
}

namespace {

// A peer as the backend keeps it; add_peer's checks, in its order and with its texts.
wgc::WgResult<std::pair<wgc::Key, StoredPeer>> to_stored(const wgc::WgPeerConfig& peer) {
    auto key = wgc::parse_key(peer.pubkey);
    // Only text that is not base64 is reported at once. Any other key fault waits until the end,
    // so for a key with such a fault and a bad preshared key the caller sees "Invalid psk format".
    if (!key && key.error() == wgc::KeyError::NotBase64)
        return fail(WgError::bad_parameter("Invalid privkey format"));
    StoredPeer stored;
    if (peer.psk) {
        auto psk = wgc::parse_key(*peer.psk);
        if (!psk) return fail(WgError::bad_parameter("Invalid psk format"));
        stored.psk = *psk;
    }
    if (peer.endpoint) {
        auto ep = wgc::parse_socket_address(*peer.endpoint);
        if (!ep) return fail(WgError::bad_parameter("Invalid endpoint address"));
        stored.endpoint = *ep;
    }
    stored.allowed_ips.reserve(peer.allowed_ips.size());
    // A prefix that does not parse is left out without an error; the rest of the peer is still
    // used.
    for (const auto& text : peer.allowed_ips)
        if (auto p = wgc::parse_prefix(text)) stored.allowed_ips.push_back(*p);
    stored.keepalive = peer.keepalive;
    // The key fault held back above is reported here, after the preshared key and the endpoint
    // have passed.
    if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
    return std::pair{*key, std::move(stored)};
}

WgError twice(const wgc::Key& key) {
    return WgError::bad_parameter("Peer " + wgc::encode_key(key) + " appears more than once in the changes");
}

// Gives the codec the whole stored state, because a peer is always stated in full and not as a
// difference.
uapi::PeerSpec spec_of(const wgc::Key& key, const StoredPeer& peer) {
    return {key, peer.psk, peer.endpoint, peer.keepalive, peer.allowed_ips};
}

}  // namespace

wgc::WgResult<void> WgUapiInterface::add_peer(const wgc::WgPeerConfig& peer) {
    auto parsed = to_stored(peer);
    if (!parsed) return fail(std::move(parsed.error()));
    auto& [key, stored] = *parsed;
    // Compares with the peers recorded by this object only. Peers that an attached implementation
    // already held are not in peers_ and do not count as duplicates.
    if (peers_.contains(key)) return fail(WgError::duplicated_entry("Duplicated entry"));

    if (auto r = client_.set(uapi::add_peer_request(spec_of(key, stored))); !r) {
        // The implementation may have created the peer before refusing a later
        // line; take it out again so nothing is half there.
        (void)client_.set(uapi::remove_peer_request(key));
        return fail(WgError::internal("Failed to add peer: " + uapi_detail(r.error())));
    }
    // Recorded only once the implementation has accepted the peer, so a refused peer can be added
    // again without a duplicate error.
    peers_.emplace(key, std::move(stored));
    return {};
}

// Parses every entry before sending anything, so a bad key or a repeated peer leaves both the
// implementation and peers_ unchanged. All changes then travel in a single request.
wgc::WgResult<void> WgUapiInterface::apply_peer_changes(const wgc::PeerChanges& changes) {
    if (changes.empty()) return {};
    // Shared by removals and additions, so a key may appear once in the whole change: twice in one
    // list is refused, and so is once in each.
    std::unordered_set<wgc::Key, KeyHash> seen;
    seen.reserve(changes.set.size() + changes.remove.size());
    std::vector<wgc::Key> removals;
    removals.reserve(changes.remove.size());
    for (const auto& text : changes.remove) {
        auto key = wgc::parse_key(text);
        if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
        if (!seen.insert(*key).second) return fail(twice(*key));
        removals.push_back(*key);
    }
    std::vector<uapi::PeerSpec> specs;
    specs.reserve(changes.set.size());
    for (const auto& peer : changes.set) {
        auto parsed = to_stored(peer);
        if (!parsed) return fail(std::move(parsed.error()));
        if (!seen.insert(parsed->first).second) return fail(twice(parsed->first));
        specs.push_back(spec_of(parsed->first, parsed->second));
    }

    const auto request = uapi::peer_changes_request(removals, specs);
    const auto sent = client_.set(request.view());
    // Overwrites an existing entry, since a change may restate a peer that is already known.
    auto keep = [&](const uapi::PeerSpec& s) {
        peers_.insert_or_assign(s.public_key, StoredPeer{s.preshared_key, s.endpoint, s.allowed_ips, s.keepalive});
    };
    if (sent) {
        for (const auto& key : removals) peers_.erase(key);
        for (const auto& s : specs) keep(s);
    } else {
        // The implementation applies a request line by line, so part of it may have taken:
        // what it holds now decides which peers the backend keeps.
        std::unordered_set<wgc::Key, KeyHash> held;
        // If this read fails too, nothing is known about what took effect, and peers_ stays as it
        // was before the call.
        if (auto status = get_peer_status()) {
            for (const auto& p : *status)
                if (auto key = wgc::parse_key(p.pubkey)) held.insert(*key);
            // A removal that did not take effect stays recorded, so remove_peer() can still send
            // it later.
            for (const auto& key : removals)
                if (!held.contains(key)) peers_.erase(key);
            for (const auto& s : specs) {
                if (held.contains(s.public_key))
                    keep(s);
                else
                    peers_.erase(s.public_key);
            }
        }
    }
    // Done after both outcomes and only after keep() has copied the values it needs. The copies in
    // peers_ remain, as render() returns them.
    for (auto& s : specs)
        if (s.preshared_key) sodium_memzero(s.preshared_key->data(), s.preshared_key->size());
    if (!sent) return fail(WgError::internal("Failed to change peers: " + uapi_detail(sent.error())));
    return {};
}

wgc::WgPeerConfig WgUapiInterface::render(const wgc::Key& key, const StoredPeer& peer) const {
    wgc::WgPeerConfig out;
    out.pubkey = wgc::encode_key(key);
    if (peer.psk) out.psk = wgc::encode_key(*peer.psk);
    out.endpoint = peer.endpoint ? peer.endpoint->to_string() : std::string("0.0.0.0:0");
    out.allowed_ips.reserve(peer.allowed_ips.size());
    for (const auto& p : peer.allowed_ips) out.allowed_ips.push_back(p.to_string());
    out.keepalive = peer.keepalive;
    return out;
}

// Answers from peers_ without asking the implementation, so endpoints are the configured ones and
// not those learned from traffic.
std::vector<wgc::WgPeerConfig> WgUapiInterface::list_peers() {
    std::vector<wgc::WgPeerConfig> out;
    out.reserve(peers_.size());
    for (const auto& [key, peer] : peers_) out.push_back(render(key, peer));
    return out;
}

wgc::WgResult<wgc::WgPeerConfig> WgUapiInterface::find_peer(const std::string& pubkey) {
    auto key = wgc::parse_key(pubkey);
    if (!key && key.error() == wgc::KeyError::NotBase64)
        return fail(WgError::bad_parameter("Invalid privkey format"));
    // A key that is base64 but otherwise invalid cannot belong to a stored peer, so it ends as
    // "not found" and not as a bad parameter.
    if (key) {
        if (auto it = peers_.find(*key); it != peers_.end()) return render(it->first, it->second);
    }
    return fail(WgError::entry_not_found("Entry not found!"));
}

// Removing a peer that is not recorded succeeds without sending a request, so a repeated call does
// no harm.
wgc::WgResult<void> WgUapiInterface::remove_peer(const std::string& pubkey) {
    auto key = wgc::parse_key(pubkey);
    if (!key) return fail(WgError::bad_parameter("Invalid privkey format"));
    // Forgotten even if the implementation refuses: a later add then redefines
    // the peer completely instead of being refused as a duplicate.
    if (peers_.erase(*key) == 0) return {};
    if (auto r = client_.set(uapi::remove_peer_request(*key)); !r)
        return fail(WgError::internal("Failed to remove peer: " + uapi_detail(r.error())));
    return {};
}

// Asks the implementation for its current state and does not consult peers_. apply_peer_changes()
// relies on this to learn what a refused batch left behind.
wgc::WgResult<std::vector<wgc::PeerStatus>> WgUapiInterface::get_peer_status() {
    auto reply = client_.get();
    if (!reply) return fail(WgError::internal("Failed to read traffic counters: " + uapi_detail(reply.error())));
    auto status = uapi::parse_get_reply(reply->view());
    // The reply includes the private key, which is not needed here. It is wiped ahead of the
    // checks below so that the errno return is covered too.
    if (status && status->private_key) wgc::scrub(status->private_key->data(), status->private_key->size());
    if (!status) {
        // Ends the connection so that the remains of an unreadable reply are not taken for the
        // answer to the next request.
        client_.disconnect();
        return fail(WgError::internal("Failed to read traffic counters: UAPI reply is malformed"));
    }
    // The reply parsed well but reports a refusal. Passing 0 as the operating system error lets
    // uapi_detail() add the errno text: for 22, "UAPI get refused: errno=22 (Invalid argument)".
    if (status->errno_value != 0)
        return fail(WgError::internal("Failed to read traffic counters: " +
                                      uapi_detail(UapiFailure{0, status->errno_value,
                                                              "UAPI get refused: errno=" +
                                                                  std::to_string(status->errno_value)})));
    std::vector<wgc::PeerStatus> out;
    out.reserve(status->peers.size());
    for (auto& p : status->peers) {
        wgc::PeerStatus& s = out.emplace_back();
        s.pubkey = wgc::encode_key(p.public_key);
        if (p.endpoint) {
            auto ep = wgc::parse_socket_address(*p.endpoint);
            // An endpoint that parses as unset is left out. Text that does not parse is passed on
            // as received.
            if (!ep || !ep->is_unset()) s.endpoint = std::move(p.endpoint);
        }
        s.last_handshake = p.last_handshake_sec;
        s.rx_bytes = p.rx_bytes;
        s.tx_bytes = p.tx_bytes;
    }
    return out;
}

// The wish to be up is recorded before anything can fail, so it stands even when false is
// returned. True means that the link is up and that its addresses, routes and MTU were put in
// place.
bool WgUapiInterface::up() {
    up_flag_ = true;
    want_up_->store(true);
    if (!link_present()) return false;
    if (!rtnl_) rtnl_ = std::make_unique<Rtnl>();
    if (rtnl_->set_link_up(ifindex_, true) != 0) return false;
    // Routes (and IPv6 addresses) do not survive a down link; put back what
    // the last set_addresses asked for.
    return apply_addressing(addresses_.items(), peer_routes_).has_value();
}

// Both flags are lowered before the link is, so that neither check() nor the watch takes the
// intended change for a fault.
bool WgUapiInterface::down() {
    up_flag_ = false;
    want_up_->store(false);
    if (!link_present()) return false;
    if (!rtnl_) rtnl_ = std::make_unique<Rtnl>();
    return rtnl_->set_link_up(ifindex_, false) == 0;
}

// Sets routes, then addresses, then the MTU. What is already in place is accepted, so the same
// lists can be replayed. It stops at the first error and leaves the earlier steps in effect.
wgc::WgResult<void> WgUapiInterface::apply_addressing(const std::vector<wgc::IpPrefix>& addresses,
                                                      const std::vector<wgc::IpPrefix>& routes) {
    if (!rtnl_) rtnl_ = std::make_unique<Rtnl>();
    if (rtnl_->open_error() != 0)
        return fail(WgError::internal("Failed to get IP interface - " + os_error_text(rtnl_->open_error())));
    // Without NLM_F_EXCL the kernel keeps another link's route to the same prefix
    // beside ours; "exists" comes back only for a route just like ours, and is
    // believed only once the routing table shows it through this link.
    std::vector<RouteParams> existing;
    for (const auto& r : routes) {
        const RouteParams wanted{r, ifindex_, std::nullopt, kPeerRouteMetric};
        // ENETDOWN is tolerated below because a downed link takes no routes. They are remembered
        // by set_addresses() and added when up() raises the link.
        const int rc = rtnl_->add_route(wanted);
        if (rc == EEXIST) existing.push_back(wanted);
        else if (rc != 0 && rc != ENETDOWN)
            return fail(WgError::internal("Failed to set default route - " + os_error_text(rc)));
    }
    // The routing table is read at most once per address family, and only if some route of that
    // family was reported as existing.
    for (const bool v6 : {false, true}) {
        std::optional<std::vector<RouteEntry>> table;
        for (const auto& wanted : existing) {
            if (wanted.destination.address.v6 != v6) continue;
            if (!table) {
                auto read = rtnl_->routes(v6);
                if (!read) return fail(WgError::internal("Failed to set default route - " + os_error_text(read.error())));
                table = std::move(*read);
            }
            // The kernel said "exists", but the table has no such route through this link, so the
            // peer's traffic would not be sent here.
            if (!route_present(*table, wanted))
                return fail(WgError::internal("Failed to set default route - " + os_error_text(EEXIST)));
        }
    }
    if (!addresses.empty()) {
        // One dump instead of one refused request per address already there: a
        // replay of many addresses stays linear.
        auto present = rtnl_->addresses(ifindex_);
        if (!present) return fail(WgError::internal("Failed to set IP interface - " + os_error_text(present.error())));
        PrefixSet have;
        have.reserve(present->size());
        for (const auto& a : *present) have.insert(a.address);
        for (const auto& a : addresses) {
            if (have.contains(a)) continue;
            const int rc = rtnl_->add_address(ifindex_, a);
            // The address was missing from the dump but may have been added since, in which case
            // "exists" is the wanted result.
            if (rc != 0 && rc != EEXIST)
                return fail(WgError::internal("Failed to set IP interface - " + os_error_text(rc)));
        }
    }
    if (const int rc = rtnl_->set_link_mtu(ifindex_, kTunnelMtu); rc != 0)
        return fail(WgError::internal("Failed to set metric and MTU - " + os_error_text(rc)));
    return {};
}

// Addresses that do not parse are skipped. When the link is missing it returns before touching the
// remembered lists, so up() still restores the earlier ones.
wgc::WgResult<void> WgUapiInterface::set_addresses(const std::vector<std::string>& texts) {
    std::vector<wgc::IpPrefix> parsed;
    parsed.reserve(texts.size());
    for (const auto& t : texts)
        if (auto p = wgc::parse_prefix(t)) parsed.push_back(*p);
    if (!link_present())
        return fail(WgError::internal("Failed to get IP interface - " + os_error_text(ENODEV)));

    std::vector<wgc::IpPrefix> routes;
    PrefixSet seen;
    for (const auto& [key, peer] : peers_)
        for (const auto& p : peer.allowed_ips)
            if (seen.insert(masked(p))) routes.push_back(p);

    auto r = apply_addressing(parsed, routes);
    // Remembered even after a failure: what was asked for is what up() restores.
    peer_routes_ = std::move(routes);
    // Addresses add up over several calls, whereas the routes above are replaced each time. up()
    // therefore restores every address requested so far, but only the latest routes.
    addresses_.reserve(addresses_.size() + parsed.size());
    for (const auto& p : parsed) addresses_.insert(p);
    return r;
}

}  // namespace wgctrl::linux_

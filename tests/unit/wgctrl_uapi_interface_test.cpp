// The Linux backend against a scripted UAPI endpoint on a unix socket in a
// temporary directory: no root, no network, no real implementation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "unit/unix_listener.hpp"
#include "unit/wgctrl_fake_uapi.hpp"
#include "../../wgctrl/src/linux/uapi_codec.hpp"
#include "../../wgctrl/src/linux/uapi_interface.hpp"

namespace wg = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;
namespace uapi = wgctrl::linux_::uapi;
using testing_unix::FakeUapi;

namespace {

// Base64 text of a made-up key: the first byte is the given one and the rest are 7, so different
// ids give different keys. A length other than 32 gives text that decodes well but has the wrong
// size for a key. len must be at least 1, as the first byte is written without a check.
std::string b64(std::uint8_t first, std::size_t len = 32) {
    std::string raw(len, '\x07');
    raw[0] = static_cast<char>(first);
    // Encode through the key helper when 32 bytes, else by hand for odd lengths.
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < len; i += 3) {
        // Three bytes make 24 bits, cut into four groups of 6. The casts to unsigned char keep a
        // byte of 0x80 or more from being sign-extended where char is signed, which would spoil
        // the bits above it.
        const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                           static_cast<unsigned char>(raw[i + 2]);
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    // Leftover bytes are padded to four characters: 32 bytes are ten full groups and two bytes, so
    // one '='; 31 and 16 bytes leave a single byte, so two.
    if (len - i == 1) {
        const unsigned v = static_cast<unsigned char>(raw[i]) << 16;
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (len - i == 2) {
        const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
        out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
}

// Each test gets its own directory, a fake endpoint on wgt0.sock in it and a backend attached to
// that socket. The tests then look at both ends: what the calls return and which requests the
// endpoint received.
class UapiInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing_unix::temp_dir("hvuapi");
        ASSERT_FALSE(dir_.empty());
        // Server first, so that the backend has something to connect to, whether it does so at
        // once or with its first request.
        server_ = std::make_unique<FakeUapi>(dir_ + "/wgt0.sock");
        iface_ = lx::WgUapiInterface::attach("wgt0", dir_ + "/wgt0.sock", 0);
    }
    void TearDown() override {
        // The backend is let go while its endpoint still exists. rmdir takes only an empty
        // directory, so it comes after both.
        iface_.reset();
        server_.reset();
        ::rmdir(dir_.c_str());
    }
    // A key and nothing else; the tests fill in the optional parts they are about.
    wg::WgPeerConfig peer(std::uint8_t id) {
        wg::WgPeerConfig p;
        p.pubkey = b64(id);
        return p;
    }

    std::string dir_;
    std::unique_ptr<FakeUapi> server_;
    std::unique_ptr<lx::WgUapiInterface> iface_;
};

TEST_F(UapiInterfaceTest, AddPeerChecksInOrderAndSendsNothingOnBadInput) {
    struct Case {
        std::string pubkey;
        std::optional<std::string> psk, endpoint;
        const char* msg;
    };
    // Where two inputs are bad, the order of the checks decides the message: the preshared key is
    // judged before the endpoint, the length of the public key after it. So a 31-byte key with the
    // endpoint "nowhere" reports the endpoint, and the same key without one reports the key. An
    // endpoint has to be a numeric address with a port up to 65535; a host name, a missing port or
    // a scope such as %eth0 is refused.
    const Case cases[] = {
        {"not base64!", std::nullopt, std::nullopt, "Invalid privkey format"},
        {"not base64!", std::nullopt, "nowhere", "Invalid privkey format"},  // the key's message wins
        {b64(1, 31), std::nullopt, "nowhere", "Invalid endpoint address"},   // ...unless it only has a bad length
        {b64(1, 31), std::nullopt, std::nullopt, "Invalid privkey format"},
        {b64(1, 16), std::nullopt, "10.0.0.1:1", "Invalid privkey format"},
        {b64(1), "zzz", std::nullopt, "Invalid psk format"},
        {b64(1), b64(2, 31), std::nullopt, "Invalid psk format"},
        {b64(1), b64(2, 31), "nowhere", "Invalid psk format"},
        {b64(1), std::nullopt, "example.com:51820", "Invalid endpoint address"},
        {b64(1), std::nullopt, "10.0.0.1", "Invalid endpoint address"},
        {b64(1), std::nullopt, "[fe80::1%eth0]:1", "Invalid endpoint address"},
        {b64(1), std::nullopt, "10.0.0.1:65536", "Invalid endpoint address"},
    };
    for (const auto& c : cases) {
        wg::WgPeerConfig p;
        p.pubkey = c.pubkey;
        p.psk = c.psk;
        p.endpoint = c.endpoint;
        auto r = iface_->add_peer(p);
        ASSERT_FALSE(r.has_value()) << c.pubkey;
        EXPECT_EQ(r.error(), wg::WgError::bad_parameter(c.msg)) << c.pubkey << " " << c.endpoint.value_or("-");
    }
    // Neither side has changed: a peer that fails the checks is not sent and not remembered.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(iface_->list_peers().empty());
}

TEST_F(UapiInterfaceTest, AddedPeerIsSentAloneAndRenderedFromStoredValues) {
    wg::WgPeerConfig a = peer(1);
    a.psk = b64(9);
    a.endpoint = "[FD00:0::1]:51820";
    a.allowed_ips = {"10.1.2.3/24", "no prefix", "FD00::5/64"};
    a.keepalive = 25;
    ASSERT_TRUE(iface_->add_peer(a).has_value());
    ASSERT_TRUE(iface_->add_peer(peer(2)).has_value());

    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Each add carries its own peer only: the cost of an add does not grow with the peers.
    const auto k1 = uapi::hex_key(*wg::parse_key(b64(1)));
    const auto k2 = uapi::hex_key(*wg::parse_key(b64(2)));
    EXPECT_EQ(reqs[1].find(k1), std::string::npos);
    EXPECT_NE(reqs[1].find("public_key=" + k2), std::string::npos);
    EXPECT_NE(reqs[0].find("allowed_ip=10.1.2.3/24\nallowed_ip=fd00::5/64\n"), std::string::npos);
    EXPECT_NE(reqs[0].find("endpoint=[fd00::1]:51820\n"), std::string::npos);

    auto found = iface_->find_peer(b64(1));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pubkey, b64(1));
    EXPECT_EQ(found->psk, b64(9));
    EXPECT_EQ(found->endpoint, "[fd00::1]:51820");
    EXPECT_EQ(found->allowed_ips, (std::vector<std::string>{"10.1.2.3/24", "fd00::5/64"}));
    EXPECT_EQ(found->keepalive, 25);

    auto bare = iface_->find_peer(b64(2));
    ASSERT_TRUE(bare.has_value());
    // A missing endpoint is rendered as the unset address, while a missing preshared key or
    // keepalive stays empty. Callers cannot test the endpoint for emptiness to learn that there is
    // none.
    EXPECT_EQ(bare->endpoint, "0.0.0.0:0");
    EXPECT_FALSE(bare->psk.has_value());
    EXPECT_FALSE(bare->keepalive.has_value());
    EXPECT_EQ(iface_->list_peers().size(), 2u);
}

TEST_F(UapiInterfaceTest, DuplicateKeyIsRefusedWithoutTouchingTheImplementation) {
    ASSERT_TRUE(iface_->add_peer(peer(1)).has_value());
    auto again = iface_->add_peer(peer(1));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), wg::WgError::duplicated_entry("Duplicated entry"));
    // Still the one request from the first add: the duplicate is found in the backend's own
    // record, before anything is sent.
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UapiInterfaceTest, RefusedPeerIsTakenBackAndNotRecorded) {
    // Refuses the add but accepts the removal that follows, telling the two apart by the text of
    // the request.
    server_->set_reply([](const std::string& req) {
        return req.find("remove=true") == std::string::npos ? "errno=-22\n\n" : "errno=0\n\n";
    });
    auto r = iface_->add_peer(peer(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
    // The message carries both the number as reported and the system's text for it: 22 is EINVAL,
    // "Invalid argument".
    EXPECT_NE(r.error().msg.find("errno=-22"), std::string::npos) << r.error().msg;
    EXPECT_NE(r.error().msg.find("Invalid argument"), std::string::npos) << r.error().msg;
    auto reqs = server_->requests();
    // The refused add, then a removal of the same key, in case the implementation kept some of
    // what it refused.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1], uapi::remove_peer_request(*wg::parse_key(b64(1))));
    EXPECT_TRUE(iface_->list_peers().empty());
    EXPECT_EQ(iface_->find_peer(b64(1)).error().kind, wg::WgErrorKind::EntryNotFound);

    // Once the implementation accepts, the same key goes in: it was never half-recorded.
    server_->set_reply(nullptr);
    EXPECT_TRUE(iface_->add_peer(peer(1)).has_value());
}

// A batch is one set request: removals, then each set peer stated whole (so what it no longer
// has, a preshared key or a keepalive, is cleared) with its allowed IPs replaced.
TEST_F(UapiInterfaceTest, PeerChangesGoInOneRequest) {
    wg::WgPeerConfig two = peer(2);
    // Peer 2 starts with a preshared key and a keepalive, so that their clearing can be seen when
    // it is set again without them.
    two.psk = b64(9);
    two.keepalive = 25;
    two.allowed_ips = {"10.2.0.0/16"};
    for (const auto& p : {peer(1), two, peer(3)}) ASSERT_TRUE(iface_->add_peer(p).has_value());
    ASSERT_TRUE(iface_->apply_peer_changes({}).has_value());
    ASSERT_EQ(server_->requests().size(), 3u);  // nothing to change: nothing sent

    wg::WgPeerConfig moved = peer(2);
    moved.allowed_ips = {"10.3.0.0/16", "fd00::/64"};
    wg::WgPeerConfig fresh = peer(4);
    fresh.endpoint = "192.0.2.4:51820";
    // Sets are given as whole peers, removals as keys. Peer 2 exists and is changed, peer 4 is new
    // and peer 1 goes; peer 3 is not named and has to stay.
    ASSERT_TRUE(iface_->apply_peer_changes({{moved, fresh}, {b64(1)}}).has_value());

    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 4u);
    const auto hex = [](std::uint8_t id) { return uapi::hex_key(*wg::parse_key(b64(id))); };
    const std::string zero(64, '0');
    // Peer 2 has no endpoint line: a missing endpoint is left out and so not touched, whereas a
    // missing preshared key is sent as zeros and a missing keepalive as 0. One blank line closes
    // the whole batch, not each peer.
    EXPECT_EQ(reqs[3], "set=1\npublic_key=" + hex(1) + "\nremove=true\n" +
                           "public_key=" + hex(2) + "\npreshared_key=" + zero +
                           "\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
                           "allowed_ip=10.3.0.0/16\nallowed_ip=fd00::/64\n" +
                           "public_key=" + hex(4) + "\npreshared_key=" + zero +
                           "\nendpoint=192.0.2.4:51820\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n\n");
    std::set<std::string> keys;
    for (const auto& p : iface_->list_peers()) keys.insert(p.pubkey);
    EXPECT_EQ(keys, (std::set<std::string>{b64(2), b64(3), b64(4)}));
    // The record follows the request: peer 2 is replaced as a whole, not merged with what it had
    // before.
    auto two_now = iface_->find_peer(b64(2));
    EXPECT_FALSE(two_now->psk.has_value());
    EXPECT_FALSE(two_now->keepalive.has_value());
    EXPECT_EQ(two_now->allowed_ips, moved.allowed_ips);

    // Bad input is refused before anything is sent.
    wg::WgPeerConfig bad = peer(5);
    bad.endpoint = "host:1";
    EXPECT_EQ(iface_->apply_peer_changes({{bad}, {}}).error(), wg::WgError::bad_parameter("Invalid endpoint address"));
    // A key may stand among the sets or among the removals, not in both. The message names it in
    // base64, as the caller gave it.
    EXPECT_EQ(iface_->apply_peer_changes({{peer(5)}, {b64(5)}}).error(),
              wg::WgError::bad_parameter("Peer " + b64(5) + " appears more than once in the changes"));
    EXPECT_EQ(iface_->apply_peer_changes({{}, {"nope"}}).error(), wg::WgError::bad_parameter("Invalid privkey format"));
    // Still the four requests from before the three bad batches.
    EXPECT_EQ(server_->requests().size(), 4u);
}

// A refused batch may have partly taken: what the implementation holds afterwards decides which
// peers the backend keeps. If even that cannot be read, nothing is assumed to have changed.
TEST_F(UapiInterfaceTest, RefusedPeerChangesFollowWhatTheImplementationHolds) {
    const auto hex = [](std::uint8_t id) { return uapi::hex_key(*wg::parse_key(b64(id))); };
    wg::WgPeerConfig moved = peer(2);
    moved.allowed_ips = {"10.3.0.0/16"};
    // With peers 1 to 3 present, this asks to change 2, to add 4 and 5, and to remove 1 and 3.
    const wg::PeerChanges changes{{moved, peer(4), peer(5)}, {b64(1), b64(3)}};
    struct Case {
        const char* what;
        std::string get_reply;
        std::set<std::string> kept;
        bool moved_taken;
    };
    // In the first case the reply lists 2, 3 and 4, so 1 is forgotten, 3 stays although its
    // removal was asked for, 4 is recorded and 5 is not. Peer 2 is listed without allowed IPs and
    // still gets the new ones: the presence of its key counts as the change having taken. The
    // unreadable reply leaves the record at 1 to 3, with peer 2 as it was.
    const Case cases[] = {
        {"1 removed, 3 not; 2 and 4 there, 5 not",
         "public_key=" + hex(2) + "\npublic_key=" + hex(3) + "\npublic_key=" + hex(4) + "\nerrno=0\n\n",
         {b64(2), b64(3), b64(4)}, true},
        {"nothing readable", "bogus\n\n", {b64(1), b64(2), b64(3)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is rebuilt for each case, so the peers and requests of one do not reach the
        // next. The framework has already run SetUp once, hence the TearDown first.
        TearDown();
        SetUp();
        for (std::uint8_t id = 1; id <= 3; ++id) ASSERT_TRUE(iface_->add_peer(peer(id)).has_value());
        // Refuses the set but answers the get after it, from which the backend learns what is
        // held.
        server_->set_reply([&](const std::string& req) -> std::string {
            return req == "get=1\n\n" ? c.get_reply : "errno=-5\n\n";
        });
        auto r = iface_->apply_peer_changes(changes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
        EXPECT_NE(r.error().msg.find("Failed to change peers: "), std::string::npos) << r.error().msg;
        // The caller gets the error of the refused set in both cases, also when the get that
        // followed could not be read.
        EXPECT_NE(r.error().msg.find("errno=-5"), std::string::npos) << r.error().msg;
        std::set<std::string> keys;
        for (const auto& p : iface_->list_peers()) keys.insert(p.pubkey);
        EXPECT_EQ(keys, c.kept);
        EXPECT_EQ(iface_->find_peer(b64(2))->allowed_ips, c.moved_taken ? moved.allowed_ips : std::vector<std::string>{});
    }
}

TEST_F(UapiInterfaceTest, FindPeerLookups) {
    ASSERT_TRUE(iface_->add_peer(peer(1)).has_value());
    // Base64 text of the wrong length cannot name a stored peer, so the lookup says not found;
    // text that is not base64 is a bad parameter. remove_peer() is stricter and reports a wrong
    // length as a bad parameter too.
    EXPECT_EQ(iface_->find_peer(b64(1, 16)).error(), wg::WgError::entry_not_found("Entry not found!"));
    EXPECT_EQ(iface_->find_peer(b64(3)).error(), wg::WgError::entry_not_found("Entry not found!"));
    EXPECT_EQ(iface_->find_peer("%%%").error(), wg::WgError::bad_parameter("Invalid privkey format"));
}

TEST_F(UapiInterfaceTest, RemovePeer) {
    ASSERT_TRUE(iface_->add_peer(peer(1)).has_value());
    EXPECT_EQ(iface_->remove_peer("%%%").error(), wg::WgError::bad_parameter("Invalid privkey format"));
    EXPECT_EQ(iface_->remove_peer(b64(1, 31)).error(), wg::WgError::bad_parameter("Invalid privkey format"));
    EXPECT_TRUE(iface_->remove_peer(b64(2)).has_value());  // never added: nothing sent
    EXPECT_EQ(server_->requests().size(), 1u);

    ASSERT_TRUE(iface_->remove_peer(b64(1)).has_value());
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1], uapi::remove_peer_request(*wg::parse_key(b64(1))));
    EXPECT_TRUE(iface_->list_peers().empty());
}

TEST_F(UapiInterfaceTest, RefusedRemovalStillForgetsThePeerSoItCanBeAddedAgain) {
    ASSERT_TRUE(iface_->add_peer(peer(1)).has_value());
    server_->set_reply([](const std::string&) { return "errno=-5\n\n"; });
    auto r = iface_->remove_peer(b64(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
    server_->set_reply(nullptr);
    // Had the record kept the peer, this add would be refused as a duplicate and the key could not
    // be used again.
    EXPECT_TRUE(iface_->add_peer(peer(1)).has_value());
}

TEST_F(UapiInterfaceTest, ConfigureSendsKeyPortAndReplacesPeers) {
    EXPECT_EQ(iface_->configure({"bad", 51820}).error(), wg::WgError::bad_parameter("Invalid privkey format"));
    EXPECT_TRUE(server_->requests().empty());

    ASSERT_TRUE(iface_->add_peer(peer(1)).has_value());
    ASSERT_TRUE(iface_->configure({b64(5), 51820}).has_value());
    EXPECT_EQ(server_->requests().back(), uapi::configure_request(*wg::parse_key(b64(5)), 51820).str());
    // The request carries replace_peers=true, which clears the peers on the other side, so the
    // backend's own list has to be emptied along with it.
    EXPECT_TRUE(iface_->list_peers().empty());

    server_->set_reply([](const std::string&) { return "errno=-98\n\n"; });
    auto r = iface_->configure({b64(5), 51820});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
    // 98 is EADDRINUSE on Linux, so a port that is taken reaches the caller in words.
    EXPECT_NE(r.error().msg.find("Address already in use"), std::string::npos) << r.error().msg;
}

TEST_F(UapiInterfaceTest, TrafficStatsComeFromTheImplementation) {
    const std::string k1 = uapi::hex_key(*wg::parse_key(b64(1)));
    server_->set_reply([&](const std::string& req) -> std::string {
        if (req != "get=1\n\n") return "errno=0\n\n";
        return "listen_port=1\npublic_key=" + k1 + "\nrx_bytes=100\ntx_bytes=250\nerrno=0\n\n";
    });
    auto stats = iface_->get_traffic_stats();
    ASSERT_TRUE(stats.has_value());
    ASSERT_EQ(stats->size(), 1u);
    // The key is turned back from hex to base64, with received bytes first and sent bytes second.
    // No peer was added through the backend here: the figures come from the reply and not from its
    // record.
    EXPECT_EQ((*stats)[0], (wg::PeerTrafficStat{b64(1), 100, 250}));

    // A line without '=' makes the whole reply malformed; the caller gets an error and no partial
    // figures.
    server_->set_reply([](const std::string&) { return "rx_bytes=12\nbogus\nerrno=0\n\n"; });
    auto bad = iface_->get_traffic_stats();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, wg::WgErrorKind::Internal);
}

TEST_F(UapiInterfaceTest, PeerStatusReportsEndpointHandshakeAndCounters) {
    // All cases go into one get reply, so that the order of the peers and the border between them
    // are tested too, not just single fields.
    std::string reply = "private_key=" + uapi::hex_key(*wg::parse_key(b64(9))) + "\nlisten_port=1\n";
    struct Case {
        std::uint8_t id;
        std::optional<std::string> endpoint_line;  // as the implementation reports it
        std::optional<std::string> endpoint;       // as get_peer_status gives it
        std::uint64_t handshake;
    };
    const Case cases[] = {
        {1, "192.0.2.1:51820", "192.0.2.1:51820", 1734567890},
        {2, "[fd00::1]:51820", "[fd00::1]:51820", 1734567001},
        {3, "0.0.0.0:0", std::nullopt, 0},         // the unset address stands for none
        {4, "[::]:0", std::nullopt, 0},
        {5, std::nullopt, std::nullopt, 0},
        {6, "[fe80::1%eth0]:51820", "[fe80::1%eth0]:51820", 1734567002},  // passed on as the implementation said it
    };
    for (const auto& c : cases) {
        reply += "public_key=" + uapi::hex_key(*wg::parse_key(b64(c.id))) + "\n";
        if (c.endpoint_line) reply += "endpoint=" + *c.endpoint_line + "\n";
        // The nanoseconds are there to be left out: the expected status holds whole seconds.
        reply += "last_handshake_time_sec=" + std::to_string(c.handshake) + "\nlast_handshake_time_nsec=5\n";
        // The counters depend on the id, so that a mix-up of peers or of the two directions shows:
        // peer 3 has 300 bytes received and 3000 sent.
        reply += "rx_bytes=" + std::to_string(c.id * 100) + "\ntx_bytes=" + std::to_string(c.id * 1000) + "\n";
    }
    reply += "errno=0\n\n";
    server_->set_reply([&](const std::string&) { return reply; });

    auto status = iface_->get_peer_status();
    ASSERT_TRUE(status.has_value()) << status.error().display();
    // A wrong size has to end the test here, as the loop below uses one index for both lists.
    ASSERT_EQ(status->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ((*status)[i], (wg::PeerStatus{b64(c.id), c.endpoint, c.handshake, c.id * 100u, c.id * 1000u}))
            << c.endpoint_line.value_or("-");
    }
    EXPECT_EQ(server_->requests().back(), "get=1\n\n");

    struct Bad {
        std::string reply;
        std::string msg;
    };
    // The second reply parses without error but carries errno=-22, and has to fail all the same:
    // the codec hands the number on and the backend turns it into an error.
    const Bad bad[] = {
        {"public_key=" + uapi::hex_key(*wg::parse_key(b64(1))) + "\nlast_handshake_time_sec=soon\nerrno=0\n\n",
         "Failed to read traffic counters: UAPI reply is malformed"},
        {"errno=-22\n\n", "Failed to read traffic counters: "},
    };
    for (const auto& b : bad) {
        server_->set_reply([&](const std::string&) { return b.reply; });
        auto r = iface_->get_peer_status();
        ASSERT_FALSE(r.has_value()) << b.reply;
        EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
        // rfind() from position 0 can match at the very start alone, so this tests for a prefix
        // and leaves the rest of the text open.
        EXPECT_EQ(r.error().msg.rfind(b.msg, 0), 0u) << r.error().msg;
    }
}

TEST_F(UapiInterfaceTest, OneConnectionIsKeptAndReopenedWhenClosed) {
    // Twenty different keys, so each add sends a request of its own and none is stopped as a
    // duplicate.
    for (std::uint8_t i = 1; i <= 20; ++i) ASSERT_TRUE(iface_->add_peer(peer(i)).has_value());
    EXPECT_EQ(server_->connections(), 1);
    // The implementation drops the connection after the next reply: the
    // following call must still succeed on a new connection.
    server_->close_after_next_reply();
    // Peer 21 still gets its reply on the first connection, which is then closed; peer 22 goes out
    // on a second one without its caller noticing. Hence two connections and 22 recorded peers.
    ASSERT_TRUE(iface_->add_peer(peer(21)).has_value());
    ASSERT_TRUE(iface_->add_peer(peer(22)).has_value());
    EXPECT_EQ(server_->connections(), 2);
    EXPECT_EQ(iface_->list_peers().size(), 22u);
}

TEST(UapiInterfaceNoServer, OperationsFailCleanlyWhenNothingListens) {
    const std::string dir = testing_unix::temp_dir("hvuapi");
    // attach() gives an object even though there is no socket to reach; the failure comes with the
    // first request, and its message names the socket.
    auto iface = lx::WgUapiInterface::attach("wgt1", dir + "/none.sock", 0);
    wg::WgPeerConfig p;
    p.pubkey = b64(1);
    auto r = iface->add_peer(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
    EXPECT_NE(r.error().msg.find("none.sock"), std::string::npos);
    EXPECT_TRUE(iface->list_peers().empty());
    EXPECT_FALSE(iface->get_traffic_stats().has_value());
    // No link behind this object: link operations report failure, never crash.
    EXPECT_FALSE(iface->up());
    // up() has just failed, yet is_up() is true: it follows the state last asked for, not the
    // state of a link. The same holds for down() below.
    EXPECT_TRUE(iface->is_up());
    EXPECT_FALSE(iface->down());
    EXPECT_FALSE(iface->is_up());
    auto s = iface->set_addresses({"10.0.0.1/24"});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg.rfind("Failed to get IP interface - ", 0), 0u) << s.error().msg;
    iface.reset();
    ::rmdir(dir.c_str());
}

TEST(InterfaceName, LinuxNameRules) {
    // Linux keeps an interface name in 16 bytes with its closing zero, so 15 characters are the
    // limit: "fifteen-chars-x" just fits, "sixteen-chars-xx" does not. The name also becomes part
    // of a socket path, so a slash must not get in. The embedded zero needs the explicit length 3;
    // from the plain literal the string would end after "a" and pass as valid.
    const std::pair<std::string, bool> cases[] = {
        {"wg0", true},
        {"a", true},
        {"fifteen-chars-x", true},
        {"tun_0.1", true},
        {"", false},
        {"sixteen-chars-xx", false},
        {".", false},
        {"..", false},
        {"-rf", false},
        {"a/b", false},
        {"../../etc", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a:1", false},
        {"wg%d", false},
        {"a\x7f", false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(!lx::interface_name_problem(name).has_value(), ok) << name;
}

// Creation with implementations that cannot work: each fails clearly and
// leaves no process and no socket behind.
class BrokenImplementationTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing_unix::temp_dir("hvuapi");
        ASSERT_FALSE(dir_.empty());
    }
    // The tests leave scripts, pid files and sockets here, so the directory goes with its
    // contents, where rmdir would refuse. The quotes keep the path one word for the shell.
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Writes an executable shell script and returns its path. The stream is a temporary and is
    // closed at the end of its statement, which matters because Linux refuses to run a file that
    // is still open for writing.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Points creation at the given program and at the test's own directory for sockets. The short
    // start limit bounds the cases in which the socket does not appear, as those wait it out in
    // full.
    lx::CreateOptions options(std::string impl) {
        lx::CreateOptions o;
        o.implementation = std::move(impl);
        o.socket_dir = dir_;
        o.start_timeout = std::chrono::milliseconds(400);
        return o;
    }
    // Signal 0 delivers nothing and just tells whether the process exists. One that has ended but
    // was not reaped still exists, so false also means that it was collected. Without a pid file
    // the pid stays 0, and the test for > 0 matters because kill(0, ...) addresses the caller's
    // own process group.
    static bool alive(const std::string& pid_file) {
        std::ifstream in(pid_file);
        pid_t pid = 0;
        in >> pid;
        return pid > 0 && ::kill(pid, 0) == 0;
    }
    std::string dir_;
};

TEST_F(BrokenImplementationTest, BadNamesStartNothing) {
    const std::string marker = dir_ + "/started";
    // The script leaves a file behind if it is run at all. A bad name has to be refused before the
    // process is started, so the file must be absent at the end.
    const auto impl = script("impl", "touch '" + marker + "'");
    for (const char* name : {"", "../x", "-h", "a b", "way-too-long-name", "wg%d"}) {
        auto r = lx::WgUapiInterface::create(name, options(impl));
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
        EXPECT_EQ(r.error().msg.rfind("Invalid interface name: ", 0), 0u) << r.error().msg;
    }
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(BrokenImplementationTest, EachFailureIsClearAndLeavesNothing) {
    const std::string pid_file = dir_ + "/pid";
    struct Case {
        std::string impl;
        const char* expect;  // part of the message
    };
    // The scripts write their own pid ($$) before they end or hang, so that alive() can look for
    // it. In "hangs" the exec puts sleep in the shell's place under the same pid; otherwise sleep
    // would be a child whose pid the test does not know.
    const Case cases[] = {
        {"", "WG_USERSPACE_IMPLEMENTATION is not set"},
        {dir_ + "/missing", "cannot be run"},
        {script("fails", "echo $$ > '" + pid_file + "'; exit 3"), "exited with status 3"},
        {script("killed", "echo $$ > '" + pid_file + "'; kill -9 $$"), "killed by signal 9"},
        // Exits 0 as a detaching implementation would, but nothing ever answers.
        {script("detaches", "echo $$ > '" + pid_file + "'; exit 0"), "did not open"},
        {script("hangs", "echo $$ > '" + pid_file + "'; exec sleep 30"), "did not open"},
    };
    // The pid file is removed in each round, so that alive() cannot read the pid of an earlier
    // script.
    for (const auto& c : cases) {
        ::unlink(pid_file.c_str());
        auto r = lx::WgUapiInterface::create("hvnone0", options(c.impl));
        ASSERT_FALSE(r.has_value()) << c.impl;
        EXPECT_EQ(r.error().kind, wg::WgErrorKind::Internal);
        EXPECT_NE(r.error().msg.find(c.expect), std::string::npos) << r.error().msg;
        EXPECT_FALSE(alive(pid_file)) << c.impl;
        EXPECT_NE(::access((dir_ + "/hvnone0.sock").c_str(), F_OK), 0) << c.impl;
    }
}

TEST_F(BrokenImplementationTest, DeadSocketFromAnEarlierRunIsRemoved) {
    // A socket file whose listener is gone, as a crashed implementation leaves it.
    const std::string sock = dir_ + "/hvnone0.sock";
    {
        // bind() creates the socket file, and closing the descriptor does not remove it: the name
        // stays with nobody behind it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // snprintf cuts a path that is too long for sun_path. The file would then be made under
        // another name, and the access() check below would fail.
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    ASSERT_EQ(::access(sock.c_str(), F_OK), 0);
    // This implementation opens no socket, so the old file can have gone only through create(),
    // which clears it even though the start fails.
    auto r = lx::WgUapiInterface::create("hvnone0", options(script("hangs", "exec sleep 30")));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
}

// A stand-in implementation that serves its UAPI socket and answers every request
// "errno=0", with no link: enough for the process and socket checks.
class SupervisedImplementationTest : public BrokenImplementationTest {
protected:
    // Returns null after recording a failure, so callers have to check before use. The exec puts
    // Python in the shell's place under the same pid; otherwise a signal to child_pid() would hit
    // the shell and leave the server running. The Python code stands in single quotes for the
    // shell and so uses double quotes inside. It serves one connection at a time, until that
    // client closes.
    std::unique_ptr<lx::WgUapiInterface> start(const std::string& name) {
        const std::string sock = dir_ + "/" + name + ".sock";
        const auto impl = script("standin", "exec python3 -c '\n"
                                            "import socket, sys\n"
                                            "s = socket.socket(socket.AF_UNIX)\n"
                                            "s.bind(sys.argv[1])\n"
                                            "s.listen(8)\n"
                                            "while True:\n"
                                            "    c, _ = s.accept()\n"
                                            "    f = c.makefile(\"rb\")\n"
                                            "    for line in f:\n"
                                            "        if line == b\"\\n\":\n"
                                            "            c.sendall(b\"errno=0\\n\\n\")\n"
                                            "    c.close()\n"
                                            "' '" + sock + "'");
        auto o = options(impl);
        // Ten seconds leave room for an interpreter to start, where 400 ms do for scripts that are
        // meant to fail. The short check limit keeps the test with the stopped process quick.
        o.start_timeout = std::chrono::seconds(10);
        o.check_timeout = std::chrono::milliseconds(300);
        auto r = lx::WgUapiInterface::create(name, o);
        if (!r) ADD_FAILURE() << r.error().msg;
        return r ? std::move(*r) : nullptr;
    }
};

TEST_F(SupervisedImplementationTest, AProcessThatEndsIsAnnouncedAtOnceAndFailsTheCheck) {
    auto iface = start("hvwatch0");
    ASSERT_TRUE(iface);
    EXPECT_TRUE(iface->created());
    ASSERT_TRUE(iface->check().has_value());
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> hints;
    // The callback may run on another thread, so the list is filled under the lock and the test is
    // woken through cv.
    iface->watch([&](const std::string& what) {
        std::lock_guard lock(m);
        hints.push_back(what);
        cv.notify_all();
    });
    ::kill(iface->child_pid(), SIGKILL);
    // If the hint came before this lock was taken, the predicate already holds and the wait
    // returns at once, so no wake-up is lost.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return !hints.empty(); }))
        << "no announcement within 2 s";
    // The text names the process by its script, "standin", not by the Python that replaced it.
    // child_pid() still gives the pid after the process has ended.
    const std::string expected = "standin (pid " + std::to_string(iface->child_pid()) + ") was killed by signal 9";
    EXPECT_EQ(hints.front(), expected);
    // Released before check() and reset(): a callback arriving during either would otherwise wait
    // for a lock that this thread holds.
    lock.unlock();
    auto checked = iface->check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().msg, expected);
    // Gone with the object: no hint afterwards, nothing left running.
    iface.reset();
    // One end gives one hint: neither the failed check nor the destruction adds another.
    EXPECT_EQ(hints.size(), 1u);
}

TEST_F(SupervisedImplementationTest, AProcessThatStopsAnsweringFailsTheCheckAndIsKilledAtOnce) {
    auto iface = start("hvwatch1");
    ASSERT_TRUE(iface);
    // Kept in a variable, as the object is gone by the time the pid is looked up at the end.
    const pid_t pid = iface->child_pid();
    // A stopped process keeps its socket, and the kernel can still take a connection or a request
    // on its behalf, but no reply comes. What shows the failure is the limit on the check, 300 ms
    // here; the 2 s below leave room for a slow machine.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    auto checked = iface->check();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().msg.find("its UAPI socket does not answer"), std::string::npos) << checked.error().msg;
    // A stopped process would ignore the polite way out; it is killed and reaped without waiting.
    const auto dropped = std::chrono::steady_clock::now();
    iface.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(1));
    // A failure of kill() here means that the process was reaped as well; one that had merely
    // ended would still be found.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace

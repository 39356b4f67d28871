// WgNtInterface against a fake wireguard.dll and fake IP Helper functions.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "unit/wgctrl_nt_fake_driver.hpp"
#include "wgctrl_nt_support.hpp"
#include "windows/nt_interface.hpp"
#include "windows/utf16.hpp"
#include "windows/winlog.hpp"

namespace {

using namespace wgctrl::windows_;
using namespace nt_fake;
namespace wgc = wgctrl::platform_specific::common;

// Valid base64 of `n` bytes.
std::string base64_of(std::size_t n) {
    // The text buffer is sized for 64 bytes of input, so `n` must not exceed 64. The 31 and 33
    // bytes the tests ask for encode to 44 characters, as a 32-byte key does, so only the decoded
    // length can tell them from a real key.
    const std::vector<unsigned char> raw(n, 7);
    std::string out(sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), n, sodium_base64_VARIANT_ORIGINAL);
    // Going through c_str() cuts the string at the NUL sodium wrote. Returning `out` itself would
    // carry the unused rest of the buffer along as NUL characters.
    return out.c_str();
}

// Peer public keys (32 bytes at offset 8 of each peer record) in a buffer.
std::vector<wgc::Key> peers_in(const std::vector<std::uint8_t>& buf) {
    std::vector<wgc::Key> out;
    // Peer records have no fixed stride, since each is followed by its own allowed IPs. The walk
    // therefore starts behind the interface record and has to read every record to find the next.
    std::size_t off = layout::kInterfaceSize;
    // Only the low 16 bits of the count are read here, and of the allowed IP count below, which is
    // enough for buffers of fewer than 65536 entries.
    const std::uint32_t count = buf[72] | buf[73] << 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        wgc::Key k;
        std::memcpy(k.data(), buf.data() + off + layout::kPeerPublicKey, 32);
        out.push_back(k);
        // A peer with two allowed IPs puts the next record 136 + 2 * 24 = 184 bytes further on.
        const std::uint32_t n = buf[off + 128] | buf[off + 129] << 8;
        off += layout::kPeerSize + n * layout::kAllowedIpSize;
    }
    return out;
}

// Sets up a fresh driver model, function table and logger flag per test. The fakes find their
// driver through the global `g`. An interface held in a test body is destroyed before TearDown
// runs, so the close call its destructor makes still finds `g` set.
class NtInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { g = &driver; }
    void TearDown() override { g = nullptr; }

    // The driver and the flag are handed over by reference, the IP Helper table by value. A test
    // can therefore script the driver at any time, but must change `ip_helper` before it creates
    // the interface.
    NtEnvironment environment() { return nt_fake::environment(driver, ip_helper, &logger_registered); }

    // Returns null after recording the failure, because a function that returns a value cannot use
    // the ASSERT macros. A caller that expects success dereferences the result directly.
    std::unique_ptr<WgNtInterface> make(const std::string& name = "wg0") {
        auto made = WgNtInterface::create(name, environment());
        EXPECT_TRUE(made) << (made ? "" : made.error().msg);
        return made ? std::move(*made) : nullptr;
    }

    // The key and port stay in the model while the record of calls and buffers is emptied, so a
    // test counts from zero: its first peer change is configs[0]. The sizes of earlier reads are
    // not cleared.
    std::unique_ptr<WgNtInterface> configured() {
        auto nt = make();
        EXPECT_TRUE(nt->configure({b64(1), 51820}));
        driver.calls.clear();
        driver.configs.clear();
        return nt;
    }

    Driver driver;
    IpHelperApi ip_helper;
    // Stands in for the process-wide flag. As a member it starts false in every test, so the first
    // creation registers the logger no matter which tests ran before.
    std::atomic<bool> logger_registered{false};
};

// ---- creation ----

TEST_F(NtInterfaceTest, UnloadableOrIncompleteLibraryFailsAndALaterCreationTriesAgain) {
    driver.loadable = false;
    auto made = WgNtInterface::create("wg0", environment());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), wgc::WgError::internal("Failed to load Wireguard DLL"));

    driver.loadable = true;
    // Nulls one table entry at a time, so an interface that checked only the entries it needs at
    // creation would be caught at one of the others.
    for (int missing = 0; missing < static_cast<int>(kWgNtExportNames.size()); ++missing) {
        driver.missing_entry = missing;
        driver.calls.clear();
        made = WgNtInterface::create("wg0", environment());
        ASSERT_FALSE(made) << kWgNtExportNames[missing];
        EXPECT_EQ(made.error().msg, "Failed to load Wireguard DLL");
        // Released at once; nothing opened, nothing registered.
        EXPECT_EQ(driver.calls, (std::vector<std::string>{"load", "release"})) << kWgNtExportNames[missing];
    }
    driver.missing_entry = -1;
    EXPECT_NE(make(), nullptr);
    // One load for the library that would not load, one per nulled entry and one for the success.
    // A failure is not remembered; each creation loads again.
    EXPECT_EQ(driver.loads, 1 + static_cast<int>(kWgNtExportNames.size()) + 1);
}

TEST_F(NtInterfaceTest, ExistingAdapterIsOpenedNotCreated) {
    driver.adapter_exists = true;
    auto nt = make("wg0");
    // The adapter is looked up by name before anything is created, and the logger is set before
    // that, so the driver's messages about opening already have somewhere to go.
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"load", "set_logger", "open"}));
    EXPECT_EQ(driver.opened, u"wg0");
    // Opening does not ask the driver for its state, as the calls above show: an adopted adapter
    // counts as down until up() is called.
    EXPECT_FALSE(nt->is_up());
}

TEST_F(NtInterfaceTest, MissingAdapterIsCreatedUnderItsNameWithOurTunnelTypeAndARandomGuid) {
    auto nt = make("tünnel");
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"load", "set_logger", "open", "create"}));
    EXPECT_EQ(driver.create_first, u"tünnel");  // the name, which opening finds it by
    EXPECT_EQ(driver.create_second, u"Halvane VPN");
    std::vector<std::uint8_t> guid;
    // These are the bytes the environment's random source hands out, 0xA0 to 0xAF. Finding them in
    // the create call shows that they were passed on whole and in order.
    for (int i = 0; i < 16; ++i) guid.push_back(static_cast<std::uint8_t>(0xA0 + i));
    EXPECT_EQ(driver.create_guid, guid);
}

TEST_F(NtInterfaceTest, LoggerIsRegisteredOncePerProcess) {
    auto a = make("wg0");
    auto b = make("wg1");
    // Both creations share the fixture's flag and the first interface is still alive, so the
    // second creation has to skip the registration.
    EXPECT_EQ(std::count(driver.calls.begin(), driver.calls.end(), "set_logger"), 1);
    EXPECT_EQ(driver.logger, &wireguard_log_callback);
}

TEST_F(NtInterfaceTest, FailedCreationReportsItsStepAndReleasesTheLibrary) {
    struct Case {
        const char* what;
        std::string name;
        bool create_ok;
        bool random_ok;
        std::string msg;
        std::vector<std::string> calls;
    };
    // The explicit length keeps what follows the NUL. Built from the literal alone, the string
    // would end at "wg" and be a valid name.
    const std::string nul_name("wg\0x", 4);
    // The recorded calls show where each creation stops. A bad name is refused after the load but
    // before the logger or the driver is touched; missing random bytes stop it after the lookup by
    // name and before the create. The library is released in each case.
    const Case cases[] = {
        {"driver refuses", "wg0", false, true, "Failed to crate adapter",
         {"load", "set_logger", "open", "create", "release"}},
        {"no random bytes", "wg0", true, false, "Failed to crate adapter", {"load", "set_logger", "open", "release"}},
        {"name with NUL", nul_name, true, true, "nul value found at position 2", {"load", "release"}},
        {"name of 128 units", std::string(128, 'a'), true, true, "Length too large. Size: 128, Max: 128",
         {"load", "release"}},
    };
    for (const auto& c : cases) {
        driver.calls.clear();
        driver.create_ok = c.create_ok;
        driver.random_ok = c.random_ok;
        // Without this reset only the first case would register the logger, and the later cases
        // would lack "set_logger" in their calls.
        logger_registered = false;
        auto made = WgNtInterface::create(c.name, environment());
        ASSERT_FALSE(made) << c.what;
        EXPECT_EQ(made.error(), wgc::WgError::internal(c.msg)) << c.what;
        EXPECT_EQ(driver.calls, c.calls) << c.what;
    }
}

// The driver library takes adapter names of up to 127 UTF-16 units; a longer one is refused
// here with the length, before the driver sees it.
TEST_F(NtInterfaceTest, NameLengthCountsUtf16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two units
    std::string n63;
    for (int i = 0; i < 63; ++i) n63 += emoji;
    EXPECT_NE(make(std::string(127, 'a')), nullptr);
    // 63 emoji make 126 units, and the letter makes 127, although the name is 253 bytes long in
    // UTF-8. A limit counted in bytes would refuse it.
    EXPECT_NE(make(n63 + "a"), nullptr);  // 127 units
    EXPECT_EQ(driver.create_first.size(), 127u);
    // The 128 in the message is the first length refused. 64 emoji give 2 * 64 = 128 units, and 63
    // emoji with two letters give 2 * 63 + 2 = 128 as well.
    const std::vector<std::pair<std::string, int>> too_long = {
        {n63 + emoji, 128}, {std::string(128, 'a'), 128}, {n63 + "ab", 128}, {std::string(255, 'a'), 255}};
    for (const auto& [name, units] : too_long) {
        driver.calls.clear();
        auto made = WgNtInterface::create(name, environment());
        ASSERT_FALSE(made) << units;
        EXPECT_EQ(made.error().msg, "Length too large. Size: " + std::to_string(units) + ", Max: 128");
        EXPECT_EQ(driver.calls, (std::vector<std::string>{"load", "release"})) << units;
    }
    // The NUL's position is counted in units too: two per emoji before it.
    auto made = WgNtInterface::create(emoji + emoji + std::string(1, '\0'), environment());
    // Two emoji take 8 bytes but 4 units, so the position shows that the check runs on the
    // converted name.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().msg, "nul value found at position 4");
}

TEST_F(NtInterfaceTest, DestructionClosesTheAdapterThenReleasesTheLibrary) {
    auto nt = make();
    driver.calls.clear();
    nt.reset();
    // The order matters because the close function belongs to the library and must be called while
    // it is still loaded. The untagged "close" names the handle that was created.
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"close", "release"}));
}

// ---- configuration and peers ----

TEST_F(NtInterfaceTest, ConfigureSendsKeyAndPortWithoutPeers) {
    auto nt = make();
    driver.calls.clear();
    ASSERT_TRUE(nt->configure({b64(1), std::nullopt}));
    ASSERT_EQ(driver.configs.size(), 1u);
    const auto& buf = driver.configs[0];
    // Nothing follows the 80-byte interface record, so with the replace flag set this buffer also
    // empties the driver's list of peers.
    ASSERT_EQ(buf.size(), 80u);
    // 8 + 2. With no port given, the port bit, 4, stays clear.
    EXPECT_EQ(buf[0], 10);  // replace peers + private key
    EXPECT_EQ(std::memcmp(buf.data() + layout::kInterfacePrivateKey, key_of(1).data(), 32), 0);

    // "AAAA" is valid base64 but decodes to 3 bytes, so the length is checked as well as the
    // alphabet. A refused key leaves the driver uncalled.
    for (const char* bad : {"not base64!", "AAAA", ""}) {
        driver.configs.clear();
        EXPECT_EQ(nt->configure({bad, 1}).error(), wgc::WgError::bad_parameter("Invalid privkey format")) << bad;
        EXPECT_TRUE(driver.configs.empty());
    }
}

TEST_F(NtInterfaceTest, ConfigureRefusedByTheDriverKeepsTheNewSettings) {
    auto nt = make();
    driver.set_config_ok = false;
    EXPECT_EQ(nt->configure({b64(1), 4000}).error(), wgc::WgError::internal("WireGuardSetConfiguration failed"));
    // desired_config tells what was asked for, not what the driver took: the values are stored
    // even though the call failed.
    EXPECT_EQ(nt->desired_config().listen_port, 4000);
    EXPECT_EQ(nt->desired_config().private_key, key_of(1));
}

TEST_F(NtInterfaceTest, AddPeerChecksInOrderAndTheFirstFailureDecides) {
    auto nt = configured();
    const std::string b31 = base64_of(31), b33 = base64_of(33);
    struct Case {
        const char* what;
        wgc::WgPeerConfig peer;
        wgc::WgError error;
    };
    const auto privkey = wgc::WgError::bad_parameter("Invalid privkey format");
    const auto psk = wgc::WgError::bad_parameter("Invalid psk format");
    const auto ep = wgc::WgError::bad_parameter("Invalid endpoint address");
    // Together the pairs pin the order: public key is base64, then psk, then endpoint, and the
    // length of the public key last. A 31-byte key is thus reported only when psk and endpoint are
    // good. The public key's errors use the same "privkey" text as configure.
    const Case cases[] = {
        {"not base64", {"***", {}, {}, {}, {}}, privkey},
        {"not base64 beats a bad endpoint", {"***", {}, "nowhere", {}, {}}, privkey},
        {"31 bytes", {b31, {}, {}, {}, {}}, privkey},
        {"33 bytes", {b33, {}, {}, {}, {}}, privkey},
        {"31 bytes loses to a bad endpoint", {b31, {}, "nowhere", {}, {}}, ep},
        {"31 bytes loses to a bad psk", {b31, b31, {}, {}, {}}, psk},
        {"bad psk beats a bad endpoint", {b64(2), "***", "1.2.3.4", {}, {}}, psk},
        {"psk of 33 bytes", {b64(2), b33, {}, {}, {}}, psk},
    };
    for (const auto& c : cases) EXPECT_EQ(nt->add_peer(c.peer).error(), c.error) << c.what;
    // An endpoint must be a numeric address with a port up to 65535, IPv6 in brackets and IPv4
    // without them. Host names, scope ids and trailing blanks are refused.
    for (const char* bad : {"1.2.3.4", "1.2.3.4:65536", "[::1]", "::1:80", "host.example:80", "1.2.3.4:-1",
                            "[fe80::1%eth0]:80", "1.2.3.4:80 ", "[1.2.3.4]:80"})
        EXPECT_EQ(nt->add_peer({b64(2), {}, bad, {}, {}}).error(), ep) << bad;
    EXPECT_TRUE(driver.configs.empty());

    ASSERT_TRUE(nt->add_peer({b64(2), {}, {}, {}, {}}));
    // The second call differs in its endpoint and is still a duplicate, since the public key alone
    // identifies a peer. It is refused before the driver is called, so the count below stays at
    // one.
    EXPECT_EQ(nt->add_peer({b64(2), {}, "1.2.3.4:5", {}, {}}).error(), wgc::WgError::duplicated_entry("Duplicated entry"));
    EXPECT_EQ(driver.configs.size(), 1u);
}

// Interface flags of a buffer, and the flags of its first peer record.
std::uint32_t interface_flags(const std::vector<std::uint8_t>& buf) { return u32(buf.data()); }
// The buffer must hold at least one peer: one with only the interface record ends at byte 80,
// exactly where this starts reading.
std::uint32_t first_peer_flags(const std::vector<std::uint8_t>& buf) { return u32(buf.data() + layout::kInterfaceSize); }

TEST_F(NtInterfaceTest, APeerChangeSendsOnlyThatPeerAndEveryOtherKeepsItsSession) {
    auto nt = configured();
    ASSERT_TRUE(nt->add_peer({b64(0x20), {}, "10.0.0.1:1", {"10.1.0.0/16"}, {}}));
    ASSERT_TRUE(nt->add_peer({b64(0x40), b64(0x50), "192.0.2.4:51820", {"10.2.0.1/32", "fd00::2/128"}, 25}));
    // Both had sessions: traffic, a handshake, and the second roamed.
    driver.model.peers[key_of(0x20)].tx = 100;
    // The reference stays good through the later add and remove, because a std::map does not move
    // its other elements when one is inserted or erased.
    auto& second = driver.model.peers[key_of(0x40)];
    second.tx = 2500;
    second.rx = 1000;
    // In 100 ns steps since 1601. Divided by 10,000,000 this is 13,300,000,000 seconds; less the
    // 11,644,473,600 up to 1970, it gives the 1,655,526,400 expected in the status below.
    second.handshake = 133'000'000'000'000'000ull;
    // Skips the family and port at the start of the socket address. The value is written low byte
    // first, as 0d 0c 0b 0a, and the port stays 51820.
    put32(second.record.data() + layout::kPeerEndpoint + 4, 0x0a0b0c0d);  // now 13.12.11.10

    ASSERT_TRUE(nt->add_peer({b64(0x60), {}, {}, {}, {}}));
    ASSERT_TRUE(nt->remove_peer(b64(0x20)));

    // Each change was one peer behind an interface record that changes nothing.
    ASSERT_EQ(driver.configs.size(), 4u);
    // An allowed IP takes 24 bytes whether it is IPv4 or IPv6, so the second peer's pair adds 48.
    // A removal carries none.
    const std::size_t sizes[] = {80 + 136 + 24, 80 + 136 + 48, 80 + 136, 80 + 136};
    const std::uint32_t peer_flags[] = {1 | 8 | 32, 1 | 2 | 4 | 8 | 32, 1 | 8 | 32, 1 | 64};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(driver.configs[i].size(), sizes[i]) << i;
        EXPECT_EQ(interface_flags(driver.configs[i]), 0u) << i;
        EXPECT_EQ(first_peer_flags(driver.configs[i]), peer_flags[i]) << i;
    }
    EXPECT_EQ(peers_in(driver.configs[3]), (std::vector<wgc::Key>{key_of(0x20)}));

    EXPECT_EQ(driver.model.keys(), (std::vector<wgc::Key>{key_of(0x40), key_of(0x60)}));
    auto status = nt->get_peer_status();
    ASSERT_TRUE(status) << status.error().msg;
    // The received count comes before the sent one, both here and in the traffic stats. The
    // endpoint is the roamed one, so the status is taken from the driver and not from the stored
    // settings.
    const std::vector<wgc::PeerStatus> expected = {
        {b64(0x40), "13.12.11.10:51820", 1'655'526'400, 1000, 2500},
        {b64(0x60), std::nullopt, 0, 0, 0},  // 0.0.0.0:0 is no endpoint
    };
    EXPECT_EQ(*status, expected);
    const std::vector<wgc::PeerTrafficStat> traffic = {{b64(0x40), 1000, 2500}, {b64(0x60), 0, 0}};
    EXPECT_EQ(nt->get_traffic_stats(), traffic);
    // The key and port stayed as configured.
    EXPECT_EQ(std::memcmp(driver.model.iface.data() + layout::kInterfacePrivateKey, key_of(1).data(), 32), 0);
}

TEST_F(NtInterfaceTest, PeerRefusedByTheDriverIsForgottenAndTakenBackOutOfIt) {
    auto nt = configured();
    ASSERT_TRUE(nt->add_peer({b64(0x20), {}, {}, {"10.0.0.1/32"}, {}}));
    // Only the next call is refused. Once the script is used up the driver accepts again, so the
    // removal that follows the refused add succeeds.
    driver.set_results = {false};
    EXPECT_EQ(nt->add_peer({b64(0x40), {}, {}, {"10.0.0.2/32"}, {}}).error(),
              wgc::WgError::internal("WireGuardSetConfiguration failed"));
    EXPECT_EQ(nt->list_peers().size(), 1u);
    // A refused peer must leave the map, or the second add below would be turned away as a
    // duplicate.
    EXPECT_FALSE(nt->find_peer(b64(0x40)));
    // Whatever of it the driver kept is removed again.
    ASSERT_EQ(driver.configs.size(), 3u);
    EXPECT_EQ(first_peer_flags(driver.configs[2]), 1u | 64);
    EXPECT_EQ(peers_in(driver.configs[2]), (std::vector<wgc::Key>{key_of(0x40)}));

    // Adding it again is no duplicate, and changes go on one peer at a time.
    ASSERT_TRUE(nt->add_peer({b64(0x40), {}, {}, {}, {}}));
    // Flags of 0 mean that no full rewrite was owed: the removal went through, so driver and map
    // agreed again.
    EXPECT_EQ(interface_flags(driver.configs.back()), 0u);
    EXPECT_EQ(driver.model.keys(), (std::vector<wgc::Key>{key_of(0x20), key_of(0x40)}));
}

// A refused change may leave the driver holding what the backend forgot; the
// next change then writes the whole configuration, after which single changes resume.
TEST_F(NtInterfaceTest, AfterARefusedChangeTheNextChangeRewritesTheWholeConfiguration) {
    struct Case {
        const char* what;
        std::function<void(WgNtInterface&, Driver&)> refuse;
    };
    const Case cases[] = {
        {"refused removal",
         [](WgNtInterface& nt, Driver& d) {
             d.set_results = {false};
             EXPECT_EQ(nt.remove_peer(b64(0x40)).error(), wgc::WgError::internal("WireGuardSetConfiguration failed"));
         }},
        {"refused add whose removal is refused too",
         [](WgNtInterface& nt, Driver& d) {
             // One refusal for the add and one for the removal meant to undo it. Only then is it
             // unknown what the driver still holds.
             d.set_results = {false, false};
             EXPECT_FALSE(nt.add_peer({b64(0x40), {}, {}, {}, {}}));
         }},
    };
    for (const auto& c : cases) {
        // Assigning in place keeps `g` and the environment's references pointing at the same
        // object. The previous round's interface is already gone by now, so its closing calls do
        // not mix with this round's.
        driver = Driver{};
        auto nt = configured();
        ASSERT_TRUE(nt->add_peer({b64(0x20), {}, {}, {"10.0.0.1/32"}, {}}));
        // Only the removal needs the peer to be there first. In the other case it would turn the
        // add into a duplicate, which never reaches the driver.
        if (std::string(c.what) == "refused removal") {
            ASSERT_TRUE(nt->add_peer({b64(0x40), {}, {}, {}, {}}));
        }
        c.refuse(*nt, driver);
        // The backend forgets the peer in both cases, even where the model still holds it after
        // the refused removal. This is the mismatch the rewrite has to settle.
        EXPECT_FALSE(nt->find_peer(b64(0x40))) << c.what;

        driver.configs.clear();
        driver.set_results = {false};  // the rewrite may be refused too: still owed
        EXPECT_FALSE(nt->add_peer({b64(0x60), {}, {}, {}, {}})) << c.what;
        ASSERT_TRUE(nt->add_peer({b64(0x60), {}, {}, {}, {}})) << c.what;
        // One buffer per attempt: when the rewrite itself is refused, no removal of the new peer
        // follows, as it would after a refused single change.
        ASSERT_EQ(driver.configs.size(), 2u) << c.what;
        for (const auto& buf : driver.configs) {
            EXPECT_EQ(interface_flags(buf), 8u | 4 | 2) << c.what;  // replace peers, key and port
            EXPECT_EQ(buf[4] | buf[5] << 8, 51820) << c.what;
        }
        // The forgotten 0x40 is absent. Since the buffer drops all peers first, the model loses it
        // too, without being told to remove it.
        EXPECT_EQ(peers_in(driver.configs.back()), (std::vector<wgc::Key>{key_of(0x20), key_of(0x60)})) << c.what;
        EXPECT_EQ(driver.model.keys(), (std::vector<wgc::Key>{key_of(0x20), key_of(0x60)})) << c.what;

        ASSERT_TRUE(nt->remove_peer(b64(0x60)));
        EXPECT_EQ(interface_flags(driver.configs.back()), 0u) << c.what;
        EXPECT_EQ(driver.model.keys(), (std::vector<wgc::Key>{key_of(0x20)})) << c.what;
    }
}

TEST_F(NtInterfaceTest, RemovePeer) {
    auto nt = configured();
    EXPECT_TRUE(nt->remove_peer(b64(0x20)));  // never added: the driver is not called
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(nt->remove_peer("***").error(), wgc::WgError::bad_parameter("Invalid privkey format"));
    EXPECT_EQ(nt->remove_peer("AAAA").error(), wgc::WgError::bad_parameter("Invalid privkey format"));

    ASSERT_TRUE(nt->add_peer({b64(0x20), {}, {}, {}, {}}));
    // The switch stays off from here on, unlike a scripted result, which is used up by one call.
    driver.set_config_ok = false;
    EXPECT_EQ(nt->remove_peer(b64(0x20)).error(), wgc::WgError::internal("WireGuardSetConfiguration failed"));
    EXPECT_TRUE(nt->list_peers().empty());  // stays removed
}

TEST_F(NtInterfaceTest, PeersAreRenderedFromWhatWasStored) {
    auto nt = configured();
    ASSERT_TRUE(nt->add_peer({b64(0x20), b64(0x40), {}, {"10.0.0.7/24", "word", "fd00::1/64"}, 25}));
    auto found = nt->find_peer(b64(0x20));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pubkey, b64(0x20));
    EXPECT_EQ(found->psk, b64(0x40));
    // A peer added without an endpoint is stored with a zero address and is listed with it, while
    // the status read from the driver reports no endpoint.
    EXPECT_EQ(found->endpoint, "0.0.0.0:0");
    EXPECT_EQ(found->allowed_ips, (std::vector<std::string>{"10.0.0.7/24", "fd00::1/64"}));
    EXPECT_EQ(found->keepalive, 25);
    EXPECT_EQ(nt->list_peers(), std::vector<wgc::WgPeerConfig>{*found});

    // Valid base64 of too few bytes counts here as a key nobody has. remove_peer differs: it
    // reports such a key as badly formatted.
    EXPECT_EQ(nt->find_peer("AAAAAAAAAAAAAAAAAAAAAA==").error(), wgc::WgError::entry_not_found("Entry not found!"));
    EXPECT_EQ(nt->find_peer(b64(0x60)).error(), wgc::WgError::entry_not_found("Entry not found!"));
    EXPECT_EQ(nt->find_peer("not base64").error(), wgc::WgError::bad_parameter("Invalid privkey format"));
}

TEST_F(NtInterfaceTest, KeysNeverReachTheLog) {
    // Created before the interface so that the lines logged during creation are captured too.
    nt_test::LogCapture log;
    auto nt = make();
    ASSERT_TRUE(nt->configure({b64(1), 51820}));
    ASSERT_TRUE(nt->add_peer({b64(0x20), b64(0x40), "192.0.2.1:51820", {}, {}}));
    const std::string all = log.all();
    // Proves that the log received something. With an empty capture the checks for keys below
    // would pass without testing anything.
    EXPECT_NE(all.find("endpoint: 192.0.2.1:51820"), std::string::npos);
    // Looks for the base64 form of the private key and of the preshared key. The public key, 0x20,
    // is not looked for.
    for (std::uint8_t k : {1, 0x40}) EXPECT_EQ(all.find(b64(k)), std::string::npos);
}

// ---- copies of keys ----

// Zeroes the stack below the caller, so what is found there later was left by what ran since.
[[gnu::noinline]] void clear_stack() {
    // Larger than the 48 KiB that left_on_stack scans, so nothing older is left in that range. The
    // array is volatile so that the compiler cannot drop writes nobody reads.
    volatile char pad[64 * 1024];
    for (auto& c : pad) c = 0;
}
// Runs f a little deeper, so the frames it leaves lie below whoever scans afterwards.
[[gnu::noinline]] void below_a_pad(const std::function<void()>& f) {
    // Pushes the frames of `f` at least 4 KiB down. The scanning function later takes the place of
    // this one, and without the gap its own frame could overwrite the very bytes it is looking
    // for.
    volatile char pad[4096];
    pad[0] = 0;
    f();
    // A write after the call keeps the pad in use until `f` has returned, so the compiler cannot
    // give up this frame early and turn the call into a jump.
    pad[sizeof pad - 1] = 0;
}
// Whether the bytes of `key` lie in the stack below the caller's frame.
[[gnu::noinline, gnu::no_sanitize_address]] bool left_on_stack(const wgc::Key& key) {
    // Starts from this function's own frame and reads towards lower addresses, where the finished
    // calls had theirs. That memory belongs to no live object, hence the attribute that turns off
    // the address sanitizer here.
    const auto* top = static_cast<const volatile char*>(__builtin_frame_address(0));
    // Starting 64 bytes down leaves room for a whole 32-byte key below the frame address. The
    // caller's own copy of the key lies above it and is therefore not found.
    for (std::size_t below = 64; below < 48 * 1024; ++below) {
        const volatile char* p = top - below;
        bool same = true;
        // Stops at the first differing byte. Only the raw key bytes are compared; a base64 copy
        // would not be noticed.
        for (std::size_t j = 0; same && j < key.size(); ++j) same = p[j] == static_cast<char>(key[j]);
        if (same) return true;
    }
    return false;
}

// A preshared key is wiped from every place it passed through, the stack included. Nothing
// runs between the call and the scan that could reuse the call's frames.
TEST_F(NtInterfaceTest, NoCopyOfAPresharedKeyIsLeftOnTheStack) {
    struct Case {
        const char* what;
        // Both ways of sending a peer get the same argument, so one set of changes built in
        // advance serves either; add_peer takes the first peer from it.
        bool (*call)(WgNtInterface&, const wgc::PeerChanges&);
    };
    const Case cases[] = {
        {"add_peer", [](WgNtInterface& nt, const wgc::PeerChanges& c) { return nt.add_peer(c.set[0]).has_value(); }},
        {"apply_peer_changes",
         [](WgNtInterface& nt, const wgc::PeerChanges& c) { return nt.apply_peer_changes(c).has_value(); }},
    };
    for (const auto& c : cases) {
        driver = Driver{};
        auto nt = configured();
        // The changes and the raw key have to be built before the stack is cleared, because
        // building them leaves copies of their own behind.
        const wgc::PeerChanges changes{{{b64(0x20), b64(0x40), "192.0.2.1:51820", {"10.0.0.1/32"}, 25}}, {}};
        const wgc::Key raw = key_of(0x40);
        bool done = false;
        clear_stack();
        below_a_pad([&] { done = c.call(*nt, changes); });
        // The result is stored before any EXPECT runs, since those calls would reuse the frames.
        // Checking `done` afterwards shows that the key really travelled the whole way.
        const bool left = left_on_stack(raw);
        EXPECT_TRUE(done) << c.what;
        EXPECT_FALSE(left) << c.what;
    }
}

// ---- batched peer changes ----

NtPeerEntry entry_of(const wgc::WgPeerConfig& peer) {
    // The parse results are dereferenced without a check, so `peer` must be valid throughout; an
    // allowed IP that add_peer would merely skip is not permitted here.
    NtPeerEntry e;
    e.public_key = *wgc::parse_key(peer.pubkey);
    if (peer.psk) e.preshared_key = *wgc::parse_key(*peer.psk);
    if (peer.endpoint) e.endpoint = *wgc::parse_socket_address(*peer.endpoint);
    for (const auto& text : peer.allowed_ips) e.allowed_ips.push_back(*wgc::parse_prefix(text));
    e.keepalive = peer.keepalive;
    return e;
}

// The records a batch should carry, from the single-change builders: a removal
// as remove_peer sends it; a set peer as add_peer sends it, with its preshared
// key and keepalive always stated and its endpoint only when it has one.
std::vector<std::uint8_t> removal_record(const wgc::Key& key) {
    // Cuts the 80-byte interface record off the front, leaving a bare record that batch_of can
    // join with others.
    const auto one = build_peer_removal(key);
    return {one.data() + layout::kInterfaceSize, one.data() + one.size()};
}
std::vector<std::uint8_t> set_record(const wgc::WgPeerConfig& peer) {
    const auto one = build_peer_update(entry_of(peer));
    std::vector<std::uint8_t> rec(one.data() + layout::kInterfaceSize, one.data() + one.size());
    // With both bits set, a missing psk or keepalive is sent as zeros and clears the old value.
    // Without them the driver would keep what it had.
    std::uint32_t flags = u32(rec.data()) | layout::kPeerHasPresharedKey | layout::kPeerHasKeepalive;
    // build_peer_update states an endpoint even for a peer without one. Here the bit has to go, so
    // that the driver keeps the address the peer roamed to, and the bytes are zeroed because whole
    // buffers are compared.
    if (!peer.endpoint) {
        flags &= ~layout::kPeerHasEndpoint;
        std::fill_n(rec.begin() + layout::kPeerEndpoint, 28, 0);
    }
    put32(rec.data(), flags);
    return rec;
}
std::vector<std::uint8_t> batch_of(const std::vector<std::vector<std::uint8_t>>& records) {
    // Apart from the peer count the interface record is zero. Its flags then ask for no change, so
    // the private key, the port and the peers not named stay as they are.
    std::vector<std::uint8_t> out(layout::kInterfaceSize, 0);
    put32(out.data() + layout::kInterfacePeersCount, static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Adds a driver that already holds three peers and the settings used to change them. The first
// bytes of the keys rise from A to E, so peers listed by key and by arrival come out in the same
// order.
class NtBatchTest : public NtInterfaceTest {
protected:
    // A, B and C, as the driver holds them; B with a psk, keepalive and endpoint.
    const wgc::WgPeerConfig a{b64(0x20), {}, "10.0.0.1:1", {"10.1.0.0/16"}, {}};
    const wgc::WgPeerConfig b{b64(0x40), b64(0x50), "192.0.2.4:51820", {"10.2.0.1/32"}, 25};
    const wgc::WgPeerConfig c{b64(0x60), {}, {}, {"10.3.0.0/16"}, {}};
    // B changed: new allowed IPs, no psk or keepalive any more, no endpoint given.
    const wgc::WgPeerConfig b2{b64(0x40), {}, {}, {"10.2.0.9/32", "fd00::9/128"}, {}};
    const wgc::WgPeerConfig d{b64(0x80), b64(0x90), "198.51.100.7:4000", {"10.8.0.0/24"}, 15};
    const wgc::WgPeerConfig e{b64(0xA0), {}, {}, {"10.10.0.0/24"}, {}};

    std::unique_ptr<WgNtInterface> with_abc() {
        auto nt = configured();
        // Goes through add_peer one by one, so map and driver agree before a batch is tried and no
        // rewrite is owed.
        for (const auto* p : {&a, &b, &c}) EXPECT_TRUE(nt->add_peer(*p));
        driver.calls.clear();
        driver.configs.clear();
        return nt;
    }
    // What list_peers shows of a peer given as `p`; `endpoint` where the map keeps another.
    static wgc::WgPeerConfig listed(wgc::WgPeerConfig p, std::optional<std::string> endpoint = {}) {
        // An endpoint passed in wins, then the peer's own, then the zero address that list_peers
        // prints for a peer without one. For b2 the tests pass B's earlier endpoint, since b2
        // gives none.
        p.endpoint = endpoint ? endpoint : p.endpoint ? p.endpoint : "0.0.0.0:0";
        return p;
    }
};

TEST_F(NtBatchTest, OneCallCarriesEveryChangeAndAChangedPeerKeepsItsSession) {
    auto nt = with_abc();
    // B has a session, and roamed.
    auto& held_b = driver.model.peers[key_of(0x40)];
    held_b.tx = 2500;
    held_b.rx = 1000;
    held_b.handshake = 133'000'000'000'000'000ull;
    put32(held_b.record.data() + layout::kPeerEndpoint + 4, 0x0a0b0c0d);  // now 13.12.11.10

    nt_test::LogCapture log;
    wgc::PeerChanges changes;
    changes.set = {b2, d};
    // Unlike remove_peer, which makes no call for a key it does not know, a batch sends such a
    // removal.
    changes.remove = {a.pubkey, b64(0xC0)};  // the second was never added: sent all the same
    ASSERT_TRUE(nt->apply_peer_changes(changes));

    EXPECT_EQ(driver.calls, (std::vector<std::string>{"set_config"}));
    ASSERT_EQ(driver.configs.size(), 1u);
    // Removals come first and then the set peers, each group in the order given, even though `set`
    // was filled first. The comparison covers every byte, flags and padding included.
    EXPECT_EQ(driver.configs[0], batch_of({removal_record(key_of(0x20)), removal_record(key_of(0xC0)), set_record(b2),
                                           set_record(d)}));

    // The driver: A gone, C untouched, D added, B changed in place with its counters,
    // handshake and roamed endpoint, its psk and keepalive cleared.
    EXPECT_EQ(driver.model.keys(), (std::vector<wgc::Key>{key_of(0x40), key_of(0x60), key_of(0x80)}));
    const auto& rec = driver.model.peers[key_of(0x40)].record;
    EXPECT_TRUE(std::all_of(rec.begin() + layout::kPeerPresharedKey, rec.begin() + layout::kPeerPresharedKey + 32,
                            [](std::uint8_t x) { return x == 0; }));
    // Joining the two bytes with | is enough for a test against zero: the result is 0 only if both
    // are.
    EXPECT_EQ(rec[layout::kPeerKeepalive] | rec[layout::kPeerKeepalive + 1], 0);
    // Two, not three: B's former allowed IP was replaced and not kept beside the new ones.
    EXPECT_EQ(driver.model.peers[key_of(0x40)].allowed.size(), 2u);
    auto status = nt->get_peer_status();
    ASSERT_TRUE(status) << status.error().msg;
    const std::vector<wgc::PeerStatus> expected = {
        {b64(0x40), "13.12.11.10:51820", 1'655'526'400, 1000, 2500},
        {b64(0x60), std::nullopt, 0, 0, 0},
        {b64(0x80), "198.51.100.7:4000", 0, 0, 0},
    };
    EXPECT_EQ(*status, expected);
    // The read was sized by what the backend knows: its record bytes followed the batch.
    EXPECT_EQ(driver.get_sizes, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(driver.model.serialize().size())}));

    // The map: B's new settings with the endpoint it was given before, which the driver kept.
    EXPECT_EQ(nt->list_peers(), (std::vector<wgc::WgPeerConfig>{listed(b2, "192.0.2.4:51820"), listed(c), listed(d)}));

    // Only the endpoint sent is logged; no key is.
    const std::string all = log.all();
    EXPECT_NE(all.find("endpoint: 198.51.100.7:4000"), std::string::npos);
    EXPECT_EQ(all.find("endpoint: 192.0.2.4"), std::string::npos);
    for (std::uint8_t k : {0x50, 0x90}) EXPECT_EQ(all.find(b64(k)), std::string::npos);
}

// An empty batch makes no call; removing keys the map lacks does: the driver may hold them.
TEST_F(NtBatchTest, AnEmptyBatchMakesNoCallButUnknownRemovalsAreSent) {
    auto nt = with_abc();
    EXPECT_TRUE(nt->apply_peer_changes({}));
    EXPECT_TRUE(driver.calls.empty());
    wgc::PeerChanges unknown;
    unknown.remove = {b64(0xC0), b64(0xE0)};
    EXPECT_TRUE(nt->apply_peer_changes(unknown));
    // One buffer carries both removals. They find nothing in the driver, and the three peers in
    // the map are untouched.
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"set_config"}));
    EXPECT_EQ(driver.configs.back(), batch_of({removal_record(key_of(0xC0)), removal_record(key_of(0xE0))}));
    EXPECT_EQ(nt->list_peers().size(), 3u);
}

TEST_F(NtBatchTest, AnInvalidBatchIsRefusedWholeWithNothingSent) {
    auto nt = with_abc();
    // One interface serves all the cases below. If a refused batch had been partly applied, this
    // comparison would fail in that case and in the ones after it.
    const auto before = nt->list_peers();
    const auto privkey = wgc::WgError::bad_parameter("Invalid privkey format");
    auto twice = [](std::uint8_t k) {
        return wgc::WgError::bad_parameter("Peer " + b64(k) + " appears more than once in the changes");
    };
    struct Case {
        const char* what;
        wgc::PeerChanges changes;
        wgc::WgError error;
    };
    // Several cases put valid changes beside the bad one, such as removing A next to a bad psk;
    // those must not be carried out either. A repeated key is found within `set`, within `remove`
    // and across the two, even with other peers in between.
    const Case cases[] = {
        {"key not base64", {{d, {"***", {}, {}, {}, {}}}, {}}, privkey},
        {"key of 31 bytes", {{{base64_of(31), {}, {}, {}, {}}}, {}}, privkey},
        {"bad psk", {{{b64(0x80), "***", {}, {}, {}}}, {a.pubkey}}, wgc::WgError::bad_parameter("Invalid psk format")},
        {"bad endpoint", {{{b64(0x80), {}, "1.2.3.4", {}, {}}}, {}},
         wgc::WgError::bad_parameter("Invalid endpoint address")},
        {"bad key to remove", {{d}, {a.pubkey, "AAAA"}}, privkey},
        {"set twice", {{d, b2, d}, {}}, twice(0x80)},
        {"set and removed", {{b2}, {a.pubkey, b.pubkey}}, twice(0x40)},
        {"removed twice", {{}, {c.pubkey, a.pubkey, c.pubkey}}, twice(0x60)},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(nt->apply_peer_changes(k.changes).error(), k.error) << k.what;
        EXPECT_TRUE(driver.calls.empty()) << k.what;
        EXPECT_EQ(nt->list_peers(), before) << k.what;
    }
}

// The driver applies a buffer record by record; one it refuses part way may hold
// any prefix of the batch (removals first, then the set peers).
TEST_F(NtBatchTest, ARefusedBatchIsReadBackAndTheNextChangeRewritesTheWholeConfiguration) {
    struct Case {
        std::uint32_t taken;  // of: remove A, remove C, set B2, set D, set E
        std::vector<wgc::WgPeerConfig> listed;
        const char* log;
    };
    // The log's "former" are the 3 peers to set and "latter" the 2 to remove. After one record
    // only A is gone, so the driver holds B of the former and C of the latter. After four, A and C
    // are gone and B and D are there: 2 and 0.
    const Case cases[] = {
        // A went; B (held before) keeps its new settings; C stays, as it was; D and E never arrived.
        {1, {listed(b2, "192.0.2.4:51820"), listed(c)}, "it holds 1 of the former and 1 of the latter"},
        // A and C went; B changed and D arrived; E never did.
        {4, {listed(b2, "192.0.2.4:51820"), listed(d)}, "it holds 2 of the former and 0 of the latter"},
    };
    for (const auto& k : cases) {
        driver = Driver{};
        auto nt = with_abc();
        nt_test::LogCapture log;
        driver.set_results = {false};
        // The refused call applies this many records to the model and still reports failure, so
        // the backend can learn how far the driver got only by reading it back.
        driver.taken_before_refusal = k.taken;
        wgc::PeerChanges changes{{b2, d, e}, {a.pubkey, c.pubkey}};
        EXPECT_EQ(nt->apply_peer_changes(changes).error(), wgc::WgError::internal("WireGuardSetConfiguration failed"))
            << k.taken;
        // No removals are sent to undo the batch; the peers are read back once and the map is
        // brought in line with them.
        EXPECT_EQ(driver.calls, (std::vector<std::string>{"set_config", "get_config"})) << k.taken;
        // After one record the driver still has B's old settings while the map already lists the
        // new ones. Peers are matched by key only, which is why a full rewrite is owed.
        EXPECT_EQ(nt->list_peers(), k.listed) << k.taken;
        EXPECT_NE(log.all().find("warning|wgctrl::platform_specific::windows::interface|The driver refused a batch of "
                                 "3 peers to set and 2 to remove; read back, " + std::string(k.log)),
                  std::string::npos)
            << log.all();

        // The driver may hold other settings than the map (B's old ones, say): the
        // next change writes everything, and the driver holds the map's peers again.
        driver.configs.clear();
        const wgc::WgPeerConfig f{b64(0xC0), {}, {}, {"10.12.0.0/24"}, {}};
        ASSERT_TRUE(nt->apply_peer_changes({{f}, {}})) << k.taken;
        ASSERT_EQ(driver.configs.size(), 1u) << k.taken;
        EXPECT_EQ(interface_flags(driver.configs[0]), 8u | 4 | 2) << k.taken;
        // The expected order is taken from the map, so the check holds for both cases: the rewrite
        // carries the peers as list_peers gives them, with the new one at the end.
        std::vector<wgc::Key> keys;
        for (const auto& p : nt->list_peers()) keys.push_back(*wgc::parse_key(p.pubkey));
        EXPECT_EQ(keys.back(), key_of(0xC0)) << k.taken;
        EXPECT_EQ(peers_in(driver.configs[0]), keys) << k.taken;
        EXPECT_EQ(driver.model.keys(), keys) << k.taken;
        const auto& rec = driver.model.peers[key_of(0x40)].record;
        EXPECT_EQ(rec[layout::kPeerPresharedKey], 0) << k.taken;  // B's old psk is gone from the driver

        // In step again: a batch is single records once more.
        ASSERT_TRUE(nt->apply_peer_changes({{}, {f.pubkey}})) << k.taken;
        // A bare removal with interface flags of 0 shows that the successful rewrite cleared the
        // debt.
        EXPECT_EQ(driver.configs.back(), batch_of({removal_record(key_of(0xC0))})) << k.taken;
    }
}

TEST_F(NtBatchTest, ARefusedBatchThatCannotBeReadBackLeavesThePeersAsTheyWere) {
    auto nt = with_abc();
    const auto before = nt->list_peers();
    driver.set_results = {false};
    driver.taken_before_refusal = 4;  // the driver did change, unseen
    // One scripted answer: the read fails with system error 5. The error returned below is still
    // that of the refused batch, not that of the read.
    driver.get_script = {{false, 0, 5, {}}};
    wgc::PeerChanges changes{{b2, d, e}, {a.pubkey, c.pubkey}};
    EXPECT_EQ(nt->apply_peer_changes(changes).error(), wgc::WgError::internal("WireGuardSetConfiguration failed"));
    EXPECT_EQ(nt->list_peers(), before);  // B with its psk and keepalive, A and C restored, D and E forgotten

    // The next change puts the driver back in line with the map.
    driver.configs.clear();
    ASSERT_TRUE(nt->remove_peer(c.pubkey));
    ASSERT_EQ(driver.configs.size(), 1u);
    EXPECT_EQ(interface_flags(driver.configs[0]), 8u | 4 | 2);
    // The driver had dropped A and C and taken D. Replacing all peers brings A back, drops D and
    // leaves out C, which this call removes.
    EXPECT_EQ(driver.model.keys(), (std::vector<wgc::Key>{key_of(0x20), key_of(0x40)}));
    const auto& rec = driver.model.peers[key_of(0x40)].record;
    // The first byte of B's former key, which the driver had already overwritten with zeros. The
    // rewrite therefore uses the restored settings and not those of the failed batch.
    EXPECT_EQ(rec[layout::kPeerPresharedKey], 0x50);
    EXPECT_EQ(rec[layout::kPeerKeepalive], 25);
    EXPECT_EQ(driver.model.peers[key_of(0x40)].allowed.size(), 1u);
}

// ---- state, LUID, counters ----

TEST_F(NtInterfaceTest, UpAndDownReportTheDriverButIsUpReportsWhatWasAsked) {
    auto nt = make();
    driver.calls.clear();
    driver.set_state_ok = false;
    EXPECT_FALSE(nt->up());
    // is_up stays true after a failed call: it repeats the last request and does not ask the
    // driver, so no "get_state" shows up in the calls below.
    EXPECT_TRUE(nt->is_up());
    driver.set_state_ok = true;
    EXPECT_TRUE(nt->down());
    EXPECT_FALSE(nt->is_up());
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"set_state(1)", "set_state(0)"}));
}

TEST_F(NtInterfaceTest, LuidIsDecimal) {
    auto nt = make();
    // The value lies above the largest signed 64-bit number, 9223372036854775807, so a conversion
    // through a signed type would print it as negative.
    EXPECT_EQ(nt->get_luid(), "12345678901234567890");
}

// ---- supervision ----

// A state read that fails is only a hint: the adapter is gone when opening it by name finds
// nothing too. An adapter that was there before is driven but never counted as ours.
TEST_F(NtInterfaceTest, CheckFindsTheAdapterGoneOnlyWhenItsNameFindsNothing) {
    struct Case {
        const char* what;
        std::string name;
        bool there_before;  // opened rather than created
        bool state_ok;
        // What opening by name finds during the check, set apart from `there_before`, which
        // decides how the interface was made.
        bool found_by_name;
        std::optional<std::string> fault;
        std::vector<std::string> calls;
        std::string own;  // how the calls name the interface's own handle
    };
    // The second lookup runs only when the state read fails. If it finds the adapter, that extra
    // handle is closed at once, which the tag "(opened)" tells apart from closing the created one.
    const Case cases[] = {
        {"there and answering", "wg0", false, true, true, std::nullopt, {"get_state"}, ""},
        {"state read fails, found by name", "wg0", false, false, true, std::nullopt,
         {"get_state", "open", "close(opened)"}, ""},
        {"gone", "tünnel", false, false, false, "adapter tünnel is gone", {"get_state", "open"}, ""},
        {"opened, answering", "wg0", true, true, true, std::nullopt, {"get_state(opened)"}, "(opened)"},
        {"opened, gone", "wg0", true, false, false, "adapter wg0 is gone", {"get_state(opened)", "open"},
         "(opened)"},
    };
    for (const auto& c : cases) {
        driver = Driver{};
        // Must be set before the interface is made, since creation chooses between opening and
        // creating by it. It is set again below for the check.
        driver.adapter_exists = c.there_before;
        auto nt = make(c.name);
        ASSERT_NE(nt, nullptr) << c.what;
        EXPECT_EQ(nt->created(), !c.there_before) << c.what;
        driver.calls.clear();
        // Creation has already looked the adapter up by name. Clearing this makes sure that the
        // name compared later comes from the check.
        driver.opened.clear();
        driver.get_state_ok = c.state_ok;
        driver.adapter_exists = c.found_by_name;
        auto whole = nt->check();
        if (c.fault) {
            ASSERT_FALSE(whole) << c.what;
            EXPECT_EQ(whole.error(), wgc::WgError::internal(*c.fault)) << c.what;
        } else {
            EXPECT_TRUE(whole) << c.what << ": " << (whole ? "" : whole.error().msg);
        }
        EXPECT_EQ(driver.calls, c.calls) << c.what;
        // More than one expected call means that the check went on to open by name; otherwise
        // `opened` is still empty.
        if (c.calls.size() > 1) {
            EXPECT_EQ(driver.opened, utf8_to_utf16(c.name)) << c.what;
        }
        // The interface keeps its own handle through the check and closes it once.
        driver.calls.clear();
        nt.reset();
        EXPECT_EQ(driver.calls, (std::vector<std::string>{"close" + c.own, "release"})) << c.what;
    }
}

// ---- reading the driver's configuration ----

TEST_F(NtInterfaceTest, ReadIsSizedByWhatTheBackendKnowsSoOneCallIsTheCommonCase) {
    auto nt = configured();
    ASSERT_TRUE(nt->add_peer({b64(0x20), {}, {}, {"10.0.0.1/32", "fd00::1/128"}, {}}));
    ASSERT_TRUE(nt->add_peer({b64(0x40), {}, {}, {}, {}}));
    ASSERT_TRUE(nt->get_peer_status());
    // The interface, then a peer with two allowed IPs, then one with none: 400 bytes. A single
    // entry means there was no first call just to ask for the size.
    EXPECT_EQ(driver.get_sizes, (std::vector<std::uint32_t>{80 + 136 + 48 + 136}));
}

TEST_F(NtInterfaceTest, AConfigurationThatGrowsBetweenCallsIsReadAgainAFewTimesThenGivenUp) {
    auto nt = configured();
    ASSERT_TRUE(nt->add_peer({b64(0x20), {}, {}, {}, {}}));
    const auto actual = driver.model.serialize();
    const auto n = static_cast<std::uint32_t>(actual.size());
    // With one peer and no allowed IPs, n is 80 + 136 = 216. The answers ask for 352 and then 488
    // bytes, as if one more peer had arrived before each retry.
    const GetAnswer more_than_guessed{false, n + 136, kErrorMoreData, {}};
    const GetAnswer more_again{false, n + 272, kErrorMoreData, {}};
    const GetAnswer fits{true, n, 0, actual};

    // Grew twice between calls: each retry takes the size last asked for.
    driver.get_script = {more_than_guessed, more_again, fits};
    auto status = nt->get_peer_status();
    ASSERT_TRUE(status) << status.error().msg;
    EXPECT_EQ(status->size(), 1u);
    EXPECT_EQ(driver.get_sizes, (std::vector<std::uint32_t>{n, n + 136, n + 272}));
    // The next read starts at the size that worked.
    driver.get_sizes.clear();
    ASSERT_TRUE(nt->get_peer_status());
    // The larger buffers of the read before are not kept as the new starting size. The script is
    // empty by now, so the model answers.
    EXPECT_EQ(driver.get_sizes, (std::vector<std::uint32_t>{n}));

    // Growing on every call.
    driver.get_sizes.clear();
    // More answers than the reader may use, so that the count of 5 below comes from its own limit
    // and not from the script running out.
    for (std::uint32_t i = 1; i <= 10; ++i) driver.get_script.push_back({false, n + 136 * i, kErrorMoreData, {}});
    EXPECT_EQ(nt->get_peer_status().error(),
              wgc::WgError::internal("WireGuardGetConfiguration failed - the configuration grew on each of 5 reads"));
    EXPECT_EQ(driver.get_sizes.size(), 5u);
}

TEST_F(NtInterfaceTest, ReadFailuresAreInternalErrorsWithTheirCause) {
    auto nt = configured();
    ASSERT_TRUE(nt->add_peer({b64(0x20), {}, {}, {}, {}}));
    const auto actual = driver.model.serialize();
    const auto n = static_cast<std::uint32_t>(actual.size());
    // The bytes of one peer under a count of two: a reader that trusted the count would walk past
    // the end of the buffer.
    auto claims_two_peers = actual;
    put32(claims_two_peers.data() + layout::kInterfacePeersCount, 2);
    struct Case {
        const char* what;
        GetAnswer answer;
        std::string message;
    };
    // n is 216 here. Being asked for no more than was given must end the read, as a retry with the
    // same size could go on forever. A successful answer is checked too: its size against the
    // buffer, then the interface record, then each peer record against the end.
    const Case cases[] = {
        {"refused", {false, n, 5, {}}, "WireGuardGetConfiguration failed - Message 5. (os error 5)"},
        {"more data, but no more than given", {false, n, kErrorMoreData, {}},
         "WireGuardGetConfiguration failed - it asked for 216 bytes, no more than the 216 it was given"},
        {"more bytes than the buffer", {true, n + 8, 0, actual},
         "Invalid configuration from the driver: 224 bytes reported in a buffer of 216"},
        {"count past the end", {true, n, 0, claims_two_peers},
         "Invalid configuration from the driver: peer 2 of 2 runs past the end (216 bytes)"},
        {"truncated", {true, 40, 0, actual},
         "Invalid configuration from the driver: the interface record is truncated (40 bytes)"},
        // Not allocated: no configuration of a tunnel comes near it.
        {"more than 256 MiB asked for", {false, (256u << 20) + 1, kErrorMoreData, {}},
         "WireGuardGetConfiguration failed - it asked for 268435457 bytes, more than the 268435456 a configuration may "
         "take"},
    };
    for (const auto& c : cases) {
        driver.get_script = {c.answer};
        driver.get_sizes.clear();
        EXPECT_EQ(nt->get_peer_status().error(), wgc::WgError::internal(c.message)) << c.what;
        // One read only: unlike a configuration that grew, none of these answers is worth a retry.
        EXPECT_EQ(driver.get_sizes.size(), 1u) << c.what;
        // The first read used up the scripted answer, so it is queued again for the second reader,
        // which must report the same error.
        driver.get_script = {c.answer};
        EXPECT_EQ(nt->get_traffic_stats().error(), wgc::WgError::internal(c.message)) << c.what;
    }
    ASSERT_TRUE(nt->get_peer_status());  // and the next read works again
}

// ---- set_addresses ----

struct IpHelperLog {
    std::vector<std::string> calls;
    std::vector<MibIpforwardRow2> routes;
    std::vector<MibUnicastIpAddressRow> addresses;
    MibIpInterfaceRow set_row{};
    std::map<std::string, SysError> results;  // by function name; absent: 0
    // The name is the plain function name, without the arguments that the call log adds for
    // GetIpInterfaceEntry.
    SysError result(const std::string& name) const {
        auto it = results.find(name);
        return it == results.end() ? 0 : it->second;
    }
};
// The IP Helper table holds plain function pointers, which carry no state, so the fakes reach the
// running test's log through this global.
IpHelperLog* h = nullptr;

void HALVANE_WINAPI init_route(MibIpforwardRow2* row) {
    h->calls.push_back("InitializeIpForwardEntry");
    std::memset(row, 0xEE, sizeof *row);  // the real one fills in defaults; make stale fields visible
    // Starts at 0, so the metric of 5 expected on the routes has to come from the backend.
    row->metric = 0;
}
SysError HALVANE_WINAPI create_route(const MibIpforwardRow2* row) {
    h->calls.push_back("CreateIpForwardEntry2");
    // Copies the row, since it belongs to the caller. It is recorded before the result is chosen,
    // so a refused route is logged as well.
    h->routes.push_back(*row);
    return h->result("CreateIpForwardEntry2");
}
void HALVANE_WINAPI init_address(MibUnicastIpAddressRow* row) {
    h->calls.push_back("InitializeUnicastIpAddressEntry");
    std::memset(row, 0, sizeof *row);
}
SysError HALVANE_WINAPI create_address(const MibUnicastIpAddressRow* row) {
    h->calls.push_back("CreateUnicastIpAddressEntry");
    h->addresses.push_back(*row);
    return h->result("CreateUnicastIpAddressEntry");
}
void HALVANE_WINAPI init_interface(MibIpInterfaceRow* row) {
    h->calls.push_back("InitializeIpInterfaceEntry");
    std::memset(row, 0, sizeof *row);
}
SysError HALVANE_WINAPI get_interface(MibIpInterfaceRow* row) {
    // Family and LUID are logged as they arrive, which shows that the caller filled them in before
    // asking.
    h->calls.push_back("GetIpInterfaceEntry(" + std::to_string(row->family) + "," +
                       std::to_string(row->interface_luid.value) + ")");
    // Values that the backend is expected to change, except reachable_time: it has to come back as
    // 777 and so shows that the row read here is the one written back.
    row->use_automatic_metric = 1;
    row->metric = 25;
    row->nl_mtu = 1500;
    row->site_prefix_length = 64;
    row->reachable_time = 777;
    return h->result("GetIpInterfaceEntry");
}
SysError HALVANE_WINAPI set_interface(MibIpInterfaceRow* row) {
    h->calls.push_back("SetIpInterfaceEntry");
    h->set_row = *row;
    return h->result("SetIpInterfaceEntry");
}

class NtAddressesTest : public NtInterfaceTest {
protected:
    void SetUp() override {
        // The base sets `g` first and TearDown clears in the reverse order.
        NtInterfaceTest::SetUp();
        h = &log;
        // The table must be complete before the interface is made, because the environment takes a
        // copy of it.
        ip_helper = {init_route, create_route, init_address, create_address, init_interface, get_interface,
                     set_interface};
    }
    void TearDown() override {
        h = nullptr;
        NtInterfaceTest::TearDown();
    }
    // Two peers: one IPv4 + one IPv6 allowed IP, and one IPv4.
    std::unique_ptr<WgNtInterface> with_peers() {
        auto nt = configured();
        EXPECT_TRUE(nt->add_peer({b64(0x20), {}, {}, {"10.0.0.9/24", "fd00::9/64"}, {}}));
        EXPECT_TRUE(nt->add_peer({b64(0x40), {}, {}, {"10.1.0.0/16"}, {}}));
        driver.calls.clear();
        return nt;
    }
    IpHelperLog log;
};

TEST_F(NtAddressesTest, InstallsPeerRoutesThenAddressesThenIpv6MetricAndMtu) {
    auto nt = with_peers();
    ASSERT_TRUE(nt->set_addresses({"10.0.0.2/24", "bogus", "fd00::2/64"}));
    const std::string luid = std::to_string(driver.luid);
    // Three allowed IPs give three pairs of route calls, and the two valid addresses two pairs;
    // "bogus" is skipped. A single interface entry follows, for family 23, which is IPv6 on
    // Windows. Its values are read first so that writing it back changes only some of them.
    EXPECT_EQ(log.calls, (std::vector<std::string>{
                             "InitializeIpForwardEntry", "CreateIpForwardEntry2", "InitializeIpForwardEntry",
                             "CreateIpForwardEntry2", "InitializeIpForwardEntry", "CreateIpForwardEntry2",
                             "InitializeUnicastIpAddressEntry", "CreateUnicastIpAddressEntry",
                             "InitializeUnicastIpAddressEntry", "CreateUnicastIpAddressEntry",
                             "InitializeIpInterfaceEntry", "GetIpInterfaceEntry(23," + luid + ")",
                             "SetIpInterfaceEntry"}));

    ASSERT_EQ(log.routes.size(), 3u);
    const auto& r4 = log.routes[0];
    EXPECT_EQ(r4.interface_luid.value, driver.luid);
    EXPECT_EQ(r4.destination_prefix.prefix.family, kAfInet);
    EXPECT_EQ(std::vector<int>(r4.destination_prefix.prefix.ipv4.addr, r4.destination_prefix.prefix.ipv4.addr + 4),
              (std::vector<int>{10, 0, 0, 9}));  // as supplied, not masked
    EXPECT_EQ(r4.destination_prefix.prefix_length, 24);
    EXPECT_EQ(r4.next_hop.family, kAfInet);
    // A zero next hop means on-link: packets go straight into the tunnel adapter and not to a
    // gateway.
    EXPECT_EQ(std::memcmp(r4.next_hop.ipv4.addr, "\0\0\0\0", 4), 0);
    EXPECT_EQ(r4.metric, 5u);
    const auto& r6 = log.routes[1];
    EXPECT_EQ(r6.destination_prefix.prefix.family, kAfInet6);
    EXPECT_EQ(r6.destination_prefix.prefix.ipv6.addr[0], 0xfd);
    EXPECT_EQ(r6.destination_prefix.prefix.ipv6.addr[15], 9);
    EXPECT_EQ(r6.destination_prefix.prefix_length, 64);
    EXPECT_EQ(r6.next_hop.family, kAfInet6);
    EXPECT_EQ(r6.next_hop.ipv6.addr[15], 0);

    ASSERT_EQ(log.addresses.size(), 2u);
    EXPECT_EQ(log.addresses[0].address.family, kAfInet);
    EXPECT_EQ(log.addresses[0].address.ipv4.addr[3], 2);
    EXPECT_EQ(log.addresses[0].on_link_prefix_length, 24);
    // Marks the address as ready at once, so that Windows does not hold it back while it looks for
    // duplicates.
    EXPECT_EQ(log.addresses[0].dad_state, kIpDadStatePreferred);
    EXPECT_EQ(log.addresses[0].interface_luid.value, driver.luid);
    EXPECT_EQ(log.addresses[1].address.family, kAfInet6);
    EXPECT_EQ(log.addresses[1].on_link_prefix_length, 64);

    EXPECT_EQ(log.set_row.family, kAfInet6);
    EXPECT_EQ(log.set_row.use_automatic_metric, 0);
    EXPECT_EQ(log.set_row.metric, 0u);
    EXPECT_EQ(log.set_row.site_prefix_length, 0u);
    EXPECT_EQ(log.set_row.nl_mtu, 1420u);
    EXPECT_EQ(log.set_row.reachable_time, 777u);  // what Get filled stays
}

TEST_F(NtAddressesTest, EntirelyInvalidAddressListStillRoutesPeersAndSetsTheMtu) {
    auto nt = with_peers();
    // The second entry has a valid address but a prefix longer than the 32 bits of IPv4, so it is
    // skipped like the word before it.
    ASSERT_TRUE(nt->set_addresses({"nope", "10.0.0.1/33"}));
    EXPECT_EQ(log.routes.size(), 3u);
    EXPECT_TRUE(log.addresses.empty());
    EXPECT_EQ(log.calls.back(), "SetIpInterfaceEntry");
}

TEST_F(NtAddressesTest, AlreadyExistingRoutesAndAddressesAreSuccess) {
    auto nt = with_peers();
    // 5010 is the Windows code for an object that already exists. Accepting it lets set_addresses
    // run again on an adapter that has its routes and addresses.
    log.results = {{"CreateIpForwardEntry2", 5010}, {"CreateUnicastIpAddressEntry", 5010}};
    EXPECT_TRUE(nt->set_addresses({"10.0.0.2/24"}));
}

TEST_F(NtAddressesTest, FirstFailingCallStopsWithItsStepAndTheSystemError) {
    struct Case {
        const char* function;
        SysError code;
        std::string error;
        std::size_t calls;  // how many calls were made up to and including the failing one
    };
    // The counts follow from the order of steps: 2 calls reach the first route; three routes and
    // one address take 3 * 2 + 2 = 8; preparing and reading the interface row make 10, and writing
    // it 11.
    const Case cases[] = {
        {"CreateIpForwardEntry2", 87, "Failed to set default route - Message 87. (os error 87)", 2},
        {"CreateUnicastIpAddressEntry", 5, "Failed to set IP interface - Message 5. (os error 5)", 8},
        {"GetIpInterfaceEntry", 1168, "Failed to get IP interface - Message 1168. (os error 1168)", 10},
        {"SetIpInterfaceEntry", 50, "Failed to set metric and MTU - Message 50. (os error 50)", 11},
    };
    auto nt = with_peers();
    for (const auto& c : cases) {
        // The log is emptied in place, so `h` still points at it, and the failure set for the
        // previous case is gone.
        log = {};
        log.results = {{c.function, c.code}};
        auto r = nt->set_addresses({"10.0.0.2/24"});
        ASSERT_FALSE(r) << c.function;
        EXPECT_EQ(r.error(), wgc::WgError::internal(c.error));
        EXPECT_EQ(log.calls.size(), c.calls) << c.function;
    }
}

TEST_F(NtAddressesTest, MissingSystemFunctionFailsItsStepWithProcedureNotFound) {
    struct Case {
        void (*knock_out)(IpHelperApi&);
        const char* step;
    };
    // Each step needs an initializing and an acting function, and the lack of either is reported
    // under the step's name. Writing the interface row is the exception: it reuses the row already
    // read.
    const Case cases[] = {
        {[](IpHelperApi& a) { a.initialize_ip_forward_entry = nullptr; }, "Failed to set default route"},
        {[](IpHelperApi& a) { a.create_ip_forward_entry2 = nullptr; }, "Failed to set default route"},
        {[](IpHelperApi& a) { a.initialize_unicast_ip_address_entry = nullptr; }, "Failed to set IP interface"},
        {[](IpHelperApi& a) { a.create_unicast_ip_address_entry = nullptr; }, "Failed to set IP interface"},
        {[](IpHelperApi& a) { a.initialize_ip_interface_entry = nullptr; }, "Failed to get IP interface"},
        {[](IpHelperApi& a) { a.get_ip_interface_entry = nullptr; }, "Failed to get IP interface"},
        {[](IpHelperApi& a) { a.set_ip_interface_entry = nullptr; }, "Failed to set metric and MTU"},
    };
    for (const auto& c : cases) {
        // Restores the entry that the previous case took out. This and the knock-out come before
        // with_peers because an existing interface would not see the change.
        ip_helper = {init_route, create_route, init_address, create_address, init_interface, get_interface,
                     set_interface};
        c.knock_out(ip_helper);
        auto nt = with_peers();
        auto r = nt->set_addresses({"10.0.0.2/24"});
        ASSERT_FALSE(r) << c.step;
        // 127 is the Windows code for a procedure that was not found. It is reported although no
        // system call was made that could have failed with it.
        EXPECT_EQ(r.error().msg, std::string(c.step) + " - Message 127. (os error 127)");
    }
    // With every one missing (as under Wine) and nothing to route or add,
    // the interface row is the step that fails.
    ip_helper = {};
    // Has no peers, so there is no route to install, and with no addresses given the first two
    // steps have nothing to call.
    auto nt = configured();
    EXPECT_EQ(nt->set_addresses({}).error().msg, "Failed to get IP interface - Message 127. (os error 127)");
}

}  // namespace

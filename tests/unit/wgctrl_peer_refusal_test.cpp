// What a refused batch of peer changes leaves behind, the same for every backend: each runs
// against its model of the tunnel (the NT backend against the fake driver, the Linux backend
// against a fake wireguard-go that applies a request line by line), and the caller keeps its
// records the way the API does.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "unit/wgctrl_fake_uapi.hpp"
#include "unit/wgctrl_nt_fake_driver.hpp"
#include "../../wgctrl/src/linux/uapi_codec.hpp"
#include "../../wgctrl/src/linux/uapi_interface.hpp"

namespace {

namespace wgc = wgctrl::platform_specific::common;
namespace lx = wgctrl::linux_;

std::set<std::string> keys_of(const std::vector<wgc::WgPeerConfig>& peers) {
    std::set<std::string> out;
    for (const auto& p : peers) out.insert(p.pubkey);
    return out;
}

// A backend and the tunnel under it.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    virtual wgc::WgInterface& backend() = 0;
    // The next change takes its first k peer records, then is refused; the read-back after
    // it fails when told to.
    virtual void refuse_next(std::uint32_t k, bool read_fails) = 0;
    // The keys the tunnel holds.
    virtual std::set<std::string> held() = 0;
};

class NtTunnel final : public Tunnel {
public:
    NtTunnel() {
        nt_fake::g = &driver_;
        nt_ = std::move(*wgctrl::windows_::WgNtInterface::create("wg0", nt_fake::environment(driver_, {}, &logger_)));
        EXPECT_TRUE(nt_->configure({nt_fake::b64(1), 51820}));
    }
    ~NtTunnel() override {
        nt_.reset();
        nt_fake::g = nullptr;
    }
    wgc::WgInterface& backend() override { return *nt_; }
    void refuse_next(std::uint32_t k, bool read_fails) override {
        driver_.set_results = {false};
        driver_.taken_before_refusal = k;
        if (read_fails) driver_.get_script = {{false, 0, 5, {}}};
    }
    std::set<std::string> held() override {
        std::set<std::string> out;
        for (const auto& key : driver_.model.keys()) out.insert(wgc::encode_key(key));
        return out;
    }

private:
    nt_fake::Driver driver_;
    std::atomic<bool> logger_{false};
    std::unique_ptr<wgctrl::windows_::WgNtInterface> nt_;
};

// wireguard-go as far as peers go: a set request is applied line by line; a peer record
// starts at its public_key line.
class UapiTunnel final : public Tunnel {
public:
    UapiTunnel() : dir_(testing_unix::temp_dir("hvrefuse")) {
        server_ = std::make_unique<testing_unix::FakeUapi>(dir_ + "/wgt0.sock");
        server_->set_reply([this](const std::string& request) { return answer(request); });
        iface_ = lx::WgUapiInterface::attach("wgt0", dir_ + "/wgt0.sock", 0);
        EXPECT_TRUE(iface_->configure({nt_fake::b64(1), 51820}));
    }
    ~UapiTunnel() override {
        iface_.reset();
        server_.reset();
        ::rmdir(dir_.c_str());
    }
    wgc::WgInterface& backend() override { return *iface_; }
    void refuse_next(std::uint32_t k, bool read_fails) override {
        std::lock_guard lock(mutex_);
        refuse_after_ = k;
        read_fails_ = read_fails;
    }
    std::set<std::string> held() override {
        std::lock_guard lock(mutex_);
        std::set<std::string> out;
        for (const auto& hex : peers_) out.insert(wgc::encode_key(key_of_hex(hex)));
        return out;
    }

private:
    static wgc::Key key_of_hex(const std::string& hex) {
        wgc::Key key{};
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return key;
    }
    std::string answer(const std::string& request) {
        std::lock_guard lock(mutex_);
        std::istringstream lines(request);
        std::string line;
        std::getline(lines, line);
        if (line == "get=1") {
            if (std::exchange(read_fails_, false)) return "errno=-5\n\n";
            std::string out;
            for (const auto& hex : peers_) out += "public_key=" + hex + "\n";
            return out + "errno=0\n\n";
        }
        const auto refuse_after = std::exchange(refuse_after_, std::nullopt);
        std::uint32_t records = 0;
        std::string current;
        while (std::getline(lines, line) && !line.empty()) {
            const auto eq = line.find('=');
            const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
            if (name == "replace_peers" && value == "true") peers_.clear();
            if (name == "public_key") {
                if (refuse_after && records == *refuse_after) break;
                ++records;
                current = value;
                peers_.insert(current);
            }
            if (name == "remove" && value == "true") peers_.erase(current);
        }
        return refuse_after ? "errno=-5\n\n" : "errno=0\n\n";
    }

    std::string dir_;
    std::unique_ptr<testing_unix::FakeUapi> server_;
    std::unique_ptr<lx::WgUapiInterface> iface_;
    std::mutex mutex_;
    std::set<std::string> peers_;  // hex keys
    std::optional<std::uint32_t> refuse_after_;
    bool read_fails_ = false;
};

// The tunnel holds A; a batch setting B and C is refused after taking k of them. The caller
// records what the backend lists afterwards and treats the rest of the batch as strays that
// may be in the tunnel, which its next batch removes. After that batch the tunnel holds
// exactly the recorded peers, whether or not the refusal could be read back.
TEST(PeerRefusal, AfterARefusalTheNextBatchLeavesTheTunnelHoldingExactlyTheRecords) {
    const std::string a = nt_fake::b64(0x20), b = nt_fake::b64(0x40), c = nt_fake::b64(0x60), x = nt_fake::b64(0x80);
    for (const char* backend : {"nt", "uapi"})
        for (std::uint32_t k : {0u, 1u, 2u})
            for (bool read_fails : {false, true})
                for (bool with_set : {false, true}) {
                    SCOPED_TRACE(std::string(backend) + ", taken " + std::to_string(k) +
                                 (read_fails ? ", unread" : ", read back") + (with_set ? ", then remove and set" : ", then remove"));
                    std::unique_ptr<Tunnel> tunnel;
                    if (backend == std::string("nt"))
                        tunnel = std::make_unique<NtTunnel>();
                    else
                        tunnel = std::make_unique<UapiTunnel>();
                    auto& wg = tunnel->backend();
                    ASSERT_TRUE(wg.add_peer({a, {}, {}, {"10.0.0.1/32"}, {}}));

                    tunnel->refuse_next(k, read_fails);
                    ASSERT_FALSE(wg.apply_peer_changes({{{b, {}, {}, {"10.0.0.2/32"}, {}}, {c, {}, {}, {}, {}}}, {}}));
                    std::set<std::string> records = keys_of(wg.list_peers());
                    wgc::PeerChanges next;
                    for (const auto& key : {b, c})
                        if (!records.contains(key)) next.remove.push_back(key);
                    if (with_set) next.set.push_back({x, {}, {}, {"10.0.0.3/32"}, {}});

                    ASSERT_TRUE(wg.apply_peer_changes(next));
                    if (with_set) records.insert(x);
                    EXPECT_EQ(keys_of(wg.list_peers()), records);
                    EXPECT_EQ(tunnel->held(), records);
                }
}

}  // namespace

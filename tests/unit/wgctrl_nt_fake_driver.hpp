#pragma once
// A fake wireguard.dll for the tests of the Windows backend: a model of the peers the
// driver holds, changed by each configuration it is given, and a function table whose
// entries record every call and can be told to fail.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "windows/nt_interface.hpp"

namespace nt_fake {

using namespace wgctrl::windows_;
namespace wgc = wgctrl::platform_specific::common;

inline const auto kHandle = reinterpret_cast<WgNtAdapterHandle>(std::uintptr_t{0x5000});
// What WireGuardOpenAdapter hands out: another handle to the adapter, closed on its own.
inline const auto kOpenedHandle = reinterpret_cast<WgNtAdapterHandle>(std::uintptr_t{0x6000});

// How a call names the handle it was given: "" for the created one.
inline std::string handle_tag(WgNtAdapterHandle h) {
    return h == kHandle ? "" : h == kOpenedHandle ? "(opened)" : "(bad handle)";
}

inline std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
inline void put32(std::uint8_t* p, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// The peers a driver holds, changed as the driver changes them: flag 8 on the
// interface drops every peer with its session; otherwise a known key is updated
// in place (32 replaces its allowed IPs), 64 removes, 128 never adds.
struct DriverModel {
    struct Peer {
        std::array<std::uint8_t, 136> record{};  // as last written, counters filled in on read
        std::vector<std::array<std::uint8_t, 24>> allowed;
        std::uint64_t tx = 0, rx = 0, handshake = 0;
    };
    std::array<std::uint8_t, 80> iface{};
    std::map<wgc::Key, Peer> peers;
    std::vector<wgc::Key> order;  // the driver answers in the order peers arrived

    void apply(const std::vector<std::uint8_t>& buf) {
        using namespace layout;
        const std::uint32_t iflags = u32(buf.data());
        if (iflags & kInterfaceReplacePeers) {
            peers.clear();
            order.clear();
        }
        if (iflags & (kInterfaceHasPrivateKey | kInterfaceHasListenPort)) std::copy_n(buf.begin(), 72, iface.begin());
        std::size_t off = kInterfaceSize;
        for (std::uint32_t i = 0, n = u32(buf.data() + kInterfacePeersCount); i < n; ++i) {
            const std::uint8_t* rec = buf.data() + off;
            const std::uint32_t flags = u32(rec), ips = u32(rec + kPeerAllowedIpsCount);
            off += kPeerSize + ips * kAllowedIpSize;
            wgc::Key key;
            std::memcpy(key.data(), rec + kPeerPublicKey, 32);
            auto it = peers.find(key);
            if (flags & kPeerRemove) {
                if (it != peers.end()) {
                    peers.erase(it);
                    order.erase(std::find(order.begin(), order.end(), key));
                }
                continue;
            }
            if (it == peers.end()) {
                if (flags & kPeerUpdateOnly) continue;
                it = peers.emplace(key, Peer{}).first;
                order.push_back(key);
                std::copy_n(rec, 136, it->second.record.begin());
            } else {
                auto& r = it->second.record;
                if (flags & kPeerHasEndpoint) std::copy_n(rec + kPeerEndpoint, 28, r.begin() + kPeerEndpoint);
                if (flags & kPeerHasKeepalive) std::copy_n(rec + kPeerKeepalive, 2, r.begin() + kPeerKeepalive);
                if (flags & kPeerHasPresharedKey) std::copy_n(rec + kPeerPresharedKey, 32, r.begin() + kPeerPresharedKey);
            }
            if (flags & kPeerReplaceAllowedIps) it->second.allowed.clear();
            for (std::uint32_t j = 0; j < ips; ++j) {
                std::array<std::uint8_t, 24> ip;
                std::copy_n(rec + kPeerSize + j * kAllowedIpSize, 24, ip.begin());
                it->second.allowed.push_back(ip);
            }
        }
    }

    std::vector<std::uint8_t> serialize() const {
        using namespace layout;
        std::vector<std::uint8_t> out(iface.begin(), iface.end());
        put32(out.data() + kInterfacePeersCount, static_cast<std::uint32_t>(order.size()));
        for (const auto& key : order) {
            const Peer& p = peers.at(key);
            std::array<std::uint8_t, 136> rec = p.record;
            put64(rec.data() + kPeerTxBytes, p.tx);
            put64(rec.data() + kPeerRxBytes, p.rx);
            put64(rec.data() + kPeerLastHandshake, p.handshake);
            put32(rec.data() + kPeerAllowedIpsCount, static_cast<std::uint32_t>(p.allowed.size()));
            out.insert(out.end(), rec.begin(), rec.end());
            for (const auto& ip : p.allowed) out.insert(out.end(), ip.begin(), ip.end());
        }
        return out;
    }
    std::vector<wgc::Key> keys() const { return order; }
};

// The interface record and the first `n` peer records of a buffer, as a driver
// that stopped part way through it would have applied them.
inline std::vector<std::uint8_t> first_records(const std::vector<std::uint8_t>& buf, std::uint32_t n) {
    using namespace layout;
    n = std::min(n, u32(buf.data() + kInterfacePeersCount));
    std::size_t end = kInterfaceSize;
    for (std::uint32_t i = 0; i < n; ++i) end += kPeerSize + kAllowedIpSize * u32(buf.data() + end + kPeerAllowedIpsCount);
    std::vector<std::uint8_t> out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
    put32(out.data() + kInterfacePeersCount, n);
    return out;
}

// One scripted answer of WireGuardGetConfiguration, in place of the model's.
struct GetAnswer {
    bool ok = false;
    std::uint32_t bytes = 0;  // reported through the size argument
    std::uint32_t error = 0;  // GetLastError after a failure
    std::vector<std::uint8_t> content;
};

// What the fake library saw. The function table holds plain function
// pointers, so the fakes reach their state through this one global.
struct Driver {
    DriverModel model;
    std::deque<bool> set_results;    // scripted set_configuration results, then set_config_ok
    std::uint32_t taken_before_refusal = 0;  // peer records a refused call still applies, in order
    std::deque<GetAnswer> get_script;
    std::vector<std::uint32_t> get_sizes;  // buffer size of each get_configuration call
    std::uint32_t last_error = 0;
    std::vector<std::string> calls;
    std::vector<std::vector<std::uint8_t>> configs;  // each buffer handed to set_configuration
    bool loadable = true;
    int missing_entry = -1;  // index into the table that stays null
    bool adapter_exists = false;
    bool create_ok = true;
    bool set_config_ok = true;
    bool set_state_ok = true;
    bool get_state_ok = true;
    bool random_ok = true;
    std::uint64_t luid = 12345678901234567890ull;
    std::u16string opened, create_first, create_second;
    std::vector<std::uint8_t> create_guid;
    WgNtLoggerCallback logger = nullptr;
    int loads = 0, releases = 0;
};
inline Driver* g = nullptr;

inline WgNtAdapterHandle HALVANE_WINAPI fake_create(const char16_t* first, const char16_t* second, const void* guid) {
    g->calls.push_back("create");
    g->create_first = first;
    g->create_second = second;
    const auto* b = static_cast<const std::uint8_t*>(guid);
    g->create_guid.assign(b, b + 16);
    return g->create_ok ? kHandle : nullptr;
}
inline WgNtAdapterHandle HALVANE_WINAPI fake_open(const char16_t* name) {
    g->calls.push_back("open");
    g->opened = name;
    return g->adapter_exists ? kOpenedHandle : nullptr;
}
inline void HALVANE_WINAPI fake_close(WgNtAdapterHandle h) { g->calls.push_back("close" + handle_tag(h)); }
inline void HALVANE_WINAPI fake_get_luid(WgNtAdapterHandle, std::uint64_t* luid) {
    g->calls.push_back("get_luid");
    *luid = g->luid;
}
inline Dword HALVANE_WINAPI fake_version() { return 1; }
inline Bool32 HALVANE_WINAPI fake_delete_driver() { return 1; }
inline void HALVANE_WINAPI fake_set_logger(WgNtLoggerCallback cb) {
    g->calls.push_back("set_logger");
    g->logger = cb;
}
inline Bool32 HALVANE_WINAPI fake_set_logging(WgNtAdapterHandle, std::int32_t) { return 1; }
inline Bool32 HALVANE_WINAPI fake_get_state(WgNtAdapterHandle h, std::int32_t* state) {
    g->calls.push_back("get_state" + handle_tag(h));
    *state = kWgNtAdapterUp;
    return g->get_state_ok ? 1 : 0;
}
inline Bool32 HALVANE_WINAPI fake_set_state(WgNtAdapterHandle, std::int32_t state) {
    g->calls.push_back("set_state(" + std::to_string(state) + ")");
    return g->set_state_ok ? 1 : 0;
}
inline Bool32 HALVANE_WINAPI fake_get_config(WgNtAdapterHandle, void* config, Dword* bytes) {
    g->calls.push_back("get_config");
    g->get_sizes.push_back(*bytes);
    GetAnswer answer;
    if (!g->get_script.empty()) {
        answer = g->get_script.front();
        g->get_script.pop_front();
    } else {
        answer.content = g->model.serialize();
        answer.bytes = static_cast<std::uint32_t>(answer.content.size());
        answer.ok = answer.bytes <= *bytes;
        answer.error = answer.ok ? 0 : kErrorMoreData;
    }
    if (answer.ok) std::memcpy(config, answer.content.data(), std::min<std::size_t>(*bytes, answer.content.size()));
    *bytes = answer.bytes;
    g->last_error = answer.error;
    return answer.ok ? 1 : 0;
}
inline Bool32 HALVANE_WINAPI fake_set_config(WgNtAdapterHandle h, const void* config, Dword bytes) {
    g->calls.push_back("set_config" + handle_tag(h));
    const auto* b = static_cast<const std::uint8_t*>(config);
    g->configs.emplace_back(b, b + bytes);
    bool ok = g->set_config_ok;
    if (!g->set_results.empty()) {
        ok = g->set_results.front();
        g->set_results.pop_front();
    }
    if (ok) g->model.apply(g->configs.back());
    if (!ok && g->taken_before_refusal) g->model.apply(first_records(g->configs.back(), g->taken_before_refusal));
    return ok ? 1 : 0;
}
inline std::uint32_t HALVANE_WINAPI fake_last_error() { return g->last_error; }

inline WgNtApi fake_api(int missing) {
    WgNtApi api;
    api.create_adapter = fake_create;
    api.open_adapter = fake_open;
    api.close_adapter = fake_close;
    api.get_adapter_luid = fake_get_luid;
    api.get_running_driver_version = fake_version;
    api.delete_driver = fake_delete_driver;
    api.set_logger = fake_set_logger;
    api.set_adapter_logging = fake_set_logging;
    api.get_adapter_state = fake_get_state;
    api.set_adapter_state = fake_set_state;
    api.get_configuration = fake_get_config;
    api.set_configuration = fake_set_config;
    // Knock out one entry by its position in the table.
    if (missing >= 0) {
        void* slots[sizeof(WgNtApi) / sizeof(void*)];
        static_assert(sizeof(slots) == sizeof(WgNtApi) && std::size(slots) == kWgNtExportNames.size());
        std::memcpy(slots, &api, sizeof api);
        slots[missing] = nullptr;
        std::memcpy(&api, slots, sizeof api);
    }
    return api;
}

inline wgc::Key key_of(std::uint8_t first) {
    wgc::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}
inline std::string b64(std::uint8_t first) { return wgc::encode_key(key_of(first)); }

// An environment whose library is the fake above, counting loads and releases.
inline NtEnvironment environment(Driver& driver, IpHelperApi ip_helper, std::atomic<bool>* logger_registered) {
    NtEnvironment env;
    env.load_library = [&driver]() -> std::unique_ptr<WgNtLibrary> {
        ++driver.loads;
        driver.calls.push_back("load");
        if (!driver.loadable) return nullptr;
        return std::make_unique<WgNtLibrary>(fake_api(driver.missing_entry), [&driver] {
            ++driver.releases;
            driver.calls.push_back("release");
        });
    };
    env.random_guid = [&driver](std::span<std::uint8_t, 16> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
        return driver.random_ok;
    };
    env.os_message = [](std::uint32_t code) { return "Message " + std::to_string(code) + "."; };
    env.ip_helper = ip_helper;
    env.logger_registered = logger_registered;
    env.last_error = fake_last_error;
    return env;
}

}  // namespace nt_fake

/*
 * Holds the interface records in shards, claims names and listen ports for new ones, wipes secret
 * text and runs DNS monitor jobs on a pool. A new interface is claimed with reserve and must then
 * be settled with complete, which stores the record or, given null, frees the claim. Where both
 * are needed, the port mutex is taken before the shard mutex; changing that order could deadlock.
 */
#include "api/v1/stores.hpp"

#include <future>
#include <sodium.h>
#include <spdlog/spdlog.h>

namespace api::v1::types {

SecretText::~SecretText() {
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this check, self-assignment would wipe the text it is meant to keep.
    if (this != &other) {
        if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
        text_ = std::move(other.text_);
        other.text_.clear();
    }
    return *this;
}

InterfaceStore::Shard& InterfaceStore::shard(const std::string& name) const {
    return shards_[std::hash<std::string>{}(name) % kShards];
}

InterfaceHandle InterfaceStore::find(const std::string& name) const {
    auto& s = shard(name);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(name);
    return it == s.map.end() ? nullptr : it->second;
}

InterfaceStore::Claim InterfaceStore::reserve(const std::string& name, std::optional<std::uint16_t> port,
                                              bool& was_empty) {
    // The emptiness check is advisory (it only decides whether the first-interface hook runs),
    // so it need not be atomic with the claim.
    was_empty = empty();
    std::lock_guard ports(ports_mutex_);
    auto& s = shard(name);
    std::unique_lock lock(s.mutex);
    if (s.map.contains(name) || s.pending.contains(name)) return Claim::NameTaken;
    // No port or port 0 claims nothing. If wg0 holds 51820, a second claim of it inserts nothing
    // and returns before the name becomes pending. The name is tested first, so a taken name
    // leaves no port behind.
    if (port && *port != 0 && !ports_.try_emplace(*port, name).second) return Claim::PortTaken;
    s.pending.insert(name);
    return Claim::Granted;
}

void InterfaceStore::release_port(const std::string& name) {
    // The caller must hold ports_mutex_.
    std::erase_if(ports_, [&](const auto& held) { return held.second == name; });
}

void InterfaceStore::complete(const std::string& name, InterfaceHandle record) {
    std::lock_guard ports(ports_mutex_);
    auto& s = shard(name);
    std::unique_lock lock(s.mutex);
    s.pending.erase(name);
    if (record) s.map.emplace(name, std::move(record));
    else release_port(name);
}

InterfaceHandle InterfaceStore::erase(const std::string& name) {
    std::lock_guard ports(ports_mutex_);
    auto& s = shard(name);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(name);
    // A name that is only pending is not found here and keeps its claim and port.
    if (it == s.map.end()) return nullptr;
    auto out = std::move(it->second);
    s.map.erase(it);
    release_port(name);
    return out;
}

std::vector<std::string> InterfaceStore::names() const {
    std::vector<std::string> out;
    // Shards are locked one after another, so the list is no snapshot: an interface added or
    // erased meanwhile may or may not appear.
    for (auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        for (const auto& [name, _] : s.map) out.push_back(name);
    }
    return out;
}

std::vector<InterfaceHandle> InterfaceStore::records() const {
    std::vector<InterfaceHandle> out;
    for (auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        for (const auto& [_, rec] : s.map) out.push_back(rec);
    }
    return out;
}

bool InterfaceStore::empty() const {
    for (auto& s : shards_) {
        std::shared_lock lock(s.mutex);
        // A pending claim counts as an interface.
        if (!s.map.empty() || !s.pending.empty()) return false;
    }
    return true;
}

// Blocks until the job ends, so f may refer to the caller's locals. A job must not call run
// itself: it would wait for a job that needs the mutex it holds.
DnsMonStore::JobEnd DnsMonStore::run(std::function<void(wg::DnsMonitor&)> f) {
    auto promise = std::make_shared<std::promise<JobEnd>>();
    auto result = promise->get_future();
    pool_.post([this, promise, f = std::move(f)]() mutable {
        // Exceptions become a result here, so the waiting caller is always answered when f throws.
        try {
            std::lock_guard lock(mutex_);
            f(*monitor_);
            promise->set_value(JobEnd::Done);
        } catch (const std::exception& e) {
            spdlog::error("DNS job failed: {}", e.what());
            promise->set_value(JobEnd::Panicked);
        } catch (...) {
            promise->set_value(JobEnd::Panicked);
        }
    });
    try {
        return result.get();
    } catch (const std::future_error&) {
        return JobEnd::Cancelled;  // the pool dropped the job while shutting down
    }
}

}  // namespace api::v1::types

#pragma once
// While an event stream is open, each interface's handshakes are read every few seconds (one
// read per interface) and a peer whose session became active (a new handshake) or expired is
// told as a `peer_state` event.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "api/events/broker.hpp"
#include "api/runtime.hpp"
#include "api/v1/stores.hpp"

namespace api::v1::handshakes {

class HandshakeWatch {
public:
    HandshakeWatch(std::shared_ptr<types::InterfaceStore> interfaces, std::shared_ptr<api::events::Broker> broker,
                   BlockingPool& pool, std::chrono::milliseconds every);
    ~HandshakeWatch();
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace api::v1::handshakes
